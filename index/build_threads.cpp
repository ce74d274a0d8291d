// build_threads.cpp - passes of the index build swept and moved by several threads, with every tree, line and figure of the building thread alone.
//
// Within a pass, different slots never meet: the temporary tree of a slot
// gets the BBs of that slot in source order, and its move into the
// DEFRAGMENTED tree of the same slot reads nothing of any other slot. So a
// pass is cut into 2^parts ranges of slots (at least 512 slots each, so that
// every range owns whole 64-bit words of the dirty-line bitmap of hash pool
// 15; 16 per thread, or more until a range holds RANGE_POSITIONS positions
// on average at most, so that nearly every range is sorted into small slot
// ranges below), the positions are sorted by range (pass_buckets.cpp,
// ascending within a range), and threads take the ranges in turn. Each tree sees its
// insertions in the order of the one-thread sweep, so every tree has the
// same shape and every count is the same.
//
// Internal trees: swept and moved at once. A thread sorts its range's
// positions into small ranges of slots (about SMALL_RANGE_POSITIONS
// positions each, ascending within each, a line of 8 slots at least and
// 2^SIGHTED_SLOT_BITS at most) and sweeps and moves them one after the
// other, while the small range's roots and temporary nodes are still in
// its cache, with the one-thread build's sweep of a bucket: the slots
// sighted once in the small range are counted (a node, a key for the move)
// and get no tree wherever a small range holds few positions for its slots
// (SweepSmallRange): at 16 MiB the move's work fell by two fifths, and so
// did the insertions'. A store of the threads finds no room only where one
// thread's nodes would exceed what the buffer admits, so the nodes not made
// change no stop that is found. The chunks that held the nodes are zeroed then and
// given back, to be filled again by the next small range of any thread.
// So a pass touches a few chunks of the Target Buffer, not all of it, and
// nothing is read back from memory for the move. A range of more than
// SORTED_RANGE_POSITIONS positions (a few keys seen very often) is swept in
// source order and moved whole. Such a range is taken before the others,
// which fill the time beside it, and its sightings of a BB of one byte in
// a run (the zeros between a tar's files: a tenth of its positions, all in
// one slot) raise the key's count once per run (SweepRangeByRuns): one
// slot's tree is swept by one thread, and that slot alone took several
// times as long as the rest of its pass. Whether the pass fits is known only when
// every range is swept: once the nodes swept exceed what the buffer
// admits, the threads sweep on without moving, and a pass that does not
// fit has its moves undone (its DEFRAGMENTED roots dropped, its tallies and
// pool bytes forgotten; its nodes stay in the pool's chunks until the
// restart that follows rewinds the order); where its sweep stops is found
// from the notes below.
//
// Orders swept whole. With internal trees a pass is not swept at all as a
// rule: each order's ranges are swept and moved at once, all of them,
// before a pass line is printed (BuildThreads_SweepOrder), as if the order
// were one pass that fits, each range noting what it counted: the nodes
// its notes add up to, the keys its move took out and the pool bytes of
// its nodes. The trees of a slot, the moves in ascending slot order and so
// the pool and its counts are the same whatever the pass count; what a
// count changes is only which passes overflow, and that is the sum of
// their ranges' nodes. So the pass lines, the restarts, the key counter
// (FindStop over the notes of each pass that overflows) and the pass in
// which the pool fills up are then told from the ranges' figures, as the
// building thread alone tells them from its buckets' (builder.cpp's
// TellPasses), and no pass is swept twice. The temporary trees never hold
// more than the small ranges under way, whatever the count. Where the
// telling cannot follow the one-thread run (a range alone overflows the
// buffer, a store finds no room, the pool's chunks run out, a sweep
// fails), the order is given back as it began and built pass by pass.
//
// What the threads share is counted, not raced for:
//
//  - Temporary nodes. The one-thread store refuses the k-th node of ns
//    bytes of a pass once k x ns reaches the Target Buffer's size. Here each
//    thread bump-allocates inside chunks of TEMP_CHUNK bytes that it takes
//    from a shared counter, and counts its nodes; the pass overflows exactly
//    when the nodes of all threads exceed what the buffer admits. The chunks
//    lie in the Target Buffer and, for the chunks' unfilled ends, in a small
//    block of slack (threads + 4 chunks and the gaps at chunk ends), so room
//    runs out only after the count has passed the limit. After an overflow
//    the threads drop their trees as they go. Chunks given back hold no
//    node, so with them room still runs out only past the limit.
//  - The overflow's position. The one-thread sweep stops at the position
//    whose insertion asks for the first node beyond what the buffer admits,
//    and the key counter counts the positions up to it. Every sweep of the
//    threads notes the nodes that the insertion of each entry of the
//    buckets took (a byte per position, as the one-thread build notes
//    them): a range's trees see their positions in order, so these are the
//    one-thread sweep's. Once a pass is known to overflow, the rest of it is
//    swept for the notes alone, each small slot range's trees dropped at
//    once; then the notes, added up in the order of positions, give the
//    stop (FindStop): counted per block of positions first, then position
//    by position in the block where the sum passes the limit. A range whose
//    store found no room (the trees under way took every chunk: the pass
//    overflows) is swept again after the others, by the building thread
//    alone with every chunk free. Should the range, or one of its small
//    slot ranges, find no room even so, its own nodes before that entry
//    exceed what the buffer admits, so the stop lies before its position,
//    and its notes from there on count as none: the stop found is the
//    one-thread sweep's all the same. Only a range whose sweep fails (a
//    corrupt tree, not possible in a sound index) has the building thread
//    sweep the whole pass alone.
//  - DEFRAGMENTED nodes. Pool_Allocate places a node in the thread's own
//    chunk of the pool and counts its bytes in the thread's scratch; after
//    the move the pool's logical pointer, which the free-RAM figures print
//    and the full pool goes by, takes the sum. The pool is full in this
//    move exactly when the one-thread run's is, and then fails it with the
//    same message: no shared counter is touched per node.
//  - Counts. Each thread tallies the keys it takes out, the repeated ones
//    and the slots it roots; the sums are what the building thread adds.
//  - Roots. An order's roots lie packed in slot order in its hash pool, so
//    a range's place among them is known only once the ranges before it are
//    moved. Each range roots its trees into a list of its own (a stretch of
//    part_roots as long as the range has slots, which it cannot outgrow),
//    setting the order's RootWords of its slots, which no other range
//    shares, with ranks counted from the list's start; after the move a sum
//    over the ranges gives each list's place, and the threads copy the
//    lists there and add the place to their words' ranks.
//
// External trees are swept by the threads like internal ones (the temporary
// trees lie in the Target Buffer either way). The swap file's layout is the
// order of one thread's allocations: the nodes of the ranges one after the
// other from the pool's pointer, in ascending slot order. So before the
// threads move the ranges of a pass into the mapped file, they find the
// bytes each range's move will take (ListMove: a walk that changes
// nothing, building copies of the trees in a store of their own and
// listing the keys to move), and each range's move then inserts the keys
// listed, placing its nodes from the sum of the bytes of the ranges before
// it (Pool_Place): every node lands where one thread puts it, and the node
// reads and writes, counted in each thread's scratch and added up, are one
// thread's. As for internal trees, a thread sweeps its range small slot
// range by small slot range (SweepJob, LIST_TREES) and lists each one's move at
// once, while its temporary trees are in the cache; the records of the
// keys listed are copied, so that the small range's chunks are given back
// as internal trees give them back after their move, and the pass touches
// a few chunks of the Target Buffer, not all of it. Nothing is moved before
// every range is swept, so a pass that does not fit has nothing to undo.
// Where the ranges cannot be placed so, the building thread moves the
// pass alone, range after range as one thread does: when the file is
// reached by positioned reads and writes, whose bytes are the order of the
// writes; when a copy of a tree, a list or the copied records outgrow the
// memory they may have; and when the pool would fill up in the move, which
// must then fail at the node, and leave the file, that one thread's move
// fails at and leaves. A pass listed as it was swept has given its trees
// back by then, and the building thread sweeps it again alone (SweepAlone);
// the trees of a pass swept whole are moved while another thread reads in
// the pages the move will write.
#include "build_state.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "platform.h"
#include "workers.h"

namespace {

enum : uint64_t {
    TEMP_CHUNK = 256 << 10, // bytes of temporary nodes a thread takes at once
    NO_CHUNK = UINT64_MAX,
    MAX_BUILD_THREADS = 64,
    TREE_COPIES = 256 << 10, // the first store of a thread's copies of the trees being moved
    PARTS_PER_THREAD = 16,   // ranges of a pass per thread, for balance
    RANGE_POSITIONS = 16384, // positions of a range at most, on average, so that nearly all are sorted
    MIN_PART_BITS = 9,       // 512 slots: 64 lines, one word of the dirty-line bitmap
    PAGE = 4096,             // the swap file's pages are read in one by one
    FAULT_AHEAD = 16 << 20,  // bytes of the mapped swap file read in ahead of the pool's pointer
    STOP_BLOCKS = 4096,      // blocks of positions whose notes are added up first in the search for a stop
    SMALL_RANGE_POSITIONS = 1024, // positions of a small slot range of a range, about
    SORTED_RANGE_POSITIONS = 1 << 16, // the most positions of a range sorted into small slot ranges
    MIN_RUN = 16, // repeats of a BB of one byte raised at once, the fewest
    SKIPPING_SLOT_LOAD = 2, // positions per slot of a small range, at most, for its slots sighted once to be skipped
    WHOLE_ORDER_RANGES = 1 << 15, // ranges of an order swept whole, at most: 24 bits in ranges of 512 slots
};

} // namespace

