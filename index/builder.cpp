// builder.cpp - the index builder: every building block seen twice or more, order by order, in passes that double when scratch runs out.
//
// The algorithm. For each of the 15 key lengths L (the orders, in MatchLens
// sequence) the builder hashes the L-byte building block (BB) at every
// position to its slot n. Pass p of an order takes the BBs with
// n >> c == p, c being HashChunkSizeInBITS_GLOBAL, in source order, and
// inserts them into temporary B-trees
// rooted in hash pool 15, whose nodes are bump-allocated from the Target
// Buffer. A temporary tree keeps every distinct BB once and counts its
// sightings. After the sweep the move (reports.cpp) walks these trees and
// copies the BBs with a count of 2 or more into the DEFRAGMENTED tree of
// the same slot in hash pool i, the pool of the order. So the index that
// the match finder reads never holds a BB that occurs only once, and the
// costly distinct-key collection lives entirely in scratch memory that the
// encoder overwrites afterwards.
//
// Restarts. When a temporary insertion finds the Target Buffer full, the
// order starts over with c lowered by one: twice the passes, each with half
// the slots and so about half the temporary nodes. The restart keeps one
// invariant of the B-tree pool: every byte beyond its allocation pointer is
// zero, because insertion writes only the non-zero fields of a fresh node.
// Pool_RewindTo puts the pointer back to the order start mark (where it
// stood when the order began) and clears what the aborted order had
// allocated. The order's histogram cell and its share of the rooted-tree
// count are set back, its hash pool is emptied, and c stays lowered for the
// rest of the build. Orders finished earlier keep their trees. The key
// counter is never set back: it counts work done, restarted work included.
// When c is 0 already, a pass covers one slot and no restart is left: the
// build fails with TV_TARGET_BUFFER_FULL.
//
// State. What the passes share (the key counter, the histogram, the
// dirty-line bitmap, the temporary store) is a BuildState that lives for one
// call of BuildIndex; the pot, the pool and the slot-range bits c are the
// index's and stay. Tree operations work through the caller's scratch. A
// failure ends the build at once with its status; what was created is freed
// with the index.
//
// Memory is touched only where it is used. The pot, the pool and the
// Target Buffer arrive zero-filled from the allocator, and every "zero-fill
// again" is done by clearing only what was dirtied since:
// - the Target Buffer: Temp_Reset clears up to the high-water mark of the
//   bump pointer, never the whole buffer; what the sort in slot order
//   wrote there (its slots, the whole buffer at 128 MiB) is cleared only
//   where nodes reach it (Temp_MarkWritten), and whole only before the
//   threads take the buffer in chunks and when the build ends;
// - hash pool 15: a bitmap with one bit per 64-byte line (8 slots) records
//   the lines into which the sweep may have put a root. The move visits only
//   the marked lines of its pass, in ascending slot order, and clears every
//   root and mark it has processed, so pool 15 is all zero again after each
//   move without a memset, and the move never scans 2^bits slots. After a
//   restart the marked lines of the aborted pass are cleared the same way;
// - the roots of order i after a restart: only the slot ranges of the
//   passes done so far in the order can hold roots, and only their RootWords
//   are read and, where set, cleared (Roots_Drop); the roots themselves lie
//   packed at the start of hash pool i;
// - the rooted-tree count of the closing lines is kept as a running total
//   (a slot that turns from 0 to a root during a move) instead of counting
//   15 x 2^bits slots after every order.
//
// A pass costs its own positions only. Sweeping the whole source in every
// pass and skipping the positions of other passes would hash the source P
// times for an order of P passes; instead the positions of an order are
// sorted by pass once (pass_buckets.cpp), in a
// stable counting sort, so each pass visits the positions of its own slot
// range in the same ascending order the full sweep would meet them. The
// trees, the allocations and the point at which the Target Buffer runs full
// are therefore those of the full sweep, and so is the key counter, which
// is not a loop count but the sum of what the full sweeps count: every
// position per pass, and up to and including the position whose insertion
// found the buffer full in a pass that restarts the order. A restart sorts
// the positions again for the doubled passes, unless the sort in slot order
// (below) has buckets no wider than the new passes: they serve those too.
//
// Speed. The sweep hashes straight from the source wherever the hash's
// 8-byte load stays inside it, and copies the BB into the key record only
// for the positions that its pass inserts. The record's bytes beyond L stay
// zero for the whole sweep, so it is zeroed once, not per position. The
// slots of the positions LOOKAHEAD ahead are hashed early and prefetched,
// and the root node of a slot is prefetched half that distance ahead, which
// hides most of the two cache misses of the first descent step.
//
// Bucket by bucket. A pass that the building thread sweeps alone goes
// further: its positions come sorted into buckets of a few thousand slots
// (slot_order.cpp), and each bucket is swept and then moved at once, while
// its part of hash pool 15 and its temporary nodes are still in the cache,
// instead of one random slot and one random node per position and a move
// that reads the trees back from all over the Target Buffer. Within a
// bucket the positions keep their source order, so every temporary tree is
// the full sweep's, and the buckets are moved in ascending slot order, so
// every DEFRAGMENTED insertion comes in the full sweep's sequence. What the
// order of the buckets does change is which tree grows when, and so the
// position at which the Target Buffer would run full: a pass overflows
// exactly when the nodes of all its buckets exceed what the buffer admits.
// Every sweep notes the nodes that each position's insertion takes; once a
// pass has overflowed, its remaining buckets are swept but not moved, the
// pass is undone, and the noted nodes added up in source order give the
// position at which the full sweep stops (FindStop), without the Target
// Buffer ever holding more than a bucket's trees.
//
// Restarts foreseen. The moves of the buckets in ascending order from the
// order's start are the same whatever the pass count, and so are the pool,
// its counts and each temporary tree: what differs between the pass counts
// of a restarted order is only which passes overflow, and that is the sum
// of the nodes of their buckets. So where one thread builds and no bucket
// can fill the Target Buffer alone, an order is swept and moved whole,
// bucket by bucket, once, noting before each bucket the nodes, the keys
// taken out, the swap-file counts and the pool's free space; the pass
// lines, the restarts, the key counter (with FindStop for each pass that
// overflows) and the swap-file counts of the moves that the restarts undo
// are then told from these notes (TellPasses), without a pass swept or
// moved twice. At 16 MiB four orders restart, each in its first pass,
// which cost a whole order's sweep and moves or half of one again. The
// threads do the same with internal trees, their ranges in place of the
// buckets (build_threads.cpp): at 128 MiB orders 8, 10 and 14 restart, and
// the overflowing passes cost a second sweep of order 8 and half of one of
// order 10.
//
// Slots sighted once. Most slots of the longer orders get a single
// position of a bucket (at 5 MiB and 2^24 slots, 36% of the positions of
// order 16 and 61% of order 128): the tree of such a slot is one node with
// one key seen once, and all that the sweep and the move do for it is
// count a node and a key. The sweeps in slot order count each slot's
// sightings in the bucket first (a byte per slot of the bucket) and for
// those slots only count, with no read of the source and no node made:
// the one-thread sweep wherever the bucket cannot fill the Target Buffer
// and the buckets counted so far found enough such slots to pay for the
// count (SinglesGauge: at 8 positions a slot, as at 128 MiB, hardly any
// slot is sighted once, and every entry is inserted), the threads' sweep
// of a small slot range always (build_threads.cpp).
//
// Gathered keys. The entries of a bucket name positions all over the
// source, so each key read is a miss of every cache once the source
// outgrows them; waiting for those misses inside the insertions, whose
// descents are chains of dependent loads and unpredictable branches, keeps
// few of them in flight. So the sweeps in slot order take a block of
// entries at a time: first its keys are copied into a small buffer, in a
// loop of independent loads with the lines fetched ahead, then the block
// is inserted from the copies, each insertion fetching the lines of the
// key of the next block's entry in the same place: the insertions wait on
// the temporary trees, in the core's own caches, and the next block's keys
// come from memory meanwhile (32 MiB on 4 threads, hash bits 22: the
// build's processor time 34.2 to 32.3 s). Most sightings are of a key
// that the root of its tree holds already: its count is raised inline
// (Temporary_RaiseAtRoot), as the insertion would, before any call.
// Inserting a block slot by slot instead, each tree's sightings together,
// was slower (a 16 MiB build's sweeps took 26% longer): consecutive
// insertions into one tree wait for each other, those into different trees
// overlap.
//
// Each key length has its own copy of the sweep and of the insertion
// (WithKeyLength), so that node and record sizes are constants: the record
// copies are moves, and the nodes an insertion took a multiplication.
#include "build_state.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console.h"
#include "platform.h"

namespace {

// Positions hashed ahead of the one being inserted (a power of two).
enum { LOOKAHEAD = 16 };

// The pass line, at the start of every pass. Every pass but the last ends in
// a carriage return so the next one overwrites it; the last one is left
// open for the order's DONE text.
// free_bytes: the pool's free bytes as the pass begins.
void PrintPassLine(const BuildState *state, uint32_t L, uint64_t pass, uint64_t passes, uint64_t free_bytes)
{
    char order[27], free_mb[27], number[27], of[27];
    _ui64toaTAVUzerocomma(L, order, 10);
    _ui64toaTAVUzerocomma(free_bytes >> 20, free_mb, 10);
    _ui64toaTAVUzerocomma(pass + 1, number, 10);
    _ui64toaTAVUzerocomma(passes, of, 10);
    Console_Printf(state->console,
                   pass + 1 < passes ? "Marrowkind: Inserting keys/BBs of order %s into B-trees, free RAM in B-tree "
                                       "pool is %s MB; Pass #%s of %s ... \r"
                                     : "Marrowkind: Inserting keys/BBs of order %s into B-trees, free RAM in B-tree "
                                       "pool is %s MB; Pass #%s of %s ... ",
                   order + 23, free_mb + 16, number + 19, of + 19);
}

// The line that follows the failure line of a restart.
void PrintRestartLine(const BuildState *state)
{
    Console_Printf(state->console,
                   "Automatically increasing number of passes in order to fit B-trees into Target Buffer.\n");
}

// Marks the line of the slot, with no store where it is marked already:
// while threads sweep, neighbouring slot ranges share the bitmap's cache
// lines, which a store for every entry would keep moving between cores,
// and most entries find their line marked.
void MarkDirtyLine(BuildState *state, uint32_t slot)
{
    const uint64_t line = slot / SLOTS_PER_LINE;
    uint64_t &word = state->dirty_lines[line >> 6];
    const uint64_t bit = uint64_t{1} << (line & 63);
    if ((word & bit) == 0)
        word |= bit;
}

// Marks the lines of the slots slot(0 .. count - 1), which mostly share a
// word of the bitmap: the bits of a word are gathered while the slots stay
// in it, and the word is stored only when it lacks some of them. While
// threads sweep, neighbouring slot ranges share the bitmap's cache lines,
// and a store for every position kept those lines moving between cores.
template <typename Slot> void MarkDirtyLines(BuildState *state, uint32_t count, Slot slot)
{
    uint64_t *const words = state->dirty_lines;
    uint64_t at = UINT64_MAX, bits = 0;
    for (uint32_t i = 0; i < count; i++) {
        const uint64_t line = slot(i) / SLOTS_PER_LINE;
        if ((line >> 6) != at) {
            if (at != UINT64_MAX && (words[at] & bits) != bits)
                words[at] |= bits;
            at = line >> 6;
            bits = 0;
        }
        bits |= uint64_t{1} << (line & 63);
    }
    if (at != UINT64_MAX && (words[at] & bits) != bits)
        words[at] |= bits;
}

// The slot of the BB at position q.
uint32_t SlotAt(const BuildState *state, uint64_t q, uint32_t L, int32_t bits)
{
    if (state->buckets.slot_of != nullptr)
        return state->buckets.slot_of[q];
    return SlotOfBlock(state->source + q, L, state->source + state->size, bits);
}

} // namespace

TvStatus SweepRange(BuildState *state, IndexScratch *scratch, TempStore *temp, uint32_t L, int shift, uint64_t part,
                    PassRange range, uint8_t *taken, uint64_t *stop)
{
    const int32_t bits = state->index->settings->HashInBITS_GLOBAL;
    uint64_t *const roots = state->temp_pool;
    const PassBuckets *const buckets = &state->buckets;
    *stop = UINT64_MAX;
    // Marker, key bytes, and a count field that stays 0: a new BB.
    uint8_t record[MAX_RECORD_SIZE] = {};
    record[0] = (uint8_t)L;

    uint32_t ahead[LOOKAHEAD];
    for (uint64_t k = range.begin; k < range.begin + LOOKAHEAD && k < range.end; k++)
        ahead[k % LOOKAHEAD] = SlotAt(state, PassBuckets_At(buckets, k), L, bits);

    for (uint64_t k = range.begin; k < range.end; k++) {
        const uint32_t n = ahead[k % LOOKAHEAD];
        const uint64_t q = PassBuckets_At(buckets, k);
        if (k + LOOKAHEAD < range.end) {
            uint32_t m = SlotAt(state, PassBuckets_At(buckets, k + LOOKAHEAD), L, bits);
            ahead[k % LOOKAHEAD] = m;
            if (((uint64_t)m >> shift) == part)
                __builtin_prefetch(roots + m, 1);
        }
        if (k + LOOKAHEAD / 2 < range.end) {
            uint32_t m = ahead[(k + LOOKAHEAD / 2) % LOOKAHEAD];
            if (((uint64_t)m >> shift) == part && roots[m] != 0)
                __builtin_prefetch((const void *)(uintptr_t)roots[m]);
        }
        if (((uint64_t)n >> shift) != part)
            continue;
        memcpy(record + 1, state->source + q, L);
        MarkDirtyLine(state, n);
        const uint64_t nodes = temp->nodes;
        TV_FORWARD_IF_ERROR(Insert_Temporary(scratch, temp, roots + n, L, record));
        if (taken != nullptr)
            taken[k] = (uint8_t)(temp->nodes - nodes);
        if (temp->full) {
            *stop = q;
            return TV_OK;
        }
    }
    return TV_OK;
}