namespace {

// A failure of one thread's ranges: the first met in the lowest range, as
// the one-thread build meets it (TV_OK and UINT64_MAX: none).
struct RangeFailure {
    TvStatus status = TV_OK;
    uint64_t part = UINT64_MAX;
};

struct alignas(64) BuildWorker {
    IndexScratch *scratch;
    bool own_scratch;
    TempStore temp;
    // The one-thread store of the copies of the trees whose move's bytes
    // are being found (ListMove), grown while a copy does not fit, and the
    // keys listed for those moves.
    TempStore copies;
    KeyList listed;
    // With the moves listed as the ranges are swept (LIST_TREES): the
    // records of the listed keys, copied in the list's order, so that the
    // temporary trees' chunks can be given back before the move.
    uint8_t *records;
    uint64_t records_capacity;
    MoveTally tally;
    // The failure met in the lowest range.
    RangeFailure failure;
    // The same for the moves of a pass whose ranges are moved as soon as
    // they are swept, before it is known to fit.
    RangeFailure move_failure;
    // A range's positions sorted into small slot ranges, as entries
    // (slot << 32) | position, each with its place among the range's
    // entries of the buckets; the starts of the small ranges; the
    // nodes the insertion of each sorted entry took; each entry of the
    // buckets' rank among the range's entries of its small range, while
    // they are sorted.
    uint64_t *entries;
    uint64_t entries_capacity;
    uint16_t *origin;
    uint64_t origin_capacity;
    uint64_t *starts;
    uint64_t starts_capacity;
    uint8_t *taken;
    uint64_t taken_capacity;
    uint16_t *ranks;
    uint64_t ranks_capacity;
    // The sightings of each slot of the small range being swept, by its
    // low bits (SweepEntriesSkippingSingles): 2^SIGHTED_SLOT_BITS bytes, all
    // zero between small ranges.
    uint8_t *sightings;
};

} // namespace

// The chunks of temporary nodes of a pass: numbers below target_chunks lie
// in the Target Buffer, the rest in the slack block.
struct TempChunks {
    uint8_t *target;
    uint64_t target_chunks;
    uint8_t *slack;
    uint64_t total;
    uint64_t next;  // chunks handed out (atomic)
    uint32_t *used; // bytes filled of each chunk handed out
    // The chunk a store filled before this one in the same range (NO_CHUNK:
    // none), so that a range whose trees are moved can give its chunks back.
    uint64_t *before;
    // Chunks given back, zeroed, to be handed out again before new ones.
    std::mutex given_back_mutex;
    uint64_t *given_back;
    uint64_t given_back_count;
};

struct BuildThreads {
    WorkerTeam *team;
    uint32_t size;
    uint64_t positions; // bytes of the source: no order has more positions
    int bits;           // the slot bits
    BuildWorker *workers;
    TempChunks chunks;
    // The nodes that the insertion of each entry of the buckets took, in
    // the last sweep of its pass (build_threads.cpp's essay).
    uint8_t *taken;
    uint64_t taken_capacity;
    // The ranges a sweep of the threads takes (task t: range tasks[t]);
    // unnoted[t]: range t of the pass has no notes yet.
    uint64_t *tasks;
    uint8_t *unnoted;
    // The sweep under way: the ranges' trees kept for MoveJob, moved at
    // once while the pass may fit, their moves listed at once while it may
    // fit (external trees in the mapped file), or dropped once noted;
    // whether the building thread sweeps alone.
    enum { KEEP_TREES, MOVE_TREES, LIST_TREES, DROP_TREES } trees;
    bool alone;
    // The search for a stop: each worker's sum of the notes per block of
    // 2^block_shift positions, the entries of the pass's buckets, and the
    // notes of the block where the sum passes the limit, by position.
    uint64_t *block_nodes;
    int block_shift;
    PassRange region;
    uint64_t block_first;
    uint8_t *block_taken;
    uint64_t block_taken_capacity;
    // The move of a pass into the swap file: done (atomic), and its status.
    bool moved;
    TvStatus move_status;
    // The lists of roots of the ranges of a pass (range n >> part_shift
    // from entry n & ~(2^part_shift - 1) on, one entry per slot at most),
    // how many each range put there and where they go in the order's pool.
    uint64_t *part_roots;
    uint64_t *part_count;
    uint64_t *part_base;
    // An order swept whole (BuildThreads_SweepOrder): what each range
    // counted (the nodes its notes add up to, the keys its move took out,
    // the pool bytes of its nodes as free_bytes), then what was counted
    // before it (TellPasses). The arrays by range hold ranges_room ranges.
    BucketTally *range_tallies;
    uint64_t ranges_room;
    // The move of a pass into the mapped swap file by the threads, range by
    // range: where the nodes go and how many bytes they take, the keys met
    // in the temporary trees, and the repeated ones, listed by a worker
    // (first, count: in its list); placing while the move uses them.
    struct Place {
        uint64_t at, bytes, keys;
        uint32_t worker;
        uint64_t first, count;
    } *places;
    uint64_t places_capacity;
    bool placing;
    // The bytes of the last pass whose listed ranges were placed.
    uint64_t placed_bytes;

    // The pass under way.
    BuildState *state;
    int order;
    uint32_t L;
    uint64_t first_part; // its first range
    int part_shift;      // slot n lies in range n >> part_shift
    uint64_t admitted;   // nodes the Target Buffer takes in one pass
    uint64_t nodes;      // nodes of the ranges swept so far (atomic)
    bool overflowed;     // atomic: the pass cannot fit, or failed
};

namespace {

uint8_t *ChunkAt(const TempChunks *chunks, uint64_t k)
{
    return k < chunks->target_chunks ? chunks->target + k * TEMP_CHUNK
                                     : chunks->slack + (k - chunks->target_chunks) * TEMP_CHUNK;
}

// The thread's chunk is done with: its filled bytes are noted for the zeroing.
void ReleaseChunk(TempStore *temp)
{
    if (temp->chunk != NO_CHUNK)
        temp->chunks->used[temp->chunk] = (uint32_t)(temp->next - temp->start);
    temp->chunk = NO_CHUNK;
    temp->start = temp->next = temp->high_water = nullptr;
    temp->size = 0;
    temp->full = false;
    temp->nodes = 0;
}

void NoteRangeFailure(RangeFailure *failure, TvStatus status, uint64_t part)
{
    if (failure->status == TV_OK || part < failure->part)
        *failure = RangeFailure{status, part};
}

void NoteFailure(BuildWorker *worker, TvStatus status, uint64_t part)
{
    NoteRangeFailure(&worker->failure, status, part);
}

// The worker whose failure of this kind lies in the lowest range (nullptr:
// none failed), its status in *status; every worker cleared of the kind.
BuildWorker *TakeLowestFailure(BuildThreads *threads, RangeFailure BuildWorker::*kind, TvStatus *status)
{
    BuildWorker *lowest = nullptr;
    RangeFailure first{};
    for (uint32_t w = 0; w < threads->size; w++) {
        BuildWorker *worker = &threads->workers[w];
        const RangeFailure failure = worker->*kind;
        if (failure.status != TV_OK && failure.part < first.part) {
            first = failure;
            lowest = worker;
        }
        worker->*kind = RangeFailure{};
    }
    *status = first.status;
    return lowest;
}

// The failure of the lowest range, if any, with its swap-file detail in
// the building thread's scratch, and the workers cleared of it.
TvStatus TakeFailure(BuildThreads *threads)
{
    TvStatus status;
    const BuildWorker *lowest = TakeLowestFailure(threads, &BuildWorker::failure, &status);
    if (lowest != nullptr)
        threads->state->scratch->failure = lowest->scratch->failure;
    return status;
}

// The store's chunks, filled since its range began, are zeroed while they
// are still in the cache and given back, to be filled again; its count of
// nodes goes on. No temporary root may point into them any more.
void GiveBackChunks(TempStore *temp)
{
    TempChunks *chunks = temp->chunks;
    uint64_t bytes = (uint64_t)(temp->next - temp->start);
    for (uint64_t k = temp->chunk; k != NO_CHUNK; k = chunks->before[k]) {
        memset(ChunkAt(chunks, k), 0, bytes);
        chunks->used[k] = 0;
        bytes = chunks->before[k] != NO_CHUNK ? chunks->used[chunks->before[k]] : 0;
    }
    {
        std::lock_guard<std::mutex> lock(chunks->given_back_mutex);
        for (uint64_t k = temp->chunk; k != NO_CHUNK; k = chunks->before[k])
            chunks->given_back[chunks->given_back_count++] = k;
    }
    temp->chunk = NO_CHUNK;
    temp->start = temp->next = temp->high_water = nullptr;
    temp->size = 0;
    temp->full = false;
}

// A range whose move failed may have left roots in hash pool 15 whose
// lines are no longer marked: its roots and marks are cleared whole.
void ClearRangeRoots(BuildThreads *threads, uint64_t part)
{
    BuildState *const state = threads->state;
    const uint64_t first_slot = part << threads->part_shift, slots = uint64_t{1} << threads->part_shift;
    memset(state->temp_pool + first_slot, 0, slots * sizeof(uint64_t));
    memset(state->dirty_lines + FirstLine(first_slot) / 64, 0, slots / SLOTS_PER_LINE / 64 * sizeof(uint64_t));
}

// Whether the ranges of the pass can be sorted into small slot ranges:
// every entry's slot is kept beside it, and positions fit 32 bits.
bool SortsSmallRanges(const BuildState *state)
{
    return state->buckets.entry_slots != nullptr && state->buckets.narrow != nullptr;
}

// The fewest bits by which a range of 2^part_shift slots is cut into small
// ranges: none wider than 2^SIGHTED_SLOT_BITS slots, which the worker's
// sightings cover.
int SmallRangeBitsFewest(int part_shift) { return part_shift > SIGHTED_SLOT_BITS ? part_shift - SIGHTED_SLOT_BITS : 0; }

// The positions of range `part` (the entries `range` of the buckets)
// sorted into 2^*bits small ranges of slots, each at least a line of 8
// slots and at most 2^SIGHTED_SLOT_BITS, of about SMALL_RANGE_POSITIONS
// positions where they may be, ascending within each: small range i runs
// from worker->starts[i] to worker->starts[i + 1] in worker->entries. The
// range holds no more than SORTED_RANGE_POSITIONS entries, whose slots and
// positions the loops read again from the core's cache. A bucket of
// several passes (pass_shift > 0) holds other ranges' entries too, which
// are left out.
//
// The count of each small range notes every entry's rank among its own,
// so that the entries are then placed at their small range's start plus
// their rank, from counts that no longer change. Placed at a count raised
// entry by entry instead, each entry's store waited on the load of that
// count, which waited on the stores before it: the sort took 3.9 ns an
// entry against 2.9 (ranges of 16,384 entries in 16 small ranges, on one
// core).
void SortSmallRanges(BuildThreads *threads, BuildWorker *worker, uint64_t part, PassRange range, int *bits)
{
    static_assert(SORTED_RANGE_POSITIONS <= uint64_t{1} << 16, "ranks and origins are 16 bits");
    const PassBuckets *const buckets = &threads->state->buckets;
    const uint32_t *const slots = buckets->entry_slots + range.begin;
    const uint32_t *const positions = buckets->narrow + range.begin;
    const uint32_t length = (uint32_t)(range.end - range.begin);
    const int part_shift = threads->part_shift;
    const uint64_t first_slot = part << part_shift;
    const bool shared = buckets->pass_shift > 0;
    const auto own = [&](uint32_t k) { return !shared || (slots[k] >> part_shift) == part; };
    uint64_t count = length;
    if (shared) {
        count = 0;
        for (uint32_t k = 0; k < length; k++)
            count += own(k);
    }
    // No wider than the worker's sightings, nor narrower than a line.
    const int most = part_shift - Index_FloorLog2(SLOTS_PER_LINE), fewest = SmallRangeBitsFewest(part_shift);
    const int wanted = Index_FloorLog2(count / SMALL_RANGE_POSITIONS);
    *bits = wanted > fewest ? (wanted < most ? wanted : most) : fewest;
    const int shift = part_shift - *bits;
    const uint64_t small = uint64_t{1} << *bits;
    uint64_t *const starts = worker->starts;
    uint16_t *const ranks = worker->ranks;
    memset(starts, 0, (small + 1) * sizeof(uint64_t));
    for (uint32_t k = 0; k < length; k++)
        if (own(k))
            ranks[k] = (uint16_t)starts[((slots[k] - first_slot) >> shift) + 1]++;
    for (uint64_t i = 1; i <= small; i++)
        starts[i] += starts[i - 1];
    uint64_t *const entries = worker->entries;
    uint16_t *const origin = worker->origin;
    for (uint32_t k = 0; k < length; k++) {
        if (!own(k))
            continue;
        const uint32_t n = slots[k];
        const uint64_t at = starts[(n - first_slot) >> shift] + ranks[k];
        entries[at] = (uint64_t)n << 32 | positions[k];
        origin[at] = (uint16_t)k;
    }
}

// A range whose move failed: the lowest failure is noted, and its
// temporary roots cleared so that its chunks can be given back.
void NoteMoveFailure(BuildThreads *threads, BuildWorker *worker, uint64_t part, TvStatus moved)
{
    NoteRangeFailure(&worker->move_failure, moved, part);
    ClearRangeRoots(threads, part);
}

// The first of the entries [begin, end) of the buckets whose position is at
// least `position` (they ascend).
uint64_t FirstEntryFrom(const PassBuckets *buckets, uint64_t begin, uint64_t end, uint64_t position)
{
    while (begin < end) {
        const uint64_t middle = begin + (end - begin) / 2;
        if (PassBuckets_At(buckets, middle) < position)
            begin = middle + 1;
        else
            end = middle;
    }
    return begin;
}

// Whether the pass may still fit: the nodes of the ranges swept so far
// (`nodes` with this one) are no more than the buffer admits, and no
// other range found otherwise. If not, the threads are told.
bool MayFit(BuildThreads *threads, uint64_t nodes)
{
    if (nodes <= threads->admitted && !__atomic_load_n(&threads->overflowed, __ATOMIC_RELAXED))
        return true;
    __atomic_store_n(&threads->overflowed, true, __ATOMIC_RELAXED);
    return false;
}

// The store of a worker's copies of trees, twice as large (or made);
// TV_MEMORY_DENIED leaves it empty.
TvStatus GrowCopies(TempStore *copies)
{
    const uint64_t size = copies->size > 0 ? 2 * copies->size : (uint64_t)TREE_COPIES;
    free(copies->start);
    uint8_t *const start = (uint8_t *)Index_Calloc(size);
    *copies = TempStore{start, start != nullptr ? size : 0, start, start, false};
    return start != nullptr ? TV_OK : TV_MEMORY_DENIED;
}

// The bytes of a key's record in a temporary node: its mark, its key and its field.
uint64_t RecordBytes(uint32_t L) { return KeySlotOffset(L, 1) - KeySlotOffset(L, 0); }

// The records of the worker's listed keys from `first` on copied to its
// records, key k's at k record lengths from their start.
TvStatus CopyListedRecords(BuildThreads *threads, BuildWorker *worker, uint64_t first)
{
    const uint64_t record = RecordBytes(threads->L), needed = worker->listed.count * record;
    if (needed > worker->records_capacity) {
        const uint64_t capacity = needed > 2 * worker->records_capacity ? needed : 2 * worker->records_capacity;
        uint8_t *const grown = (uint8_t *)realloc(worker->records, capacity);
        if (grown == nullptr)
            return TV_MEMORY_DENIED;
        worker->records = grown;
        worker->records_capacity = capacity;
    }
    for (uint64_t k = first; k < worker->listed.count; k++)
        memcpy(worker->records + k * record, worker->listed.keys[k].record, record);
    return TV_OK;
}

// After a sweep that lists the moves: every listed key's record is its copy.
void PointAtCopiedRecords(BuildThreads *threads)
{
    const uint64_t record = RecordBytes(threads->L);
    for (uint32_t w = 0; w < threads->size; w++) {
        BuildWorker *const worker = &threads->workers[w];
        for (uint64_t k = 0; k < worker->listed.count; k++)
            worker->listed.keys[k].record = worker->records + k * record;
    }
}

// The keys that the move of the slots [first_slot, end_slot) will insert,
// appended to the worker's list, and the bytes their nodes will take from
// the pool and the keys met added to the place's (bytes UINT64_MAX: the
// memory for the copies or the list was refused, noted as the range's
// failure). A copy that outgrows the worker's store has it grown and the
// slots listed again.
void ListSlots(BuildThreads *threads, BuildWorker *worker, uint64_t part, uint64_t first_slot, uint64_t end_slot,
               BuildThreads::Place *place)
{
    const uint64_t first = worker->listed.count;
    for (;;) {
        worker->listed.count = first;
        uint64_t bytes, keys;
        TvStatus status = worker->copies.size > 0 ? TV_OK : GrowCopies(&worker->copies);
        if (status == TV_OK)
            status = ListMove(threads->state, worker->scratch, &worker->copies, &worker->listed, threads->order,
                              first_slot, end_slot, &bytes, &keys);
        if (status == TV_OK && bytes != UINT64_MAX)
            status = CopyListedRecords(threads, worker, first);
        if (status == TV_OK && bytes != UINT64_MAX) {
            place->bytes += bytes;
            place->keys += keys;
            return;
        }
        if (status == TV_OK)
            status = GrowCopies(&worker->copies);
        if (status != TV_OK) {
            NoteFailure(worker, status, part);
            place->bytes = UINT64_MAX;
            return;
        }
    }
}

// The slots [first_slot, end_slot), swept, listed for their move with
// their records copied: their temporary roots are cleared and the chunks
// of the worker's store given back, zeroed while they are in the cache.
void ListAndGiveBack(BuildThreads *threads, BuildWorker *worker, uint64_t part, uint64_t first_slot,
                     uint64_t end_slot, BuildThreads::Place *place)
{
    ListSlots(threads, worker, part, first_slot, end_slot, place);
    ClearTemporaryRoots(threads->state, first_slot, end_slot);
    GiveBackChunks(&worker->temp);
}

// The end of the entries from r on whose BB is entry r's: positions one
// after the other in a stretch of a single byte (r + 1: none but r). Such
// a BB is of one byte throughout, and the BB one position on equals it
// exactly when the byte after it is that byte.
uint64_t RunEnd(const BuildState *state, uint32_t L, uint64_t r, uint64_t end)
{
    const PassBuckets *const buckets = &state->buckets;
    const uint8_t *const source = state->source;
    const uint64_t q = PassBuckets_At(buckets, r);
    if (r + 1 >= end || PassBuckets_At(buckets, r + 1) != q + 1 || source[q + L] != source[q] ||
        memcmp(source + q, source + q + 1, L - 1) != 0)
        return r + 1;
    const uint8_t byte = source[q];
    uint64_t j = r + 1, p = q + 1; // entry j, at p, repeats entry r's BB
    while (j + 1 < end && PassBuckets_At(buckets, j + 1) == p + 1 && source[p + L] == byte) {
        j++;
        p++;
    }
    return j + 1;
}

// The slot of entry k of the buckets.
uint32_t EntrySlot(const BuildState *state, uint32_t L, uint64_t k)
{
    const PassBuckets *const buckets = &state->buckets;
    if (buckets->entry_slots != nullptr)
        return buckets->entry_slots[k];
    const uint64_t q = PassBuckets_At(buckets, k);
    if (buckets->slot_of != nullptr)
        return buckets->slot_of[q];
    return SlotOfBlock(state->source + q, L, state->source + state->size, state->index->settings->HashInBITS_GLOBAL);
}

// SweepRange over the range of `part`, with each run of MIN_RUN or more
// sightings of one BB of one byte (the zeros between the files of a tar,
// runs of spaces: a range of a pass can hold millions) inserted once and
// then raised at once by the rest of its sightings, each noted as no node.
// Nothing comes between the sightings of a run in its tree, and a key
// sighted again takes no node and changes no tree's shape, so the trees,
// counts and notes are those of the sweep entry by entry. Where a bucket
// holds more than the range, its entries are swept one by one.
TvStatus SweepRangeByRuns(BuildState *state, BuildWorker *worker, uint32_t L, int shift, uint64_t part,
                          PassRange range, uint8_t *taken, uint64_t *stop)
{
    const PassBuckets *const buckets = &state->buckets;
    uint64_t from = range.begin;
    for (uint64_t k = range.begin; k < range.end && !buckets->whole_sweep && buckets->pass_shift == 0;) {
        const uint64_t run_end = RunEnd(state, L, k, range.end);
        const uint64_t repeats = run_end - k - 1;
        if (repeats < MIN_RUN) {
            k = run_end;
            continue;
        }
        TV_FORWARD_IF_ERROR(
            SweepRange(state, worker->scratch, &worker->temp, L, shift, part, PassRange{from, k + 1}, taken, stop));
        if (*stop != UINT64_MAX)
            return TV_OK;
        TV_FORWARD_IF_ERROR(Insert_TemporarySightings(worker->scratch, state->temp_pool[EntrySlot(state, L, k)], L,
                                                      state->source + PassBuckets_At(buckets, k), repeats));
        memset(taken + k + 1, 0, repeats);
        from = k = run_end;
    }
    return SweepRange(state, worker->scratch, &worker->temp, L, shift, part, PassRange{from, range.end}, taken, stop);
}

// A range swept in source order, its notes kept: the range of more
// positions than are sorted (most of them sightings of a few keys, which
// cost little), and every range whose trees are kept for the move. Its
// trees are kept, moved or listed (into place) whole while the pass may
// fit, or dropped.
void SweepWholeRange(BuildThreads *threads, BuildWorker *worker, uint64_t task, BuildThreads::Place *place)
{
    BuildState *state = threads->state;
    const uint64_t part = threads->first_part + task;
    const uint64_t first_slot = part << threads->part_shift, end_slot = (part + 1) << threads->part_shift;
    const PassRange range = PassBuckets_Range(&state->buckets, part);
    const uint64_t before = worker->temp.nodes;
    uint64_t stop;
    const TvStatus status =
        SweepRangeByRuns(state, worker, threads->L, threads->part_shift, part, range, threads->taken, &stop);
    const uint64_t nodes = __atomic_add_fetch(&threads->nodes, worker->temp.nodes - before, __ATOMIC_RELAXED);
    if (status != TV_OK) {
        NoteFailure(worker, status, part);
        __atomic_store_n(&threads->overflowed, true, __ATOMIC_RELAXED);
        return;
    }
    const bool kept = threads->trees == BuildThreads::KEEP_TREES;
    if (stop != UINT64_MAX) {
        // No room: the pass overflows, and the range is swept again alone.
        __atomic_store_n(&threads->overflowed, true, __ATOMIC_RELAXED);
        if (kept)
            return;
        ClearTemporaryRoots(state, first_slot, end_slot);
        GiveBackChunks(&worker->temp);
        if (!threads->alone)
            return;
        // Alone, with every chunk free: the stop lies before `stop`.
        const uint64_t from = FirstEntryFrom(&state->buckets, range.begin, range.end, stop);
        memset(threads->taken + from, 0, range.end - from);
        threads->unnoted[task] = 0;
        return;
    }
    threads->unnoted[task] = 0;
    const bool may_fit = MayFit(threads, nodes);
    if (kept)
        return;
    if (threads->trees == BuildThreads::LIST_TREES && may_fit) {
        ListAndGiveBack(threads, worker, part, first_slot, end_slot, place);
        return;
    }
    if (threads->trees == BuildThreads::MOVE_TREES && may_fit) {
        RootSink sink{state->index->root_words[threads->order], threads->part_roots + first_slot, 0};
        const TvStatus moved =
            MoveRepeatedKeys(state, worker->scratch, &worker->tally, threads->order, first_slot, end_slot, &sink);
        threads->part_count[task] = sink.count;
        if (moved != TV_OK)
            NoteMoveFailure(threads, worker, part, moved);
    } else {
        ClearTemporaryRoots(state, first_slot, end_slot);
    }
    GiveBackChunks(&worker->temp);
}

// The notes of the sorted entries [begin, end) of a range go to the
// buckets' entries; those from `known` on count as none (see the essay).
void KeepNotes(BuildThreads *threads, const BuildWorker *worker, PassRange range, uint64_t begin, uint64_t end,
               uint64_t known)
{
    uint8_t *const taken = threads->taken + range.begin;
    const uint16_t *const origin = worker->origin;
    const uint8_t *const notes = worker->taken;
    const uint64_t noted = known < begin ? begin : known < end ? known : end;
    for (uint64_t j = begin; j < noted; j++)
        taken[origin[j]] = notes[j];
    for (uint64_t j = noted; j < end; j++)
        taken[origin[j]] = 0;
}

// The entries [begin, end) of the worker's sorted entries (count of them),
// a small range of 2^shift slots, swept into the worker's store, *stop as
// SweepEntries. Where the small range holds few positions for its slots,
// as at 16 MiB and 24 bits (one a slot), a third of them are slots sighted
// once, counted and not inserted (*singles, SweepEntriesSkippingSingles);
// where it holds more (4 a slot at 64 MiB), hardly any are, and counting
// every slot's sightings costs more than it saves: every entry is inserted
// then (*singles 0).
TvStatus SweepSmallRange(BuildThreads *threads, BuildWorker *worker, uint64_t count, uint64_t begin, uint64_t end,
                         int shift, uint64_t *stop, uint64_t *singles)
{
    *singles = 0;
    if (end - begin > (uint64_t)SKIPPING_SLOT_LOAD << shift)
        return SweepEntries(threads->state, worker->scratch, &worker->temp, worker->entries, count, threads->L, begin,
                            end, worker->taken, stop);
    const TvStatus status = SweepEntriesSkippingSingles(threads->state, worker->scratch, &worker->temp,
                                                        worker->entries, count, threads->L, begin, end,
                                                        worker->sightings, (uint32_t{1} << shift) - 1, worker->taken,
                                                        stop, singles);
    if (*stop != end)
        *singles = 0;
    return status;
}

// A range swept small slot range by small slot range, its notes kept, each
// small range's trees moved or listed (into place) at once while the pass
// may fit (and the sweep moves or lists), dropped otherwise, while they
// are in the cache, and its chunks given back for the next. Every tree
// meets its positions in ascending
// order, as in the full sweep, so it takes the same shape and nodes; the
// move visits the slots in ascending order. Whether the pass fits is known
// only once every range is swept: the building thread undoes the moves of
// a pass that does not (UndoMoves).
void SweepSmallRanges(BuildThreads *threads, BuildWorker *worker, uint64_t task, PassRange range,
                      BuildThreads::Place *place)
{
    BuildState *state = threads->state;
    const uint64_t part = threads->first_part + task;
    const uint64_t first_slot = part << threads->part_shift;
    int bits;
    SortSmallRanges(threads, worker, part, range, &bits);
    const int shift = threads->part_shift - bits;
    RootSink sink{state->index->root_words[threads->order], threads->part_roots + first_slot, 0};
    TvStatus moved = TV_OK;
    const uint64_t count = worker->starts[uint64_t{1} << bits];
    for (uint64_t i = 0; i < (uint64_t{1} << bits); i++) {
        const uint64_t begin = worker->starts[i], end = worker->starts[i + 1];
        if (begin == end)
            continue;
        const uint64_t small_first = first_slot + (i << shift), small_end = first_slot + ((i + 1) << shift);
        const uint64_t before = worker->temp.nodes;
        uint64_t stop, singles;
        const TvStatus status = SweepSmallRange(threads, worker, count, begin, end, shift, &stop, &singles);
        const uint64_t nodes =
            __atomic_add_fetch(&threads->nodes, worker->temp.nodes - before + singles, __ATOMIC_RELAXED);
        if (status != TV_OK) {
            NoteFailure(worker, status, part);
            __atomic_store_n(&threads->overflowed, true, __ATOMIC_RELAXED);
            return;
        }
        KeepNotes(threads, worker, range, begin, end, stop);
        if (stop != end) {
            // No room: the pass overflows, and the range is swept again
            // alone; alone, with every chunk free, the stop lies before
            // entry `stop`.
            __atomic_store_n(&threads->overflowed, true, __ATOMIC_RELAXED);
            ClearTemporaryRoots(state, small_first, small_end);
            GiveBackChunks(&worker->temp);
            if (!threads->alone)
                return;
            continue;
        }
        // A move that fails clears its slots' roots (MoveRepeatedKeys); a
        // listing that fails leaves the pass to the building thread alone.
        const bool may_fit = MayFit(threads, nodes);
        // The slots sighted once give the move a key each.
        if (may_fit && threads->trees == BuildThreads::LIST_TREES && place->bytes != UINT64_MAX) {
            place->keys += singles;
            ListAndGiveBack(threads, worker, part, small_first, small_end, place);
            continue;
        }
        if (may_fit && threads->trees == BuildThreads::MOVE_TREES && moved == TV_OK) {
            worker->tally.keys += singles;
            moved = MoveRepeatedKeys(state, worker->scratch, &worker->tally, threads->order, small_first, small_end,
                                     &sink);
        } else
            ClearTemporaryRoots(state, small_first, small_end);
        GiveBackChunks(&worker->temp);
    }
    threads->part_count[task] = sink.count;
    if (moved != TV_OK)
        NoteMoveFailure(threads, worker, part, moved);
    threads->unnoted[task] = 0;
}

// Task t of a sweep of the threads: range tasks[t] of the pass, sorted into
// small slot ranges where its trees need not be kept for the move. A sweep
// that keeps them leaves the ranges after an overflow to NoteRanges.
void SweepJob(void *context, uint32_t w, uint64_t t)
{
    BuildThreads *threads = (BuildThreads *)context;
    const uint64_t task = threads->tasks[t];
    if (threads->trees == BuildThreads::KEEP_TREES && __atomic_load_n(&threads->overflowed, __ATOMIC_RELAXED))
        return;
    BuildWorker *worker = &threads->workers[w];
    BuildState *state = threads->state;
    const PassRange range = PassBuckets_Range(&state->buckets, threads->first_part + task);
    BuildThreads::Place *const place = threads->trees == BuildThreads::LIST_TREES ? &threads->places[task] : nullptr;
    if (place != nullptr)
        *place = BuildThreads::Place{0, 0, 0, w, worker->listed.count, 0};
    if (threads->trees == BuildThreads::KEEP_TREES || !SortsSmallRanges(state) ||
        range.end - range.begin > SORTED_RANGE_POSITIONS)
        SweepWholeRange(threads, worker, task, place);
    else
        SweepSmallRanges(threads, worker, task, range, place);
    if (place != nullptr)
        place->count = worker->listed.count - place->first;
}

// The failure of the lowest range among the moves of a sweep that moves,
// if any, and the workers cleared of it.
TvStatus TakeMoveFailure(BuildThreads *threads)
{
    TvStatus status;
    TakeLowestFailure(threads, &BuildWorker::move_failure, &status);
    return status;
}

// The moves of the slots [first_slot, end_slot) (a pass that did not
// fit, or an order swept whole that cannot be told) are undone: their
// DEFRAGMENTED roots cleared, their counts and pool bytes dropped. The
// nodes stay in the threads' chunks of the pool until the pool is rewound.
void UndoMoves(BuildThreads *threads, uint64_t first_slot, uint64_t end_slot)
{
    BuildState *const state = threads->state;
    Roots_Drop(state->index, threads->order, first_slot, end_slot, state->index->root_count[threads->order]);
    for (uint32_t w = 0; w < threads->size; w++) {
        threads->workers[w].tally = MoveTally{};
        threads->workers[w].scratch->pool_bytes = 0;
    }
    TakeMoveFailure(threads);
}

void MoveJob(void *context, uint32_t w, uint64_t task)
{
    BuildThreads *threads = (BuildThreads *)context;
    BuildWorker *worker = &threads->workers[w];
    const uint64_t part = threads->first_part + task;
    const uint64_t first_slot = part << threads->part_shift, end_slot = (part + 1) << threads->part_shift;
    RootSink sink{threads->state->index->root_words[threads->order], threads->part_roots + first_slot, 0};
    TvStatus status;
    if (threads->placing) {
        const BuildThreads::Place &place = threads->places[task];
        Pool_Place(worker->scratch, place.at, place.bytes);
        worker->tally.keys += place.keys;
        status = MoveListedKeys(threads->state, worker->scratch, &worker->tally, threads->order,
                                threads->workers[place.worker].listed.keys + place.first, place.count, first_slot,
                                end_slot, &sink);
        Pool_EndPlace(worker->scratch);
    } else {
        status = MoveRepeatedKeys(threads->state, worker->scratch, &worker->tally, threads->order, first_slot, end_slot,
                                  &sink);
    }
    threads->part_count[task] = sink.count;
    if (status != TV_OK)
        NoteFailure(worker, status, part);
}

// The keys that the move of a range will insert, and the bytes their nodes
// will take from the pool.
void PlaceJob(void *context, uint32_t w, uint64_t task)
{
    BuildThreads *threads = (BuildThreads *)context;
    BuildWorker *worker = &threads->workers[w];
    const uint64_t part = threads->first_part + task;
    BuildThreads::Place *const place = &threads->places[task];
    place->worker = w;
    place->first = worker->listed.count;
    for (place->bytes = UINT64_MAX; place->bytes == UINT64_MAX;) {
        worker->listed.count = place->first;
        TvStatus status = worker->copies.size > 0 ? TV_OK : GrowCopies(&worker->copies);
        if (status == TV_OK)
            status = ListMove(threads->state, worker->scratch, &worker->copies, &worker->listed, threads->order,
                              part << threads->part_shift, (part + 1) << threads->part_shift, &place->bytes,
                              &place->keys);
        if (status == TV_OK && place->bytes == UINT64_MAX)
            status = GrowCopies(&worker->copies);
        if (status != TV_OK) {
            NoteFailure(worker, status, part);
            return;
        }
    }
    place->count = worker->listed.count - place->first;
}

// While the ranges of a pass are swept and listed, nothing touches the
// swap file: the pages its move will write first, from the pool's pointer
// to FAULT_AHEAD bytes beyond or as many as the last pass placed, whichever
// is more (never past the pool's end), are made present and writable then,
// on one thread, no byte changed. When the threads wrote them first, their
// faults queued on the file's page cache, which takes one page at a time.
void MakePagesAhead(BuildThreads *threads)
{
    const Index *const index = threads->state->index;
    const uint64_t end = index->pool_base + index->pool_size, pointer = index->pool_pointer;
    const uint64_t ahead = threads->placed_bytes > FAULT_AHEAD ? threads->placed_bytes : FAULT_AHEAD;
    Platform_MakePresentForWriting(index->swap_map + pointer, (end - pointer > ahead ? pointer + ahead : end) - pointer);
}

// Task 0 makes the pages ahead (MakePagesAhead), task t + 1 is task t of
// the sweep (SweepJob).
void SweepWithPagesJob(void *context, uint32_t w, uint64_t task)
{
    if (task == 0)
        MakePagesAhead((BuildThreads *)context);
    else
        SweepJob(context, w, task - 1);
}

// A range's roots go to their place among the order's, and its words' ranks count from there.
void PlaceRootsJob(void *context, uint32_t w, uint64_t task)
{
    (void)w;
    BuildThreads *threads = (BuildThreads *)context;
    Index *const index = threads->state->index;
    const uint64_t first_slot = (threads->first_part + task) << threads->part_shift;
    const uint64_t base = threads->part_base[task];
    RootWord *const words = index->root_words[threads->order];
    for (uint64_t word = first_slot / 64; word < (first_slot >> 6) + (uint64_t{1} << (threads->part_shift - 6)); word++)
        if (words[word].occupied != 0)
            words[word].rank += base;
    memcpy(HashPool(index, threads->order) + base, threads->part_roots + first_slot,
           threads->part_count[task] * sizeof(uint64_t));
}

// After the move of a pass by the ranges: every range's roots to its place.
void PlaceRoots(BuildThreads *threads, uint64_t part_count)
{
    Index *const index = threads->state->index;
    uint64_t *const count = &index->root_count[threads->order];
    for (uint64_t task = 0; task < part_count; task++) {
        threads->part_base[task] = *count;
        *count += threads->part_count[task];
    }
    WorkerTeam_Run(threads->team, part_count, PlaceRootsJob, threads);
}

// Task 0: the building thread's move of the whole pass into the swap file.
// Task 1, while the file is mapped: the pages from the pool's pointer to
// FAULT_AHEAD bytes beyond are read, so that their page-cache pages are
// made while the move writes behind them. Reading changes no byte of the
// file, and nothing past the pool's end is touched.
// The page faults of a shared file mapping were most of a one-thread
// move's time.
void ExternalMoveJob(void *context, uint32_t w, uint64_t task)
{
    (void)w;
    BuildThreads *threads = (BuildThreads *)context;
    BuildState *state = threads->state;
    Index *const index = state->index;
    const int chunk = index->HashChunkSizeInBITS_GLOBAL;
    const uint64_t pass = threads->first_part >> (chunk - threads->part_shift);
    if (task == 0) {
        threads->move_status = MovePass(state, threads->order, pass << chunk, (pass + 1) << chunk);
        __atomic_store_n(&threads->moved, true, __ATOMIC_RELEASE);
        return;
    }
    if (index->store != STORE_MAPPED)
        return;
    const uint64_t end = index->pool_base + index->pool_size;
    uint64_t at = __atomic_load_n(&index->pool_pointer, __ATOMIC_RELAXED) / PAGE * PAGE;
    while (!__atomic_load_n(&threads->moved, __ATOMIC_ACQUIRE)) {
        const uint64_t pointer = __atomic_load_n(&index->pool_pointer, __ATOMIC_RELAXED);
        const uint64_t ahead = end - pointer > FAULT_AHEAD ? pointer + FAULT_AHEAD : end;
        if (at >= ahead) {
            std::this_thread::yield();
            continue;
        }
        (void)*(volatile const uint8_t *)(index->swap_map + at);
        at += PAGE;
    }
}

// Zeroes the filled bytes of a share of the chunks handed out.
void ZeroJob(void *context, uint32_t w, uint64_t task)
{
    (void)w;
    BuildThreads *threads = (BuildThreads *)context;
    TempChunks *chunks = &threads->chunks;
    const uint64_t handed = chunks->next < chunks->total ? chunks->next : chunks->total;
    const uint64_t tasks = (uint64_t)threads->size * 4;
    for (uint64_t k = handed * task / tasks; k < handed * (task + 1) / tasks; k++) {
        memset(ChunkAt(chunks, k), 0, chunks->used[k]);
        chunks->used[k] = 0;
    }
}

// Every chunk of the pass reads zero again and none is handed out.
void ZeroChunks(BuildThreads *threads)
{
    for (uint32_t w = 0; w < threads->size; w++)
        ReleaseChunk(&threads->workers[w].temp);
    WorkerTeam_Run(threads->team, (uint64_t)threads->size * 4, ZeroJob, threads);
    threads->chunks.next = 0;
    threads->chunks.given_back_count = 0;
}

// Every range's nodes placed in the mapped swap file, their bytes found:
// the ranges' bytes one after the other from the pool's pointer, as one
// thread allocates them. False where the pool would fill up in the move.
bool PlaceListedRanges(BuildThreads *threads, uint64_t part_count)
{
    const Index *const index = threads->state->index;
    uint64_t at = index->pool_pointer;
    for (uint64_t task = 0; task < part_count; task++) {
        threads->places[task].at = at;
        at += threads->places[task].bytes;
    }
    // Each node fits while the used bytes after it stay below the pool's size.
    return at - index->pool_base < index->pool_size;
}

// Finds the place of every range's nodes in the mapped swap file: the
// ranges' bytes one after the other from the pool's pointer, as one thread
// allocates them. False where the threads cannot move the pass so: the
// file is not mapped, a range's bytes could not be found, or the pool
// would fill up in the move.
bool PlaceRanges(BuildThreads *threads, uint64_t part_count)
{
    Index *const index = threads->state->index;
    if (index->store != STORE_MAPPED || Index_Reserve(&threads->places, &threads->places_capacity, part_count) != TV_OK)
        return false;
    for (uint32_t w = 0; w < threads->size; w++)
        threads->workers[w].listed.count = 0;
    WorkerTeam_Run(threads->team, part_count, PlaceJob, threads);
    if (TakeFailure(threads) != TV_OK)
        return false;
    return PlaceListedRanges(threads, part_count);
}

// The node reads and writes of the other threads' scratches, added to the
// building thread's, which the report prints.
void GatherSwapCounts(BuildThreads *threads)
{
    IndexScratch *const scratch = threads->state->scratch;
    for (uint32_t w = 1; w < threads->size; w++) {
        IndexScratch *const other = threads->workers[w].scratch;
        scratch->Node_FreadCount += other->Node_FreadCount;
        scratch->Node_FwriteCount += other->Node_FwriteCount;
        other->Node_FreadCount = other->Node_FwriteCount = 0;
    }
}

// The move is done: the pool's pointer takes every thread's bytes, and a
// pool that filled up fails the move, whatever else the threads met.
TvStatus SettledPool(BuildThreads *threads, TvStatus moved)
{
    Index *const index = threads->state->index;
    for (uint32_t w = 0; w < threads->size; w++)
        Pool_SettleThreadBytes(index, threads->workers[w].scratch);
    TV_FORWARD_IF_ERROR(Pool_CheckSettled(index));
    return moved;
}

// The sum of the threads' move counts, theirs cleared.
MoveTally TakeThreadTallies(BuildThreads *threads)
{
    MoveTally sum{};
    for (uint32_t w = 0; w < threads->size; w++) {
        MoveTally *tally = &threads->workers[w].tally;
        sum.keys += tally->keys;
        sum.repeated += tally->repeated;
        sum.rooted += tally->rooted;
        *tally = MoveTally{};
    }
    return sum;
}

// The threads' move counts go to the state's.
void AddThreadTallies(BuildState *state, BuildThreads *threads)
{
    AddMoveTally(state, threads->L, TakeThreadTallies(threads));
}

// Every range of the pass was swept and moved (SweepJob) and its nodes
// fit: the pass counts as the one-thread sweep and move count it.
TvStatus SettledMovedPass(BuildState *state, BuildThreads *threads, uint64_t part_count, bool *fitted)
{
    *fitted = true;
    state->keys += Index_PositionCount(state->size, threads->L);
    PlaceRoots(threads, part_count);
    AddThreadTallies(state, threads);
    ZeroChunks(threads);
    return SettledPool(threads, TakeMoveFailure(threads));
}

// Sweeps the ranges of the pass that have no notes yet for their notes
// alone, their trees dropped: the team first, then the building thread
// alone for the ranges whose store found no room, with every chunk free.
// TV_OK, or the failure of the lowest range.
TvStatus NoteRanges(BuildThreads *threads, uint64_t part_count)
{
    threads->trees = BuildThreads::DROP_TREES;
    for (int round = 0; round < 2; round++) {
        uint64_t count = 0;
        for (uint64_t task = 0; task < part_count; task++)
            if (threads->unnoted[task] != 0)
                threads->tasks[count++] = task;
        ZeroChunks(threads);
        if (count == 0)
            break;
        threads->alone = round == 1;
        if (!threads->alone)
            WorkerTeam_Run(threads->team, count, SweepJob, threads);
        // A store that found no room has lost its chunks until they are zeroed.
        for (uint64_t t = 0; threads->alone && t < count; t++) {
            ZeroChunks(threads);
            SweepJob(threads, 0, t);
        }
        threads->alone = false;
        TV_FORWARD_IF_ERROR(TakeFailure(threads));
    }
    return TV_OK;
}

// The entries of the pass's buckets that task `task` of a run of
// size x 4 tasks takes.
PassRange ShareOfRegion(const BuildThreads *threads, uint64_t task)
{
    const PassRange region = threads->region;
    const uint64_t length = region.end - region.begin, tasks = (uint64_t)threads->size * 4;
    return PassRange{region.begin + length * task / tasks, region.begin + length * (task + 1) / tasks};
}

// A share of the pass's notes added up per block of positions, into the worker's sums.
void CountBlocksJob(void *context, uint32_t w, uint64_t task)
{
    BuildThreads *threads = (BuildThreads *)context;
    const PassBuckets *const buckets = &threads->state->buckets;
    uint64_t *const sums = threads->block_nodes + (uint64_t)w * STOP_BLOCKS;
    const PassRange share = ShareOfRegion(threads, task);
    for (uint64_t k = share.begin; k < share.end; k++)
        sums[PassBuckets_At(buckets, k) >> threads->block_shift] += threads->taken[k];
}

// The notes of a share of the pass's entries that lie in the block from
// position block_first on, put by position.
void GatherBlockJob(void *context, uint32_t w, uint64_t task)
{
    (void)w;
    BuildThreads *threads = (BuildThreads *)context;
    const PassBuckets *const buckets = &threads->state->buckets;
    const PassRange share = ShareOfRegion(threads, task);
    for (uint64_t k = share.begin; k < share.end; k++) {
        const uint64_t at = PassBuckets_At(buckets, k) - threads->block_first;
        if (at >> threads->block_shift == 0)
            threads->block_taken[at] = threads->taken[k];
    }
}

// The position at which the one-thread sweep of the pass finds the Target
// Buffer full, from the notes of its entries: the first position at which
// they, added up in the order of positions, exceed what the buffer admits
// (UINT64_MAX: they never do). The sums per block of positions find the
// block; the block's notes by position find the position.
TvStatus FindStop(BuildThreads *threads, uint64_t *stop)
{
    const uint64_t blocks = (uint64_t)threads->size * STOP_BLOCKS;
    if (threads->block_nodes == nullptr) {
        threads->block_nodes = (uint64_t *)Index_Calloc(blocks * sizeof(uint64_t));
        if (threads->block_nodes == nullptr)
            return TV_MEMORY_DENIED;
    } else {
        memset(threads->block_nodes, 0, blocks * sizeof(uint64_t));
    }
    // Blocks of a power of two of positions: each entry's block is a shift
    // of its position, not a division, which took most of the sums' time.
    const uint64_t count = threads->state->buckets.count;
    threads->block_shift = 0;
    while (count > 0 && (count - 1) >> threads->block_shift >= STOP_BLOCKS)
        threads->block_shift++;
    const uint64_t tasks = (uint64_t)threads->size * 4;
    WorkerTeam_Run(threads->team, tasks, CountBlocksJob, threads);
    uint64_t nodes = 0, block = 0;
    for (; block < STOP_BLOCKS; block++) {
        uint64_t sum = 0;
        for (uint32_t w = 0; w < threads->size; w++)
            sum += threads->block_nodes[(uint64_t)w * STOP_BLOCKS + block];
        if (nodes + sum > threads->admitted)
            break;
        nodes += sum;
    }
    *stop = UINT64_MAX;
    if (block == STOP_BLOCKS)
        return TV_OK;
    const uint64_t width = uint64_t{1} << threads->block_shift;
    TV_FORWARD_IF_ERROR(Index_Reserve(&threads->block_taken, &threads->block_taken_capacity, width));
    memset(threads->block_taken, 0, width);
    threads->block_first = block << threads->block_shift;
    WorkerTeam_Run(threads->team, tasks, GatherBlockJob, threads);
    uint64_t at = 0;
    while (nodes <= threads->admitted)
        nodes += threads->block_taken[at++];
    *stop = threads->block_first + at - 1;
    return TV_OK;
}

// The pass did not fit, or failed: the building thread sweeps it alone from
// a clean Target Buffer, which stops where the one-thread run stops.
TvStatus SweepAlone(BuildState *state, BuildThreads *threads, int order, uint64_t pass, bool *fitted)
{
    Index *const index = state->index;
    const int chunk = index->HashChunkSizeInBITS_GLOBAL;
    ZeroChunks(threads);
    ClearTemporaryRoots(state, pass << chunk, (pass + 1) << chunk);
    TV_FORWARD_IF_ERROR(PassBuckets_Sort(&state->buckets, threads->team, state->source, state->size, threads->L,
                                         index->settings->HashInBITS_GLOBAL, chunk));
    Temp_Reset(&state->temp);
    TV_FORWARD_IF_ERROR(SweepPass(state, threads->L, pass, fitted));
    // A failure other than a full buffer that the building thread does not
    // meet: not possible in a sound index, but the pass is then done alone.
    if (*fitted)
        TV_FORWARD_IF_ERROR(MovePass(state, order, pass << chunk, (pass + 1) << chunk));
    // The buckets serve the next passes, and a restart, as they were sorted.
    const int parts = BuildThreads_PartBits(threads, chunk);
    return PassBuckets_Sort(&state->buckets, threads->team, state->source, state->size, threads->L,
                            index->settings->HashInBITS_GLOBAL, chunk - parts);
}

// The sweep of the ranges [first_part, first_part + part_count) of
// `order`, of 2^part_shift slots each, made ready: the pass's figures set,
// the notes of other ranges' entries in its buckets cleared, its tasks
// listed.
void StartSweep(BuildState *state, int order, uint64_t first_part, int part_shift, uint64_t part_count)
{
    BuildThreads *const threads = state->threads;
    const uint32_t L = (uint32_t)MatchLens[order];
    const PassBuckets *const buckets = &state->buckets;
    threads->state = state;
    threads->order = order;
    threads->L = L;
    threads->first_part = first_part;
    threads->part_shift = part_shift;
    threads->admitted = (state->temp.size - 1) / NodeSize(L);
    threads->nodes = 0;
    threads->overflowed = false;
    // A pass swept by the building thread alone left its nodes behind.
    Temp_Reset(&state->temp);
    threads->region = PassRange{PassBuckets_Range(buckets, first_part).begin,
                                PassBuckets_Range(buckets, first_part + part_count - 1).end};
    // Buckets of several passes, or ranges sharing a bucket: the entries of
    // others among the pass's count as no nodes.
    if (buckets->whole_sweep || buckets->pass_shift > 0)
        memset(threads->taken + threads->region.begin, 0, threads->region.end - threads->region.begin);
    // The ranges too large to sort into small slot ranges, the longest
    // tasks by far, are taken first, and the others fill the time beside them.
    uint64_t taken_first = 0;
    for (uint64_t task = 0; task < part_count; task++) {
        const PassRange range = PassBuckets_Range(buckets, first_part + task);
        if (range.end - range.begin > SORTED_RANGE_POSITIONS)
            threads->tasks[taken_first++] = task;
        threads->unnoted[task] = 1;
    }
    for (uint64_t task = 0, next = taken_first; task < part_count; task++) {
        const PassRange range = PassBuckets_Range(buckets, first_part + task);
        if (range.end - range.begin <= SORTED_RANGE_POSITIONS)
            threads->tasks[next++] = task;
    }
}

// Task t of an order swept whole: SweepJob, and what range tasks[t]
// counted kept in its tally.
void SweepOrderJob(void *context, uint32_t w, uint64_t t)
{
    BuildThreads *const threads = (BuildThreads *)context;
    BuildWorker *const worker = &threads->workers[w];
    const uint64_t keys = worker->tally.keys, bytes = worker->scratch->pool_bytes;
    SweepJob(context, w, t);
    const uint64_t task = threads->tasks[t];
    const PassRange range = PassBuckets_Range(&threads->state->buckets, task);
    uint64_t nodes = 0;
    for (uint64_t k = range.begin; k < range.end; k++)
        nodes += threads->taken[k];
    threads->range_tallies[task] =
        BucketTally{nodes, worker->tally.keys - keys, 0, 0, worker->scratch->pool_bytes - bytes};
}

// The ranges' tallies of an order swept whole turned into what was counted
// before each range, with the pool's free space as it began (`free`
// bytes); the first range after whose move the pool is full (ranges: none).
uint64_t AddUpRangeTallies(BucketTally *tallies, uint64_t ranges, uint64_t free)
{
    uint64_t nodes = 0, keys = 0, bytes = 0, failed = ranges;
    for (uint64_t r = 0; r < ranges; r++) {
        const BucketTally own = tallies[r];
        tallies[r] = BucketTally{nodes, keys, 0, 0, free - bytes};
        nodes += own.nodes;
        keys += own.keys;
        bytes += own.free_bytes;
        // As SettledPool finds it after the move of the pass that ends here.
        if (failed == ranges && bytes >= free)
            failed = r;
    }
    tallies[ranges] = BucketTally{nodes, keys, 0, 0, free - bytes};
    return failed;
}

} // namespace