TvStatus SweepPass(BuildState *state, uint32_t L, uint64_t pass, bool *fitted)
{
    *fitted = true;
    if (state->size < L)
        return TV_OK;
    uint64_t stop;
    TV_FORWARD_IF_ERROR(SweepRange(state, state->scratch, &state->temp, L, state->index->HashChunkSizeInBITS_GLOBAL,
                                   pass, PassBuckets_Range(&state->buckets, pass), nullptr, &stop));
    *fitted = stop == UINT64_MAX;
    state->keys += *fitted ? state->size - L + 1 : stop + 1;
    return TV_OK;
}

TvStatus MovePass(BuildState *state, int order, uint64_t first_slot, uint64_t end_slot)
{
    MoveTally tally{};
    RootSink sink = OrderRootSink(state->index, order);
    const TvStatus status = MoveRepeatedKeys(state, state->scratch, &tally, order, first_slot, end_slot, &sink);
    state->index->root_count[order] = sink.count;
    AddMoveTally(state, (uint32_t)MatchLens[order], tally);
    // While threads build, the building thread's nodes were counted in its scratch.
    Pool_SettleThreadBytes(state->index, state->scratch);
    TV_FORWARD_IF_ERROR(Pool_CheckSettled(state->index));
    return status;
}

void ClearTemporaryRoots(BuildState *state, uint64_t first_slot, uint64_t end_slot)
{
    (void)ForEachDirtyLine<true>(state, FirstLine(first_slot), EndLine(end_slot), [&](uint64_t line) {
        const uint64_t from = line * SLOTS_PER_LINE;
        memset(state->temp_pool + from, 0, (LineEndSlot(state, line) - from) * sizeof(uint64_t));
        return TV_OK;
    });
}

void AddMoveTally(BuildState *state, uint32_t L, MoveTally tally)
{
    state->keys += tally.keys;
    state->histogram[L] += tally.repeated;
    state->rooted += tally.rooted;
}