bool BuildThreads_SweepsWhole(const BuildState *state, uint32_t L, int part_shift)
{
    const BuildThreads *const threads = state->threads;
    const PassBuckets *const buckets = &state->buckets;
    return threads != nullptr && state->index->pool_slack != 0 && SortsSmallRanges(state) && state->size >= L &&
           !buckets->whole_sweep && buckets->pass_shift == 0 &&
           uint64_t{1} << (threads->bits - part_shift) <= threads->ranges_room;
}

TvStatus BuildThreads_SweepOrder(BuildState *state, int order, int part_shift, bool *swept,
                                 const BucketTally **tallies, uint64_t *failed)
{
    BuildThreads *const threads = state->threads;
    Index *const index = state->index;
    const uint64_t ranges = uint64_t{1} << (threads->bits - part_shift);
    const uint64_t pool_mark = index->pool_pointer, chunk_mark = index->pool_chunk_next;
    StartSweep(state, order, 0, part_shift, ranges);
    const uint64_t admitted = threads->admitted;
    // Every range is moved: which passes fit is told afterwards.
    threads->admitted = UINT64_MAX;
    threads->trees = BuildThreads::MOVE_TREES;
    WorkerTeam_Run(threads->team, ranges, SweepOrderJob, threads);
    threads->admitted = admitted;
    const TvStatus swept_status = TakeFailure(threads);
    const TvStatus moved_status = TakeMoveFailure(threads);
    *swept = swept_status == TV_OK && moved_status == TV_OK && !threads->overflowed;
    for (uint64_t r = 0; r < ranges && *swept; r++)
        *swept = threads->range_tallies[r].nodes <= admitted;
    if (!*swept) {
        // A store or the pool's room ran out, a sweep failed, or a range
        // alone overflows the buffer: the order is given back as it began,
        // to be built pass by pass.
        UndoMoves(threads, 0, state->slot_count);
        ZeroChunks(threads);
        ClearTemporaryRoots(state, 0, state->slot_count);
        Pool_RewindChunks(index, pool_mark, chunk_mark);
        BuildThreads_StartOrder(threads);
        return TV_OK;
    }
    PlaceRoots(threads, ranges);
    // The keys taken out are counted as the passes are told.
    MoveTally sum = TakeThreadTallies(threads);
    sum.keys = 0;
    AddMoveTally(state, threads->L, sum);
    ZeroChunks(threads);
    *failed = AddUpRangeTallies(threads->range_tallies, ranges, Pool_FreeBytes(index));
    for (uint32_t w = 0; w < threads->size; w++)
        Pool_SettleThreadBytes(index, threads->workers[w].scratch);
    *tallies = threads->range_tallies;
    return TV_OK;
}

TvStatus BuildThreads_FindStop(BuildThreads *threads, uint64_t first_range, uint64_t end_range, uint64_t *stop)
{
    const PassBuckets *const buckets = &threads->state->buckets;
    threads->region =
        PassRange{PassBuckets_Range(buckets, first_range).begin, PassBuckets_Range(buckets, end_range - 1).end};
    // The pass's notes add up to more than the buffer admits (TellPasses):
    // the stop is found.
    return FindStop(threads, stop);
}

bool TempChunks_Take(TempStore *temp)
{
    TempChunks *chunks = temp->chunks;
    const uint64_t before = temp->chunk;
    if (before != NO_CHUNK)
        chunks->used[before] = (uint32_t)(temp->next - temp->start);
    uint64_t k = NO_CHUNK;
    {
        std::lock_guard<std::mutex> lock(chunks->given_back_mutex);
        if (chunks->given_back_count > 0)
            k = chunks->given_back[--chunks->given_back_count];
    }
    if (k == NO_CHUNK)
        k = __atomic_fetch_add(&chunks->next, 1, __ATOMIC_RELAXED);
    if (k >= chunks->total) {
        temp->chunk = NO_CHUNK;
        temp->start = temp->next = temp->high_water = nullptr;
        temp->size = 0;
        return false;
    }
    chunks->before[k] = before;
    temp->chunk = k;
    temp->start = temp->next = temp->high_water = ChunkAt(chunks, k);
    temp->size = TEMP_CHUNK;
    return true;
}