namespace {

// Sorts the positions of the order into the slot order, with the Target
// Buffer as the scratch of the sort's slots while no pass holds trees in
// it; what the sort wrote there is cleared as nodes reach it.
TvStatus SortInSlotOrder(BuildState *state, uint32_t L, int chunk)
{
    TempStore *const temp = &state->temp;
    const bool aligned = (uintptr_t)temp->start % alignof(uint32_t) == 0;
    const uint64_t room = aligned ? temp->size / sizeof(uint32_t) : 0;
    TV_FORWARD_IF_ERROR(SlotOrder_Sort(&state->slot_order, state->source, state->size, L,
                                       state->index->settings->HashInBITS_GLOBAL, chunk, (uint32_t *)temp->start, room));
    Temp_MarkWritten(temp, state->slot_order.scratch_used * sizeof(uint32_t));
    return TV_OK;
}

// The sweeps in slot order insert a block of entries at a time: first the
// key bytes of the block's entries are gathered from all over the source
// into GATHER_BYTES (which the first-level cache holds), in a loop of
// independent loads with the source fetched GATHER_AHEAD entries ahead,
// and only then inserted from the gathered copies, so that no insertion
// waits on the source. A block holds at most BLOCK_ENTRIES entries.
enum { BLOCK_ENTRIES = 512, GATHER_BYTES = 16384, GATHER_AHEAD = 32 };
// Entries in a block of L-byte keys.
constexpr uint32_t EntriesPerBlock(uint32_t L)
{
    return (uint32_t)GATHER_BYTES / L < (uint32_t)BLOCK_ENTRIES ? (uint32_t)GATHER_BYTES / L : (uint32_t)BLOCK_ENTRIES;
}

// Fetches the source lines of an entry's key: a key of more than a few
// bytes may cross into the next line, one of 128 bytes into two more.
template <typename Length> void PrefetchKey(const BuildState *state, Length L, uint64_t entry)
{
    const uint8_t *const key = state->source + (uint32_t)entry;
    for (uint32_t at = 0; at < L; at += 64)
        __builtin_prefetch(key + at);
    __builtin_prefetch(key + L - 1);
}

// Gathers the key bytes of the entries entry(0 .. count - 1) to gathered,
// L bytes each, and fetches the root slot of each; entry(i) is readable
// for every i below reach (at least count), so the source of the entries
// beyond the block is fetched ahead too.
template <typename Length, typename Entry>
void GatherKeys(const BuildState *state, Length L, uint32_t count, uint64_t reach, Entry entry, uint8_t *gathered)
{
    const uint8_t *const source = state->source;
    for (uint32_t i = 0; i < count; i++) {
        if (i + GATHER_AHEAD < reach)
            PrefetchKey(state, L, entry(i + GATHER_AHEAD));
        const uint64_t at = entry(i);
        __builtin_prefetch(state->temp_pool + (at >> 32), 1);
        memcpy(gathered + i * L, source + (uint32_t)at, L);
    }
}

// The sweep of pass `pass` in the full sweep's own order: every position
// hashed, the pass's own inserted. It finds the position at which the
// Target Buffer runs full when the slot order cannot tell.
TvStatus SweepPassInSourceOrder(BuildState *state, uint32_t L, uint64_t pass, bool *fitted)
{
    const PassBuckets kept = state->buckets;
    state->buckets = PassBuckets{};
    state->buckets.whole_sweep = true;
    state->buckets.count = state->size - L + 1;
    const TvStatus status = SweepPass(state, L, pass, fitted);
    state->buckets = kept;
    return status;
}

// The nodes that an insertion took: counted by a thread's store, whose
// nodes may lie in a new chunk, and told by the bump pointer's advance
// (from next) in the one-thread store.
template <typename Length>
uint8_t NodesTaken(const TempStore *temp, const uint8_t *next, uint64_t nodes, Length L)
{
    return (uint8_t)(temp->chunks != nullptr ? temp->nodes - nodes : (uint64_t)(temp->next - next) / NodeSize(L));
}

// Inserts the entries [begin, end) of `entries` into the temporary trees
// (SweepEntries), compiled for each indexed key length (WithKeyLength).
template <typename Length>
TvStatus SweepEntriesOf(BuildState *state, IndexScratch *scratch, TempStore *temp, const uint64_t *entries,
                        uint64_t count, Length L, uint64_t begin, uint64_t end, uint8_t *taken, uint64_t *stop)
{
    uint64_t *const roots = state->temp_pool;
    uint8_t record[MAX_RECORD_SIZE] = {};
    record[0] = (uint8_t)L;
    uint8_t gathered[GATHER_BYTES];
    const uint32_t per_block = EntriesPerBlock(L);
    for (uint64_t first = begin; first < end; first += per_block) {
        const uint32_t block = (uint32_t)(end - first < uint64_t{per_block} ? end - first : uint64_t{per_block});
        // The entries after this bucket (up to count) are the next buckets':
        // fetching ahead into them readies the next bucket's first insertions.
        GatherKeys(state, L, block, count - first, [&](uint64_t i) { return entries[first + i]; }, gathered);
        MarkDirtyLines(state, block, [&](uint32_t i) { return (uint32_t)(entries[first + i] >> 32); });
        for (uint32_t i = 0; i < block; i++) {
            const uint64_t k = first + i;
            const uint32_t n = (uint32_t)(entries[k] >> 32);
            if (k + block < count)
                PrefetchKey(state, L, entries[k + block]);
            if (Temporary_RaiseAtRoot(roots[n], L, gathered + i * L)) {
                if (taken != nullptr)
                    taken[k] = 0;
                continue;
            }
            const uint8_t *const next = temp->next;
            const uint64_t nodes = temp->nodes;
            TV_FORWARD_IF_ERROR(Insert_TemporaryKey(scratch, temp, roots + n, L, gathered + i * L, record));
            if (temp->full) {
                *stop = k;
                return TV_OK;
            }
            if (taken != nullptr)
                taken[k] = NodesTaken(temp, next, nodes, L);
        }
    }
    *stop = end;
    return TV_OK;
}

// SweepEntriesSkippingSingles, compiled for each indexed key length. The
// tree of a slot sighted once is one node holding one key seen once, which
// the move takes out without moving it, so all that the full sweep does
// for it is count: the node (taken[k] = 1) and the key the move takes out.
// Its source bytes are never read and nothing is written.
template <typename Length>
TvStatus SweepEntriesSkippingSinglesOf(BuildState *state, IndexScratch *scratch, TempStore *temp,
                                       const uint64_t *entries, uint64_t count_all, Length L, uint64_t begin,
                                       uint64_t end, uint8_t *seen, uint32_t mask, uint8_t *taken, uint64_t *stop,
                                       uint64_t *singles)
{
    uint64_t *const roots = state->temp_pool;
    for (uint64_t k = begin; k < end; k++) {
        uint8_t &sighted = seen[(uint32_t)(entries[k] >> 32) & mask];
        sighted += sighted < 2;
    }
    uint8_t record[MAX_RECORD_SIZE] = {};
    record[0] = (uint8_t)L;
    uint64_t inserted = 0;
    *stop = end;
    TvStatus status = TV_OK;
    // A block of entries at a time: the ones to insert listed first (as
    // offsets from begin) without a branch on each, since which slots are
    // sighted once follows no pattern, then their keys gathered and
    // inserted. The next block is listed before a block is gathered, so
    // that the gather fetches its first keys ahead too, and the last block
    // fetches ahead into the entries after the bucket, the next bucket's.
    const uint32_t per_block = EntriesPerBlock(L);
    const auto list = [&](uint64_t first, uint32_t *listed) {
        const uint32_t block = (uint32_t)(end - first < uint64_t{per_block} ? end - first : uint64_t{per_block});
        uint32_t count = 0;
        for (uint32_t i = 0; i < block; i++) {
            listed[count] = (uint32_t)(first + i - begin);
            count += seen[(uint32_t)(entries[first + i] >> 32) & mask] > 1;
            taken[first + i] = 1;
        }
        return count;
    };
    uint32_t listed[2][BLOCK_ENTRIES];
    uint8_t gathered[GATHER_BYTES];
    uint32_t count = begin < end ? list(begin, listed[0]) : 0;
    for (uint64_t first = begin, at = 0; first < end && *stop == end; first += per_block, at ^= 1) {
        const uint32_t *const these = listed[at], *const following = listed[at ^ 1];
        const uint32_t next = first + per_block < end ? list(first + per_block, listed[at ^ 1]) : 0;
        inserted += count;
        const uint64_t beyond = next > 0 ? 0 : count_all - end < uint64_t{GATHER_AHEAD} ? count_all - end : uint64_t{GATHER_AHEAD};
        GatherKeys(state, L, count, count + next + beyond, [&](uint64_t i) {
            if (i < count)
                return entries[begin + these[i]];
            return i < count + next ? entries[begin + following[i - count]] : entries[end + (i - count - next)];
        }, gathered);
        for (uint32_t i = 0; i < count; i++) {
            const uint64_t k = begin + these[i];
            const uint32_t n = (uint32_t)(entries[k] >> 32);
            if (i < next)
                PrefetchKey(state, L, entries[begin + following[i]]);
            MarkDirtyLine(state, n);
            if (Temporary_RaiseAtRoot(roots[n], L, gathered + i * L)) {
                taken[k] = 0;
                continue;
            }
            const uint8_t *const before = temp->next;
            const uint64_t nodes = temp->nodes;
            status = Insert_TemporaryKey(scratch, temp, roots + n, L, gathered + i * L, record);
            if (status != TV_OK || temp->full) {
                *stop = k;
                break;
            }
            taken[k] = NodesTaken(temp, before, nodes, L);
        }
        count = next;
    }
    for (uint64_t k = begin; k < end; k++)
        seen[(uint32_t)(entries[k] >> 32) & mask] = 0;
    *singles = end - begin - inserted;
    return status;
}

// Whether SweepBucket may sweep the bucket [begin, end) of L-byte keys:
// the sightings have room for its slots, and its nodes, at most one per
// entry, cannot fill the Target Buffer.
bool SweepsBucketSkipping(const BuildState *state, uint32_t L, uint64_t begin, uint64_t end)
{
    const SlotOrder *const slot_order = &state->slot_order;
    return slot_order->sightings != nullptr &&
           slot_order->sightings_capacity >= uint64_t{1} << slot_order->bucket_shift &&
           (end - begin) * NodeSize(L) < state->temp.size;
}

// The sweep of the bucket [begin, end) of the slot order by the building
// thread, skipping the slots sighted once in the bucket (*singles: the
// nodes and keys not made). The caller makes sure the bucket cannot fill
// the Target Buffer (a tree of k keys has at most k nodes): the point where
// it would fill is then not needed, and it would differ without the
// skipped nodes.
TvStatus SweepBucket(BuildState *state, uint32_t L, uint64_t begin, uint64_t end, uint64_t *singles)
{
    SlotOrder *const slot_order = &state->slot_order;
    const uint32_t mask = (uint32_t{1} << slot_order->bucket_shift) - 1;
    uint64_t stop;
    return SweepEntriesSkippingSingles(state, state->scratch, &state->temp, slot_order->entries, slot_order->count, L,
                                       begin, end, slot_order->sightings, mask, slot_order->taken, &stop, singles);
}

} // namespace

TvStatus SweepEntries(BuildState *state, IndexScratch *scratch, TempStore *temp, const uint64_t *entries,
                      uint64_t count, uint32_t L, uint64_t begin, uint64_t end, uint8_t *taken, uint64_t *stop)
{
    return WithKeyLength(L, [&](auto length) {
        return SweepEntriesOf(state, scratch, temp, entries, count, length, begin, end, taken, stop);
    });
}

TvStatus SweepEntriesSkippingSingles(BuildState *state, IndexScratch *scratch, TempStore *temp,
                                     const uint64_t *entries, uint64_t count, uint32_t L, uint64_t begin, uint64_t end,
                                     uint8_t *seen, uint32_t mask, uint8_t *taken, uint64_t *stop, uint64_t *singles)
{
    return WithKeyLength(L, [&](auto length) {
        return SweepEntriesSkippingSinglesOf(state, scratch, temp, entries, count, length, begin, end, seen, mask,
                                             taken, stop, singles);
    });
}