TvStatus BuildThreads_Create(BuildState *state, uint32_t threads, BuildThreads **created)
{
    *created = nullptr;
    BuildThreads *team = new (std::nothrow) BuildThreads{};
    if (team == nullptr)
        return TV_MEMORY_DENIED;
    *created = team;
    team->team = WorkerTeam_Create(threads < MAX_BUILD_THREADS ? threads : (uint32_t)MAX_BUILD_THREADS);
    if (team->team == nullptr)
        return TV_MEMORY_DENIED;
    team->size = WorkerTeam_Size(team->team);
    team->workers = new (std::nothrow) BuildWorker[team->size]{};
    if (team->workers == nullptr)
        return TV_MEMORY_DENIED;
    TempChunks *chunks = &team->chunks;
    chunks->target = state->temp.start;
    chunks->target_chunks = state->temp.size / TEMP_CHUNK;
    const uint64_t slack_chunks = team->size + 4 + chunks->target_chunks * MAX_NODE_SIZE / TEMP_CHUNK;
    chunks->total = chunks->target_chunks + slack_chunks;
    chunks->slack = (uint8_t *)Index_Calloc(slack_chunks * TEMP_CHUNK);
    // Plain calloc, not huge pages: each range writes only the start of its
    // stretch, and huge pages would make every stretch of the array present.
    team->part_roots = (uint64_t *)calloc(uint64_t{1} << state->index->settings->HashInBITS_GLOBAL, sizeof(uint64_t));
    team->positions = state->size;
    team->bits = state->index->settings->HashInBITS_GLOBAL;
    // The ranges of a pass, at most; or of an order swept whole, of which
    // there are 2^(bits - 9) at most (WHOLE_ORDER_RANGES bounds them).
    const uint64_t most_parts = 2 * (uint64_t)team->size * PARTS_PER_THREAD + 2 * (state->size / RANGE_POSITIONS) + 2;
    const int whole_bits = team->bits > (int)MIN_PART_BITS ? team->bits - (int)MIN_PART_BITS : 0;
    const uint64_t whole_ranges = std::min(uint64_t{1} << whole_bits, (uint64_t)WHOLE_ORDER_RANGES);
    team->ranges_room = std::max(most_parts, whole_ranges);
    team->part_count = (uint64_t *)Index_Calloc(team->ranges_room * sizeof(uint64_t));
    team->part_base = (uint64_t *)Index_Calloc(team->ranges_room * sizeof(uint64_t));
    team->tasks = (uint64_t *)Index_Calloc(team->ranges_room * sizeof(uint64_t));
    team->unnoted = (uint8_t *)Index_Calloc(team->ranges_room);
    team->range_tallies = (BucketTally *)Index_Calloc((team->ranges_room + 1) * sizeof(BucketTally));
    if (team->part_roots == nullptr || team->part_count == nullptr || team->part_base == nullptr ||
        team->tasks == nullptr || team->unnoted == nullptr || team->range_tallies == nullptr)
        return TV_MEMORY_DENIED;
    TV_FORWARD_IF_ERROR(Index_Reserve(&team->taken, &team->taken_capacity, state->size));
    chunks->used = (uint32_t *)Index_Calloc(chunks->total * sizeof(uint32_t));
    chunks->before = (uint64_t *)Index_Calloc(chunks->total * sizeof(uint64_t));
    chunks->given_back = (uint64_t *)Index_Calloc(chunks->total * sizeof(uint64_t));
    if (chunks->slack == nullptr || chunks->used == nullptr || chunks->before == nullptr ||
        chunks->given_back == nullptr)
        return TV_MEMORY_DENIED;
    // The most small ranges of a range: SortSmallRanges cuts it so.
    const int wanted = Index_FloorLog2(SORTED_RANGE_POSITIONS / SMALL_RANGE_POSITIONS);
    const int fewest = SmallRangeBitsFewest(team->bits);
    const uint64_t small_ranges = uint64_t{1} << (wanted > fewest ? wanted : fewest);
    for (uint32_t w = 0; w < team->size; w++) {
        BuildWorker *worker = &team->workers[w];
        worker->own_scratch = w > 0;
        if (w == 0)
            worker->scratch = state->scratch;
        else
            TV_FORWARD_IF_ERROR(IndexScratch_Create(&worker->scratch));
        worker->temp.chunks = chunks;
        worker->temp.chunk = NO_CHUNK;
        worker->failure = worker->move_failure = RangeFailure{};
        TV_FORWARD_IF_ERROR(Index_Reserve(&worker->entries, &worker->entries_capacity, SORTED_RANGE_POSITIONS));
        TV_FORWARD_IF_ERROR(Index_Reserve(&worker->origin, &worker->origin_capacity, SORTED_RANGE_POSITIONS));
        TV_FORWARD_IF_ERROR(Index_Reserve(&worker->taken, &worker->taken_capacity, SORTED_RANGE_POSITIONS));
        TV_FORWARD_IF_ERROR(Index_Reserve(&worker->starts, &worker->starts_capacity, small_ranges + 1));
        TV_FORWARD_IF_ERROR(Index_Reserve(&worker->ranks, &worker->ranks_capacity, SORTED_RANGE_POSITIONS));
        worker->sightings = (uint8_t *)calloc(uint64_t{1} << SIGHTED_SLOT_BITS, 1);
        if (worker->sightings == nullptr)
            return TV_MEMORY_DENIED;
    }
    return TV_OK;
}

void BuildThreads_Free(BuildThreads *threads)
{
    if (threads == nullptr)
        return;
    WorkerTeam_Destroy(threads->team);
    if (threads->workers != nullptr)
        for (uint32_t w = 0; w < threads->size; w++) {
            if (threads->workers[w].own_scratch)
                IndexScratch_Free(threads->workers[w].scratch);
            free(threads->workers[w].copies.start);
            free(threads->workers[w].listed.keys);
            free(threads->workers[w].records);
            free(threads->workers[w].entries);
            free(threads->workers[w].origin);
            free(threads->workers[w].taken);
            free(threads->workers[w].starts);
            free(threads->workers[w].ranks);
            free(threads->workers[w].sightings);
        }
    delete[] threads->workers;
    free(threads->chunks.slack);
    free(threads->chunks.used);
    free(threads->chunks.before);
    free(threads->chunks.given_back);
    free(threads->taken);
    free(threads->tasks);
    free(threads->unnoted);
    free(threads->block_nodes);
    free(threads->block_taken);
    free(threads->part_roots);
    free(threads->part_count);
    free(threads->part_base);
    free(threads->range_tallies);
    free(threads->places);
    delete threads;
}

uint32_t BuildThreads_Size(const BuildThreads *threads)
{
    return threads->size;
}