namespace {

// FindStop's blocks of positions: 2^shift positions each, at most
// STOP_BLOCKS of them and no more blocks than positions to a block, so
// that the sums and one block's notes take a few tens of kilobytes at
// most sizes, and about the square root of the positions at small ones.
enum { STOP_BLOCKS = 4096 };
struct StopBlocks {
    int shift;
    uint64_t blocks;
    uint64_t bytes; // of the Target Buffer that FindStop uses: a block's notes, then the sums (4-aligned)
};
StopBlocks StopBlocksOf(uint64_t count)
{
    StopBlocks b{0, 0, 0};
    while (count > 0 && (((count - 1) >> b.shift) >= STOP_BLOCKS || (uint64_t{1} << (2 * b.shift)) < count))
        b.shift++;
    b.blocks = count > 0 ? ((count - 1) >> b.shift) + 1 : 0;
    b.bytes = (uint64_t{1} << b.shift) + alignof(uint32_t) + b.blocks * sizeof(uint32_t);
    return b;
}

// The position at which the full sweep of a pass finds the Target Buffer
// full, for a pass (its entries `range`) whose nodes exceed the `admitted`
// ones, from the nodes that the insertion of each of its entries took
// (slot_order.taken): added up in source order, they exceed what the
// buffer admits with that position. The entries come in slot order, their
// positions from all over the source, so the notes are added up per block
// of positions first (the sums stay in the cache, where a byte per
// position put by position was a miss for every entry), and only the block
// in which the sum passes the limit is put by position and added up again.
// The sums and the block lie in the Target Buffer, idle until the order
// starts again (FindsStopInBuffer makes sure of their room), and the next
// Temp_Reset clears them.
uint64_t FindStop(BuildState *state, PassRange range, uint64_t admitted)
{
    const SlotOrder *const slot_order = &state->slot_order;
    TempStore *const temp = &state->temp;
    const StopBlocks blocks = StopBlocksOf(slot_order->count);
    Temp_ClearFor(temp, blocks.bytes);
    const uint64_t width = uint64_t{1} << blocks.shift;
    uint8_t *const by_position = temp->start;
    const uintptr_t after = (uintptr_t)(temp->start + width);
    uint32_t *const sums = (uint32_t *)(after + (alignof(uint32_t) - after % alignof(uint32_t)));
    temp->high_water = (uint8_t *)(sums + blocks.blocks);
    const uint64_t *const entries = slot_order->entries;
    const uint8_t *const taken = slot_order->taken;
    for (uint64_t k = range.begin; k < range.end; k++)
        sums[(uint32_t)entries[k] >> blocks.shift] += taken[k];
    uint64_t nodes = 0, block = 0;
    while (nodes + sums[block] <= admitted)
        nodes += sums[block++];
    for (uint64_t k = range.begin; k < range.end; k++) {
        const uint32_t q = (uint32_t)entries[k];
        if (q >> blocks.shift == block)
            by_position[q & (width - 1)] = taken[k];
    }
    uint64_t q = 0;
    while (nodes <= admitted)
        nodes += by_position[q++];
    return (block << blocks.shift) + q - 1;
}

// Whether FindStop has room for its sums and a block in the Target Buffer.
bool FindsStopInBuffer(const BuildState *state)
{
    return StopBlocksOf(state->slot_order.count).bytes <= state->temp.size;
}

// Whether the buckets of an order, one after the other, are swept
// counting their slots sighted once (SweepBucket) or inserting every entry
// (SweepEntries); the trees, the nodes and the keys counted are the same
// either way. The count costs two loops over a bucket's entries, about
// twelve cycles an entry, and saves for each slot sighted once the fetch
// of its key and an insertion, some hundreds of cycles: it pays where
// such slots are common (a third of the positions of the longer orders at
// 16 MiB and 2^24 slots) and not where they are rare (1% of order 4's
// positions there; fewer than 1% of any order's at 8 positions a slot, as
// at 128 MiB). So the buckets tell: a counted bucket with fewer than one
// entry in SINGLES_SHARE sighted once turns the count off, and while it is
// off every SINGLES_SAMPLE-th bucket is counted to see whether that still
// holds.
enum { SINGLES_SHARE = 16, SINGLES_SAMPLE = 16 };
struct SinglesGauge {
    bool counting = true;
    uint32_t until_sample = 0; // buckets to insert whole before the next count, while counting is off
};

// Whether the next bucket is counted.
bool SinglesGauge_Counts(SinglesGauge *gauge)
{
    if (gauge->counting || gauge->until_sample == 0)
        return true;
    gauge->until_sample--;
    return false;
}

// A counted bucket of `entries` entries had `singles` slots sighted once.
void SinglesGauge_Note(SinglesGauge *gauge, uint64_t singles, uint64_t entries)
{
    gauge->counting = singles * SINGLES_SHARE >= entries;
    gauge->until_sample = gauge->counting ? 0 : SINGLES_SAMPLE - 1;
}

// Bucket b of the slot order swept into the emptied Target Buffer, with
// the slots sighted once counted only where the bucket cannot fill the
// buffer and the gauge says it pays; *stop is the entry whose insertion
// found it full, or the bucket's end, and *singles the slots sighted once
// (a node and a key each, not in the buffer).
TvStatus SweepSlotOrderBucket(BuildState *state, uint32_t L, uint64_t b, SinglesGauge *gauge, uint64_t *stop,
                              uint64_t *singles)
{
    const SlotOrder *const slot_order = &state->slot_order;
    const uint64_t begin = slot_order->starts[b], end = slot_order->starts[b + 1];
    Temp_Reset(&state->temp);
    *singles = 0;
    if (SweepsBucketSkipping(state, L, begin, end) && SinglesGauge_Counts(gauge)) {
        *stop = end;
        TV_FORWARD_IF_ERROR(SweepBucket(state, L, begin, end, singles));
        if (end > begin)
            SinglesGauge_Note(gauge, *singles, end - begin);
        return TV_OK;
    }
    return SweepEntries(state, state->scratch, &state->temp, slot_order->entries, slot_order->count, L, begin, end,
                        slot_order->taken, stop);
}

// Pass `pass` of `order` by the building thread, swept and moved bucket by
// bucket in the slot order of its positions, while each bucket's trees are
// still in the cache. Every tree gets its BBs in the full sweep's order, so
// it takes the same shape, and the move visits the slots in ascending order
// as after a full sweep: the DEFRAGMENTED insertions are the same, in the
// same sequence. The Target Buffer is given back after every bucket; the
// pass would have overflowed it exactly when the nodes of all its buckets
// together exceed what it admits in one pass. Then the pass did not happen:
// its DEFRAGMENTED keys are dropped (the restart gives their pool space
// back), the swap-file counts and the bytes counted for a threaded pool
// set back, and the position at which the full sweep stops, which the key
// counter counts up to, is found from the nodes each position took
// (FindStop): the buckets after the one that overflowed are swept for
// that, not moved. Where a single bucket overflows the buffer, or the
// buffer is too small for FindStop, the pass is swept again in source
// order instead. A full pool in a bucket's move is the pass's failure
// only if the pass fits; the rest of it is swept to know.
TvStatus SweepAndMoveInSlotOrder(BuildState *state, int order, uint64_t pass, bool *fitted)
{
    *fitted = true;
    const uint32_t L = (uint32_t)MatchLens[order];
    if (state->size < L)
        return TV_OK;
    SlotOrder *const slot_order = &state->slot_order;
    TV_FORWARD_IF_ERROR(SlotOrder_ReserveTaken(slot_order));
    const uint64_t admitted = (state->temp.size - 1) / NodeSize(L);
    const uint64_t first_bucket = pass << slot_order->pass_shift;
    const uint64_t end_bucket = (pass + 1) << slot_order->pass_shift;
    const int shift = slot_order->bucket_shift;
    IndexScratch *const scratch = state->scratch;
    const uint64_t freads = scratch->Node_FreadCount, fwrites = scratch->Node_FwriteCount;
    MoveTally tally{};
    RootSink sink = OrderRootSink(state->index, order);
    const uint64_t roots_before = sink.count;
    TvStatus moved = TV_OK;
    uint64_t nodes = 0;
    bool alone = false; // a single bucket overflowed the buffer
    SinglesGauge gauge;
    for (uint64_t b = first_bucket; b < end_bucket; b++) {
        uint64_t stop, singles;
        const uint64_t end = slot_order->starts[b + 1];
        TV_FORWARD_IF_ERROR(SweepSlotOrderBucket(state, L, b, &gauge, &stop, &singles));
        // The slots sighted once took a node each and give the move a key.
        nodes += singles;
        tally.keys += singles;
        if (stop < end && SlotOrder_IsSourceOrder(slot_order)) {
            *fitted = false;
            state->keys += (uint32_t)slot_order->entries[stop] + 1;
            return TV_OK;
        }
        if (stop < end) {
            alone = true;
            break;
        }
        nodes += (uint64_t)(state->temp.next - state->temp.start) / NodeSize(L);
        if (nodes <= admitted && moved == TV_OK) {
            moved = MoveRepeatedKeys(state, scratch, &tally, order, b << shift, (b + 1) << shift, &sink);
            state->index->root_count[order] = sink.count;
        } else {
            ClearTemporaryRoots(state, b << shift, (b + 1) << shift);
        }
        if (nodes > admitted && !FindsStopInBuffer(state))
            break;
    }
    if (nodes <= admitted && !alone) {
        TV_FORWARD_IF_ERROR(moved);
        state->keys += state->size - L + 1;
        AddMoveTally(state, L, tally);
        // While threads build, the pool's nodes were counted in the scratch.
        Pool_SettleThreadBytes(state->index, scratch);
        return Pool_CheckSettled(state->index);
    }
    const int chunk = state->index->HashChunkSizeInBITS_GLOBAL;
    Roots_Drop(state->index, order, pass << chunk, (pass + 1) << chunk, roots_before);
    scratch->Node_FreadCount = freads;
    scratch->Node_FwriteCount = fwrites;
    scratch->pool_bytes = 0;
    ClearTemporaryRoots(state, pass << chunk, (pass + 1) << chunk);
    *fitted = false;
    if (!alone && FindsStopInBuffer(state)) {
        state->keys += FindStop(state, SlotOrder_Range(slot_order, pass), admitted) + 1;
        return TV_OK;
    }
    Temp_Reset(&state->temp);
    return SweepPassInSourceOrder(state, L, pass, fitted);
}

// The buckets of the slot order.
uint64_t BucketCount(const BuildState *state)
{
    return uint64_t{1} << (state->index->settings->HashInBITS_GLOBAL - state->slot_order.bucket_shift);
}

// Whether the order just sorted can be swept and moved whole before its
// passes are told (SweepAndMoveWhole): one thread builds, no bucket can
// fill the Target Buffer alone, and FindStop has its room.
bool SweepsWhole(const BuildState *state, uint32_t L)
{
    const SlotOrder *const slot_order = &state->slot_order;
    if (state->threads != nullptr || state->size < L || !FindsStopInBuffer(state))
        return false;
    const uint64_t buckets = BucketCount(state);
    for (uint64_t b = 0; b < buckets; b++)
        if ((slot_order->starts[b + 1] - slot_order->starts[b]) * NodeSize(L) >= state->temp.size)
            return false;
    return true;
}

// Every bucket of the order swept and at once moved, in ascending order,
// as if the order were one pass that fits, with what was counted before
// each bucket in slot_order.tallies. The buckets are moved in the sequence
// of every full sweep's passes, so the DEFRAGMENTED trees, the pool and
// its counts after any bucket are those of the full sweep at that point,
// whatever its pass count. A move that fails (*failed: its bucket, with
// *failure) stops the moves; the rest is swept for its nodes.
TvStatus SweepAndMoveWhole(BuildState *state, int order, uint64_t *failed, TvStatus *failure)
{
    const uint32_t L = (uint32_t)MatchLens[order];
    SlotOrder *const slot_order = &state->slot_order;
    Index *const index = state->index;
    IndexScratch *const scratch = state->scratch;
    const uint64_t buckets = BucketCount(state);
    const int shift = slot_order->bucket_shift;
    TV_FORWARD_IF_ERROR(SlotOrder_ReserveTaken(slot_order));
    TV_FORWARD_IF_ERROR(Index_Reserve(&slot_order->tallies, &slot_order->tallies_capacity, buckets + 1));
    BucketTally *const tallies = slot_order->tallies;
    MoveTally tally{};
    RootSink sink = OrderRootSink(index, order);
    *failed = buckets;
    *failure = TV_OK;
    tallies[0] = BucketTally{0, 0, scratch->Node_FreadCount, scratch->Node_FwriteCount, 0};
    SinglesGauge gauge;
    for (uint64_t b = 0; b < buckets; b++) {
        tallies[b].free_bytes = Pool_FreeBytes(index);
        uint64_t stop, singles;
        TV_FORWARD_IF_ERROR(SweepSlotOrderBucket(state, L, b, &gauge, &stop, &singles));
        tally.keys += singles;
        const uint64_t nodes = (uint64_t)(state->temp.next - state->temp.start) / NodeSize(L) + singles;
        if (*failure == TV_OK) {
            TvStatus status = MoveRepeatedKeys(state, scratch, &tally, order, b << shift, (b + 1) << shift, &sink);
            index->root_count[order] = sink.count;
            if (status == TV_OK)
                status = Pool_CheckPages(index, scratch);
            if (status != TV_OK) {
                *failed = b;
                *failure = status;
                ClearTemporaryRoots(state, b << shift, (b + 1) << shift);
            }
        } else {
            ClearTemporaryRoots(state, b << shift, (b + 1) << shift);
        }
        tallies[b + 1] =
            BucketTally{tallies[b].nodes + nodes, tally.keys, scratch->Node_FreadCount, scratch->Node_FwriteCount, 0};
    }
    tallies[buckets].free_bytes = Pool_FreeBytes(index);
    Temp_Reset(&state->temp);
    state->histogram[L] += tally.repeated;
    state->rooted += tally.rooted;
    return TV_OK;
}

// The passes of an order swept and moved whole, as if it were one pass
// that fits, told from what was counted before each of its 2^unit_bits
// units (the buckets of the slot order, or the threads' ranges), in
// ascending slot order: tallies[u] holds the nodes, the keys taken out,
// the swap-file counts and the pool's free space before unit u, and
// tallies[2^unit_bits] after the last. The moves of the units in ascending
// order from the order's start are those of every full sweep's passes,
// whatever their count, so the DEFRAGMENTED trees, the pool and its counts
// after any unit are the full sweep's at that point. Told are: the pass
// lines with the pool's free space as each pass began, every pass that
// would overflow the Target Buffer with the restart it causes and what its
// partial sweep counts (find_stop(first, end, &stop): the position at which
// the full sweep of the pass of units [first, end) stops), the key counter
// and the swap-file counts of the moves of the passes that the restarts
// undo, until a pass count at which every pass fits, or `failure` in the
// pass that holds unit `failed`, if that pass fits (2^unit_bits: none).
// The caller makes sure that a pass of one unit fits.
template <typename Stop>
TvStatus TellPasses(BuildState *state, int order, const BucketTally *tallies, int unit_bits, uint64_t failed,
                    TvStatus failure, Stop find_stop)
{
    Index *const index = state->index;
    IndexScratch *const scratch = state->scratch;
    const uint32_t L = (uint32_t)MatchLens[order];
    const int32_t bits = index->settings->HashInBITS_GLOBAL;
    const uint64_t positions = state->size - L + 1;
    const uint64_t admitted = (state->temp.size - 1) / NodeSize(L);
    // The reads and writes of the moves that the full sweep's restarts undo.
    uint64_t freads = tallies[0].freads, fwrites = tallies[0].fwrites;
    for (;;) {
        const int chunk = index->HashChunkSizeInBITS_GLOBAL;
        const int pass_bits = bits - chunk;
        const uint64_t passes = uint64_t{1} << pass_bits;
        const int per_pass = unit_bits - pass_bits; // 2^per_pass units a pass
        uint64_t pass = 0;
        for (; pass < passes; pass++) {
            const uint64_t first = pass << per_pass, end = (pass + 1) << per_pass;
            PrintPassLine(state, L, pass, passes, tallies[first].free_bytes);
            Settings_ReportProgress(index->settings, TV_PHASE_BUILD, (uint64_t)order * passes + pass,
                                    ORDER_COUNT * passes);
            if (tallies[end].nodes - tallies[first].nodes > admitted)
                break;
            if (failed < end)
                return failure;
        }
        if (pass == passes) {
            state->keys += passes * positions + tallies[passes << per_pass].keys;
            scratch->Node_FreadCount += freads - tallies[0].freads;
            scratch->Node_FwriteCount += fwrites - tallies[0].fwrites;
            return TV_OK;
        }
        const uint64_t first = pass << per_pass, end = (pass + 1) << per_pass;
        uint64_t stop;
        TV_FORWARD_IF_ERROR(find_stop(first, end, &stop));
        state->keys += pass * positions + tallies[first].keys + stop + 1;
        freads += tallies[first].freads - tallies[0].freads;
        fwrites += tallies[first].fwrites - tallies[0].fwrites;
        if (chunk <= 0)
            return TV_TARGET_BUFFER_FULL;
        Console_PutLine(state->console, INDEX_POOL_FULL);
        index->HashChunkSizeInBITS_GLOBAL = chunk - 1;
        PrintRestartLine(state);
    }
}

// The order swept whole by the building thread (SweepAndMoveWhole), and
// its passes told from the buckets' tallies (TellPasses). The passes never
// get narrower than the buckets: a pass of one bucket fits, since no
// bucket's entries, each taking a node at most, fill the buffer
// (SweepsWhole).
TvStatus BuildOrderSweptWhole(BuildState *state, int order)
{
    const SlotOrder *const slot_order = &state->slot_order;
    const uint64_t admitted = (state->temp.size - 1) / NodeSize((uint32_t)MatchLens[order]);
    uint64_t failed;
    TvStatus failure;
    TV_FORWARD_IF_ERROR(SweepAndMoveWhole(state, order, &failed, &failure));
    return TellPasses(state, order, slot_order->tallies,
                      state->index->settings->HashInBITS_GLOBAL - slot_order->bucket_shift, failed, failure,
                      [&](uint64_t first, uint64_t end, uint64_t *stop) {
                          *stop = FindStop(state, PassRange{slot_order->starts[first], slot_order->starts[end]},
                                           admitted);
                          Temp_Reset(&state->temp);
                          return TV_OK;
                      });
}

// The order swept whole by the threads (BuildThreads_SweepOrder), and its
// passes told from the ranges' tallies (TellPasses); *swept false: it could
// not be, and is as it began. No range alone overflows the Target Buffer.
TvStatus BuildOrderSweptByThreads(BuildState *state, int order, int part_shift, bool *swept)
{
    const BucketTally *tallies;
    uint64_t failed;
    TV_FORWARD_IF_ERROR(BuildThreads_SweepOrder(state, order, part_shift, swept, &tallies, &failed));
    if (!*swept)
        return TV_OK;
    return TellPasses(state, order, tallies, state->index->settings->HashInBITS_GLOBAL - part_shift, failed,
                      TV_POOL_FULL, [&](uint64_t first, uint64_t end, uint64_t *stop) {
                          return BuildThreads_FindStop(state->threads, first, end, stop);
                      });
}

// The Target Buffer is full in pass `pass` of order i: prepare the order's
// new start with twice the passes, or fail when the slot range of a pass is
// a single slot already.
TvStatus Restart(BuildState *state, int order, uint64_t pass, uint64_t order_mark, uint64_t chunk_mark,
                 uint64_t rooted_mark)
{
    Index *const index = state->index;
    const int chunk = index->HashChunkSizeInBITS_GLOBAL;
    if (chunk <= 0)
        return TV_TARGET_BUFFER_FULL;
    Console_PutLine(state->console, INDEX_POOL_FULL);
    ClearTemporaryRoots(state, pass << chunk, (pass + 1) << chunk);
    Roots_Drop(index, order, 0, (pass + 1) << chunk, 0);
    index->HashChunkSizeInBITS_GLOBAL = chunk - 1;
    PrintRestartLine(state);
    if (index->pool_slack != 0)
        Pool_RewindChunks(index, order_mark, chunk_mark);
    else
        TV_FORWARD_IF_ERROR(Pool_RewindTo(index, state->scratch, order_mark));
    state->histogram[MatchLens[order]] = 0;
    state->rooted = rooted_mark;
    return TV_OK;
}

// The order built: where its trees end in the pool noted, its closing
// lines printed.
TvStatus EndOrder(BuildState *state, int order, uint64_t end)
{
    state->index->order_end[order] = end;
    PrintClosingLines(state, (uint32_t)MatchLens[order]);
    return TV_OK;
}

// All passes of one order, restarting it until its temporary trees fit.
TvStatus BuildOrder(BuildState *state, int order)
{
    Index *const index = state->index;
    const uint32_t L = (uint32_t)MatchLens[order];
    BuildThreads_StartOrder(state->threads);
    const uint64_t order_mark = index->pool_pointer;
    const uint64_t chunk_mark = index->pool_chunk_next;
    const uint64_t rooted_mark = state->rooted;
    // Whether the slot order holds this order's positions already, sorted
    // before a restart: its buckets may serve the doubled passes as well.
    bool sorted = false;
    // The slot bits by which the pass buckets hold this order's positions
    // (-1: they do not): a restart that cuts the doubled passes into half
    // as many ranges of the threads needs them sorted no other way.
    int bucketed = -1;
    for (;;) {
        BuildThreads_StartOrder(state->threads);
        const uint64_t passes = PassCount(index);
        const int chunk = index->HashChunkSizeInBITS_GLOBAL;
        const int parts = BuildThreads_PartBits(state->threads, chunk);
        const int32_t bits = index->settings->HashInBITS_GLOBAL;
        const bool in_slot_order = parts == 0 && SlotOrder_Fits(state->size, L, bits, chunk);
        if (in_slot_order) {
            if (!sorted || !SlotOrder_Repass(&state->slot_order, bits, chunk))
                TV_FORWARD_IF_ERROR(SortInSlotOrder(state, L, chunk));
        } else if (bucketed != chunk - parts) {
            TV_FORWARD_IF_ERROR(PassBuckets_Sort(&state->buckets, BuildThreads_Team(state->threads), state->source,
                                                 state->size, L, bits, chunk - parts));
        }
        sorted = in_slot_order;
        bucketed = in_slot_order ? -1 : chunk - parts;
        // The threads' stores take the Target Buffer in chunks as it is: all zero.
        if (!in_slot_order)
            Temp_ClearFor(&state->temp, state->temp.size);
        if (in_slot_order && SweepsWhole(state, L)) {
            TV_FORWARD_IF_ERROR(BuildOrderSweptWhole(state, order));
            return EndOrder(state, order, index->pool_pointer);
        }
        if (parts > 0 && BuildThreads_SweepsWhole(state, L, chunk - parts)) {
            bool swept;
            TV_FORWARD_IF_ERROR(BuildOrderSweptByThreads(state, order, chunk - parts, &swept));
            if (swept)
                return EndOrder(state, order, index->pool_chunk_next);
        }
        uint64_t pass = 0;
        for (; pass < passes; pass++) {
            PrintPassLine(state, L, pass, passes, Pool_FreeBytes(index));
            Settings_ReportProgress(index->settings, TV_PHASE_BUILD, (uint64_t)order * passes + pass,
                                    ORDER_COUNT * passes);
            bool fitted;
            if (parts > 0) {
                TV_FORWARD_IF_ERROR(BuildThreads_Pass(state, order, pass, parts, &fitted));
            } else if (in_slot_order) {
                TV_FORWARD_IF_ERROR(SweepAndMoveInSlotOrder(state, order, pass, &fitted));
            } else {
                Temp_Reset(&state->temp);
                TV_FORWARD_IF_ERROR(SweepPass(state, L, pass, &fitted));
                if (fitted)
                    TV_FORWARD_IF_ERROR(MovePass(state, order, pass << chunk, (pass + 1) << chunk));
            }
            if (!fitted)
                break;
            TV_FORWARD_IF_ERROR(Pool_CheckPages(index, state->scratch));
        }
        if (pass == passes)
            return EndOrder(state, order, index->pool_slack != 0 ? index->pool_chunk_next : index->pool_pointer);
        TV_FORWARD_IF_ERROR(Restart(state, order, pass, order_mark, chunk_mark, rooted_mark));
    }
}

void PrintInputSize(FILE *console, uint64_t size)
{
    char number[27];
    Console_Printf(console, "Marrowkind: Size of input file: %s\n", _ui64toaTAVUcomma(size, number, 10));
    Console_Printf(console, "\n");
}

// The build after the tuning check, in the order its lines are printed.
TvStatus Build(BuildState *state)
{
    Index *const index = state->index;
    const CompressionSettings *const settings = index->settings;
    PrintPoolSizeLine(settings);
    Histogram_SetUp(state->histogram);
    PrintRevisionLine(settings);
    TV_FORWARD_IF_ERROR(AppendRatioGraphRecord(settings));
    TV_FORWARD_IF_ERROR(CreateHashPot(index));
    state->slot_count = uint64_t{1} << settings->HashInBITS_GLOBAL;
    state->temp_pool = HashPool(index, 15);
    // The dirty-line bitmap of hash pool 15. It comes zeroed from the
    // allocator and is cleared line by line as it is consumed.
    state->dirty_lines = (uint64_t *)Index_Calloc((EndLine(state->slot_count) + 63) / 64 * sizeof(uint64_t));
    if (state->dirty_lines == nullptr)
        return TV_MEMORY_DENIED;
    if (settings->threads > 1) {
        TV_FORWARD_IF_ERROR(BuildThreads_Create(state, (uint32_t)settings->threads, &state->threads));
        // The swap file's layout is one thread's: its nodes come from the
        // pool's one pointer, or from places found for them beforehand
        // (build_threads.cpp), never from chunks.
        if (settings->BSTorBtree != BTREES_EXTERNAL)
            index->pool_slack = Pool_Slack(BuildThreads_Size(state->threads),
                                           ((uint64_t)settings->RAMpoolInKB_GLOBAL << 20) + INTERNAL_POOL_EXTRA);
    }
    TV_FORWARD_IF_ERROR(CreatePool(index, state->scratch));
    PrintInputSize(state->console, state->size);
    index->time1 = Platform_CalendarSeconds();
    state->scratch->Node_FreadCount = 0;
    state->scratch->Node_FwriteCount = 0;
    index->HashChunkSizeInBITS_GLOBAL = settings->HashInBITS_GLOBAL;

    for (int order = 0; order < ORDER_COUNT; order++)
        TV_FORWARD_IF_ERROR(BuildOrder(state, order));
    // The Target Buffer goes to the encoder all zero, as it came.
    Temp_ClearFor(&state->temp, state->temp.size);
    PrintFinalReports(state);
    return TV_OK;
}

} // namespace

TvStatus BuildIndex(Index *index, IndexScratch *scratch, const uint8_t *source, uint64_t size, uint8_t *target,
                    uint64_t target_size)
{
    TV_FORWARD_IF_ERROR(ValidateTuning(index->settings));
    BuildState state{};
    state.index = index;
    state.scratch = scratch;
    state.console = index->settings->console;
    state.source = source;
    state.size = size;
    state.temp = TempStore{target, target_size, target, target, false};
    const TvStatus status = Build(&state);
    free(state.dirty_lines);
    PassBuckets_Free(&state.buckets);
    SlotOrder_Free(&state.slot_order);
    BuildThreads_Free(state.threads);
    return status;
}