WorkerTeam *BuildThreads_Team(const BuildThreads *threads)
{
    return threads != nullptr ? threads->team : nullptr;
}

int BuildThreads_PartBits(const BuildThreads *threads, int chunk)
{
    if (threads == nullptr || threads->size < 2)
        return 0;
    // The positions of a pass, about: the slots take them alike.
    const uint64_t pass_positions = threads->positions >> (threads->bits - chunk);
    int parts = 0;
    while ((((uint64_t)1 << parts) < (uint64_t)threads->size * PARTS_PER_THREAD ||
            (pass_positions >> parts) > RANGE_POSITIONS) &&
           chunk - parts - 1 >= (int)MIN_PART_BITS)
        parts++;
    return parts;
}

void BuildThreads_StartOrder(BuildThreads *threads)
{
    if (threads == nullptr)
        return;
    for (uint32_t w = 0; w < threads->size; w++)
        threads->workers[w].scratch->pool_chunk_at = threads->workers[w].scratch->pool_chunk_end = 0;
}

TvStatus BuildThreads_Pass(BuildState *state, int order, uint64_t pass, int parts, bool *fitted)
{
    BuildThreads *const threads = state->threads;
    const uint32_t L = (uint32_t)MatchLens[order];
    const int chunk = state->index->HashChunkSizeInBITS_GLOBAL;
    const uint64_t part_count = uint64_t{1} << parts;
    StartSweep(state, order, pass << parts, chunk - parts, part_count);

    // Internal trees: each range is moved as soon as it is swept, so fast
    // that a pass that overflows after all costs little more than its notes.
    // External trees in the mapped file: each range's move listed as soon
    // as it is swept; the lists hold when the pass fits.
    const bool moved_at_once = state->index->pool_slack != 0 && SortsSmallRanges(state);
    const bool listed_at_once = !moved_at_once && state->index->store == STORE_MAPPED && SortsSmallRanges(state) &&
                                Index_Reserve(&threads->places, &threads->places_capacity, part_count) == TV_OK;
    threads->trees = moved_at_once    ? BuildThreads::MOVE_TREES
                     : listed_at_once ? BuildThreads::LIST_TREES
                                      : BuildThreads::KEEP_TREES;
    for (uint32_t w = 0; listed_at_once && w < threads->size; w++)
        threads->workers[w].listed.count = 0;
    if (listed_at_once)
        WorkerTeam_Run(threads->team, part_count + 1, SweepWithPagesJob, threads);
    else
        WorkerTeam_Run(threads->team, part_count, SweepJob, threads);
    const TvStatus swept = TakeFailure(threads);
    if (swept != TV_OK || threads->overflowed) {
        if (moved_at_once)
            UndoMoves(threads, pass << chunk, (pass + 1) << chunk);
        if (swept != TV_OK)
            return SweepAlone(state, threads, order, pass, fitted);
        ZeroChunks(threads);
        ClearTemporaryRoots(state, pass << chunk, (pass + 1) << chunk);
        uint64_t stop = UINT64_MAX;
        const TvStatus noted = NoteRanges(threads, part_count);
        if (noted == TV_OK)
            TV_FORWARD_IF_ERROR(FindStop(threads, &stop));
        // A range failed, or the notes say that the pass fits after all
        // (not possible: a pass overflows when its nodes exceed what the
        // buffer admits, and the notes count every node).
        if (stop == UINT64_MAX)
            return SweepAlone(state, threads, order, pass, fitted);
        state->keys += stop + 1;
        *fitted = false;
        return TV_OK;
    }
    if (moved_at_once)
        return SettledMovedPass(state, threads, part_count, fitted);
    if (listed_at_once) {
        // The trees are given back: where the ranges cannot be placed, the
        // building thread sweeps and moves the pass alone.
        if (!PlaceListedRanges(threads, part_count))
            return SweepAlone(state, threads, order, pass, fitted);
        PointAtCopiedRecords(threads);
        threads->placed_bytes = threads->places[part_count - 1].at + threads->places[part_count - 1].bytes -
                                state->index->pool_pointer;
    }
    *fitted = true;
    state->keys += Index_PositionCount(state->size, L);

    if (state->index->pool_slack == 0 && !listed_at_once && !PlaceRanges(threads, part_count)) {
        // External trees whose ranges have no place: one thread moves the
        // whole pass, another reads the swap file in ahead of it.
        threads->moved = false;
        WorkerTeam_Run(threads->team, 2, ExternalMoveJob, threads);
        ZeroChunks(threads);
        return threads->move_status;
    }
    threads->placing = state->index->pool_slack == 0;
    WorkerTeam_Run(threads->team, part_count, MoveJob, threads);
    threads->placing = false;
    GatherSwapCounts(threads);
    PlaceRoots(threads, part_count);
    AddThreadTallies(state, threads);
    ZeroChunks(threads);
    return SettledPool(threads, TakeFailure(threads));
}
