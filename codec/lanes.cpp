// lanes.cpp - the match finder's order lanes: every position's candidates, found ahead of the encoder in blocks, on as many threads as the run has.
//
// The candidate of order k (key length L) at position p is a function of
// the source alone: the latest earlier occurrence c of the same building
// block (BB) with c + L <= p. The record of a BB that occurs twice or more
// holds it once every BB that ends at or before p has been registered, so
// one order, run on its own position after position, yields it for every
// p: register p - L (write p - L into the record of the BB there), then look
// up p (read the record of the BB at p). Which positions the encoder visits
// plays no part, and the 15 orders never touch the same trees. So each
// order is a lane that runs ahead of the encoder in blocks of BLOCK
// positions, writing one word per position into a ring of blocks: the
// distance back to the candidate (0: none) and, in bit 63, whether the BB
// has a record at all, which the 128-byte encoding asks of the 64-byte
// order. The encoder takes its choices from these words and writes the
// stream and every console line itself, so neither depends on how many
// threads ran the lanes, or in what order.
//
// How a registered record is marked. Counts never exceed 999,999,999
// (< 2^30), so bit 63 of the field can never be set in a count.
// Registration stores (s - source) | REGISTERED_BIT; a field without bit 63
// is still a count and never a candidate. An offset instead of an address
// keeps the field independent of where the source buffer happens to lie.
//
// Threads. A lane's blocks run in order, each by whichever thread holds
// the lane's claim; threads take the unclaimed lane that is furthest
// behind among those that may run, a worker the lane it ran last while
// that one is not far ahead (its tables stay in that core's cache). All
// orders at once, a lane runs a block only after the lane of the next
// shorter key length has written its words for it, so that the walks
// those words rule out are never made (ListWalks): one thread runs the
// lanes in that order anyway, and threads that took lanes as they came
// walked 62% more at 16 MiB. The encoder's thread runs lanes too
// whenever the block it needs is not ready, so a single-threaded run is
// the same code without workers. The lanes are a chain (each waits for the
// next shorter one), and the walks of a block take longer wherever the
// text repeats from far back: with threads, a lane that meets such a
// stretch holds up the lanes after it in the chain, and the encoder, only
// once they have run a whole ring ahead of it. So the ring spans a
// sixteenth of the input (RingInMemory): at 128 MiB on 15 threads 16
// blocks took the encoding 7.9 to 8.2 s, 1,024 blocks 6.2 to 6.5 s. One
// thread runs the lanes through the same ring, but each in its turn: a lane
// walks the whole ring before the next one starts (RunLanesInTurn), so that
// its walks find its own trees' RootWords, records and page translations
// still in the caches, where block by block every lane found them pushed
// out by the other 14 (at 64 MiB the encoding took 29 s block by block,
// 20 s in rings of 512 blocks).
//
// Stretches. While the trees fit in memory, every lane runs at most a ring
// ahead of the encoder, all orders at once. Trees in a swap file
// larger than the memory that caches it would then be read back a page at
// a time, at nearly every step of every walk: the 15 orders' trees are
// 15 separate parts of the file, and walking them all at once needs all
// of them in memory. Then (LaneSchedule) the ring holds a long stretch of
// positions, and the orders take turns on it: as many at a time as their
// trees fit into the memory budget together, the next one once the ones
// that do not fit beside it have walked the whole stretch. An order
// starting on a stretch reads its trees into memory of its own, in large
// reads in file order (Pool_TakeOrder), and the orders go rising in one
// stretch and falling in the next, so that those that walked the end of
// one stretch walk the start of the next without reading them again. A
// stretch reads the trees from the disk once per order at most, instead
// of a page per walk. Every registration dirties the page of its record:
// in the shared mapping the kernel wrote the pages back while the turn was
// still registering into them, each page many times over. In memory of
// its own the turn writes to memory alone, and its end writes the trees
// back once, in large writes in file order (Pool_ReturnOrder); the block
// that ends the turn counts as done only then, so that the next order's
// trees take the memory these give up. Both costs are per stretch, so the
// ring is as long as the memory allows (Lanes_ScheduleFor).
// A thread walks the trees with a scratch of its own (scratch nodes,
// descent stack); the index itself is shared and only read, apart from the
// fields of the lane's own order.
//
// Invariants:
//  - lane.done counts the blocks whose words are written. The words of
//    block b live in ring slot b % ring_blocks, and a lane runs block b only
//    while b < consumed + ring_blocks, consumed being the encoder's block:
//    no word is overwritten before the encoder has passed it. All orders
//    at once, also only while b < done + ring_blocks of each running lane
//    that reads its words (ListWalks reads the shorter lane's words of its
//    block and the next): no word is overwritten before those have read
//    it either, even where the encoder asked for a block far ahead and the
//    lanes run the blocks it passed. Without such a jump the encoder's
//    block is never ahead of a lane's, and this holds already.
//  - In stretches, a lane waits only for lanes that come before it in the
//    stretch's direction, the first lane of a direction for none, and a
//    stopped lane counts as done: some lane can always run until the
//    encoder has its block. The encoder's thread runs lanes up to the end
//    of the stretch, not only its own block, since the lanes waited for
//    must finish the whole stretch.
//  - All orders at once, a lane waits only for the lane of the next shorter
//    key length, which has a lower order index, and a stopped lane counts
//    as done: the lane furthest behind, or the one it waits for, or so on
//    down to the lane of 4-byte keys, which waits for none, can run until
//    the ring is full (the lanes that read its words are as far as it or
//    further).
//  - Within a lane the registration of p - L comes before the look-up of p,
//    and registrations rise, so every field holds at each look-up what it
//    would hold in a run of one position at a time.
//  - The trees never change shape while the lanes run: only fields are
//    rewritten, in place in the internal pool and the mapped swap file, and
//    by a positioned write of the field where the swap file is not mapped.
//  - Workers, and a single thread running the lanes in turn, run only the
//    blocks that the encoder is sure to ask for: the blocks up to the one
//    holding position size - LOOKAHEAD_TAIL - LONGEST_ADVANCE, which the
//    encoder cannot step over. A block beyond runs when the encoder asks
//    for it. So the trees' fields, and the swap
//    file, end as the encoder's own thread leaves them: a block it never
//    asks for registers nothing.
//  - A failed walk stops its lane at its block. The encoder reports it when
//    it needs that block, and the failure of the lowest order among those
//    stopped there: the same point whatever the thread count.
//
// Why it is shaped this way:
//  - A walk is a chain of dependent loads (the slot's RootWord, its root,
//    the root node, key bytes) into memory far larger than the caches. Within a lane the walks of a
//    block are independent (they only compare keys), so the slots and roots
//    of the walks ahead are fetched while the current one runs; then, with
//    the node still in the cache, the position registers p - L and reads
//    its own field.
//  - A BB that holds a shorter one occurring only once occurs only once
//    itself and has no record. So before a lane walks a block it reads the
//    words that the lane of the next shorter key length (among the lower
//    order indexes, which one thread runs first) wrote for the same
//    positions, and lists only the positions whose L bytes hold no shorter
//    BB without a record (ListWalks): at 5 MiB of text 42% of all walks,
//    nearly every one that would have found nothing, are never made, nor
//    hashed. Where the shorter lane has not written the words yet (other
//    threads, stretches), the positions are walked: the words are the same.
//  - Where the nodes are in the address space, a BB walked last a few
//    blocks before (found through a table of the latest position walked
//    per slot number, SeenNearby) has its record from that walk, and where
//    that occurrence ends at or before the position, it is the candidate:
//    repeated text mostly repeats close by, and 76% of the walks that find
//    a record at 5 MiB of text need no line of the trees.
//  - The slot numbers of a block's walks are hashed first, in a loop of
//    their own: the hash is a chain of up to 16 multiplications per
//    position, and between the walks each chain held up the fetch of its
//    walk's word, while in a loop of hashes alone the chains of successive
//    positions overlap.
//  - Each lane's block is compiled per key length (WithKeyLength), so that
//    node offsets, the hash's rounds and the key comparison are constants.
//    At the default hash size a slot's tree mostly holds one key or two and
//    nearly every key looked up is its root's first one: that comparison
//    is made in the block's loop (Node_FirstKeyIs), and only the other
//    look-ups call the tree walk (Defrag_Find). Lines of the trees fetched
//    more exactly, or steps of the walks taken ahead of their turn, did not
//    make the walks faster on this machine (bench_lanes).
//  - The look-up of p remembers where the record's field is (node and
//    offset), in a ring of RECALL entries per lane, so the registration of
//    p, L positions later, writes there without a second hash or walk: one
//    walk per position and order.
//  - The mapped swap file is walked as the internal pool is, its nodes at
//    the mapping's address plus their offset. Without the mapping every node
//    read lands in the thread's scratch, so a field's value is read by the
//    walk that follows the registration before it, one position at a time.
//
// Memory, beyond the index: the ring, ring_blocks x 15 x BLOCK words of 4
// bytes, 8 for inputs over 2 GiB (a sixteenth of the input's blocks, from
// 16 to 1,024, on any number of threads: 7.5 to 480 MiB, about 3.75 bytes
// per input byte, twice that over 2 GiB;
// in stretches up to three quarters of the available memory less the trees
// walked at once), the recall rings, 15 x RECALL x 8 bytes (7.5 MiB), the
// tables of the latest walks, 15 x NEARBY_SLOTS x 8 bytes (7.5 MiB), the positions to walk of a
// block with their slot numbers or distances per order, 15 x BLOCK x 16 bytes (1.9 MiB), and one
// index scratch (about 420 KiB) per worker.
#include "lanes.h"

#include "unaligned.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t BLOCK = 8192; // positions per block
// Blocks a lane may run ahead of the encoder while the trees fit in memory,
// with threads (RingInMemory): a RING_SHARE-th of the input's blocks, at
// least SHORT_RING_BLOCKS (also the shortest ring of stretches) and at most
// LONG_RING_BLOCKS.
constexpr uint64_t SHORT_RING_BLOCKS = 16;
constexpr uint64_t LONG_RING_BLOCKS = 1024;
constexpr uint64_t RING_SHARE = 16;
// Positions remembered per lane (Recalled): a power of two >= BLOCK + the
// longest key length. A walk may take its record from a position up to
// RECALL - BLOCK before its block (SeenNearby), so the more, the more walks
// are spared: of the walks that find a record at 5 MiB of text, 71% with 2 x
// BLOCK (and a table of 2^14 slots), 76% with 4 x BLOCK (2^15), 80% with 8 x
// BLOCK (2^16); 2 to 4 x BLOCK and 2^14 to 2^16 slots ran equally fast, 2^13
// slots slower (bench_lanes, the lanes block by block). Of the walks into
// the trees that found a registered record with 4 x BLOCK, 13 to 15% found
// one less than 2^15 positions back and 36 to 40% one 2^15 to 2^18 back, at
// 16, 32, 64 and 128 MiB of text alike: walks a longer ring spares. Each
// lane runs through a ring of blocks in its turn (RunLanesInTurn), so its
// recall ring and table stay in the caches while it walks: one thread's
// encoding took 43.2 and 44.6 s at 128 MiB with 8 x BLOCK and 2^16 slots,
// 46.2 s with 16 x BLOCK and 2^17, 44.9 and 46.6 s with 4 x BLOCK and 2^15.
constexpr uint64_t RECALL = 8 * BLOCK;
// Slots of a lane's table of the latest position walked per slot number
// (SeenNearby), a power of two: one per position of the recall ring.
constexpr uint64_t NEARBY_SLOTS = 1u << 16;
constexpr uint64_t REGISTERED_BIT = 1ull << 63;
constexpr uint64_t RECORD_BIT = 1ull << 63; // in a ring word: the BB has a record
constexpr uint64_t NARROW_WORDS_UP_TO = 1ull << 31; // inputs whose distances all fit 31 bits
// How far ahead of its walk a slot's RootWord, its root and the root node are fetched.
enum { SLOT_AHEAD = 32, ENTRY_AHEAD = 24, ROOT_AHEAD = 16 };
// How far ahead of its turn a walk's entry of lane.seen is fetched (SeenNearby).
enum { SEEN_AHEAD = 16 };
enum { AFFINITY_SLACK = 2 };

// A record found by a look-up: its node and the offset of its field in the
// node (below 2^9: nodes take at most 298 bytes), in one word, so that a
// lane's ring of them takes half the cache lines. Node references are
// addresses below 2^47 or swap-file offsets below 2^55. node 0: the BB has
// no record.
struct Recalled {
    uint64_t bits = 0;

    Recalled() = default;
    Recalled(uint64_t node, uint32_t field) : bits(node << 9 | field) {}
    uint64_t node() const { return bits >> 9; }
    uint32_t field() const { return (uint32_t)(bits & 511); }
};

struct alignas(64) Lane {
    std::atomic<uint64_t> done{0};
    std::atomic<bool> claimed{false};
    // TV_OK, or the failure that stopped the lane at block `done`, with
    // the detail of a swap-file failure.
    std::atomic<int> status{TV_OK};
    TvFailure detail{};
    Recalled *recall = nullptr;
    uint32_t *walks = nullptr;   // the offsets in the block being walked of the positions to walk
    uint32_t *numbers = nullptr; // their slot numbers, where the nodes are walked in place
    uint32_t *nearby = nullptr;  // the walks whose record is a nearby position's: offset, distance back
    uint64_t *seen = nullptr;    // NEARBY_SLOTS: 1 + the latest position walked with each slot number's low bits, 0: none
    bool own_trees = false; // in stretches: the order's trees are in memory of their own (Pool_TakeOrder)
};

} // namespace

struct Lanes {
    const Index *index;
    const uint8_t *source;
    uint64_t size;
    uint64_t blocks;
    uint64_t sure_blocks; // the blocks the encoder is sure to ask for: the workers run no other
    bool in_place; // the nodes are in the address space: the internal pool, the mapped swap file
    IndexScratch *caller_scratch;
    uint8_t *ring; // [slot][order][BLOCK] words of schedule.word_bytes
    LaneSchedule schedule;
    bool in_stretches; // schedule.tree_budget is a budget: the orders walk stretches in turns
    // The lane whose words tell lane k which of its BBs have no record
    // (ListWalks): the longest key length below MatchLens[k] among the
    // lower order indexes, which a single thread runs first; -1 for none.
    int shorter[ORDER_COUNT];
    // In stretches: the lanes walk a stretch one after the other, rising
    // in even stretches, falling in odd ones. first[d][k] is how many of
    // the lanes before lane k in direction d must have walked the stretch
    // before lane k may start on it: those whose trees, with lane k's and
    // the ones between, would exceed the budget.
    int first[2][ORDER_COUNT];
    Lane lane[ORDER_COUNT];
    uint64_t ready = 0; // the encoder's: every block below it is written by every lane
    alignas(64) std::atomic<uint64_t> consumed{0};
    // Bumped at every event a thread may wait for: a block written, the
    // encoder moving on, the stop.
    alignas(64) std::atomic<uint32_t> epoch{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    std::vector<IndexScratch *> scratches; // one per worker
};

namespace {

void Signal(Lanes &lanes)
{
    lanes.epoch.fetch_add(1, std::memory_order_release);
    lanes.epoch.notify_all();
}

// Returns once epoch has moved on from seen: after a short spin (blocks
// take tens of microseconds), then asleep.
void WaitForSignal(Lanes &lanes, uint32_t seen)
{
    for (int spin = 0; spin < 2000; spin++) {
        if (lanes.epoch.load(std::memory_order_acquire) != seen)
            return;
        __builtin_ia32_pause();
    }
    lanes.epoch.wait(seen, std::memory_order_acquire);
}

// The ring words of one block and order. A word is kept in 8 bytes, or in
// 4 where every distance is below 2^31 (the record bit then in bit 31).
struct BlockWords {
    uint8_t *at;
    uint32_t bytes;

    void Put(uint64_t i, uint64_t word) const
    {
        if (bytes == 4)
            ((uint32_t *)at)[i] = (uint32_t)(word | word >> 32);
        else
            ((uint64_t *)at)[i] = word;
    }
    uint64_t Get(uint64_t i) const
    {
        if (bytes == 8)
            return ((const uint64_t *)at)[i];
        const uint32_t word = ((const uint32_t *)at)[i];
        return (word & 0x7fffffffu) | (uint64_t)(word >> 31) << 63;
    }
};

BlockWords Words(Lanes &lanes, uint64_t block, int k)
{
    const uint64_t slot = (block % lanes.schedule.ring_blocks) * ORDER_COUNT + (uint64_t)k;
    return BlockWords{lanes.ring + slot * BLOCK * lanes.schedule.word_bytes, lanes.schedule.word_bytes};
}

// How far the lanes walk the stretch of ring_blocks blocks (counted from
// block 0) that holds block b: to its end, but past the blocks the encoder
// is sure to ask for only up to b itself, which it asked for.
uint64_t StretchEnd(const Lanes &lanes, uint64_t b)
{
    const uint64_t end = (b / lanes.schedule.ring_blocks + 1) * lanes.schedule.ring_blocks;
    const uint64_t sure = lanes.sure_blocks > b + 1 ? lanes.sure_blocks : b + 1;
    return end < sure ? end : sure;
}

// The lane at place i of direction d (0: rising orders, 1: falling).
int LaneAt(int d, int i) { return d == 0 ? i : ORDER_COUNT - 1 - i; }

// Whether lane k may run block b now: the ring has room for it; all
// orders at once, the lanes that read its words have read those of block
// b - ring_blocks (or stopped), and the lane of the next shorter key
// length has written its words for b (or stopped), so that ListWalks leaves out the walks those
// words rule out (without them it walks every position: with 15 threads
// that was 83% of the blocks at 16 MiB); in stretches, the lanes it waits
// for have walked the whole stretch of b (or stopped). Rising and falling
// by turns, the orders that walk the end of a stretch walk the start of
// the next, while their trees are in memory.
bool MayRun(Lanes &lanes, int k, uint64_t b)
{
    if (b >= lanes.blocks || b >= lanes.consumed.load(std::memory_order_acquire) + lanes.schedule.ring_blocks)
        return false;
    if (!lanes.in_stretches) {
        // Block b takes the slot of block b - ring_blocks, which the lanes
        // that read lane k's words may not have read yet after a jump.
        for (int m = k + 1; m < ORDER_COUNT; m++)
            if (lanes.shorter[m] == k &&
                b >= lanes.lane[m].done.load(std::memory_order_acquire) + lanes.schedule.ring_blocks &&
                lanes.lane[m].status.load(std::memory_order_acquire) == TV_OK)
                return false;
        const int j = lanes.shorter[k];
        return j < 0 || lanes.lane[j].done.load(std::memory_order_acquire) > b ||
               lanes.lane[j].status.load(std::memory_order_acquire) != TV_OK;
    }
    const int d = (int)(b / lanes.schedule.ring_blocks % 2);
    const uint64_t end = StretchEnd(lanes, b);
    for (int i = 0; i < lanes.first[d][k]; i++) {
        const Lane &before = lanes.lane[LaneAt(d, i)];
        if (before.done.load(std::memory_order_acquire) < end && before.status.load(std::memory_order_acquire) == TV_OK)
            return false;
    }
    return true;
}

// Whether lane k, having walked the stretch that ends with block b, is
// among the first to walk the next one, in the other direction: its pages
// are wanted again at once. The others' are written back and left to go.
bool StartsTheNextStretch(const Lanes &lanes, int k, uint64_t b)
{
    const int next = (int)((b + 1) / lanes.schedule.ring_blocks % 2);
    return lanes.first[next][k] == 0;
}

// Fills lanes.first from the bytes of each order's trees.
void PlanStretches(Lanes &lanes)
{
    uint64_t bytes[ORDER_COUNT];
    for (int k = 0; k < ORDER_COUNT; k++)
        bytes[k] = Pool_OrderBytes(lanes.index, k);
    for (int d = 0; d < 2; d++) {
        for (int i = 0; i < ORDER_COUNT; i++) {
            // The earliest place j <= i from which lanes j..i fit the budget together (i alone at least).
            int j = i;
            uint64_t sum = bytes[LaneAt(d, i)];
            while (j > 0 && sum + bytes[LaneAt(d, j - 1)] <= lanes.schedule.tree_budget)
                sum += bytes[LaneAt(d, --j)];
            lanes.first[d][LaneAt(d, i)] = j;
        }
    }
}

// The ring word of position p for a record whose field holds value.
uint64_t WordOf(uint64_t p, uint64_t value)
{
    uint64_t word = RECORD_BIT;
    if (value & REGISTERED_BIT)
        word |= p - (value & ~REGISTERED_BIT);
    return word;
}

// The positions of a block to walk, as offsets from its first position, rising.
struct Walks {
    const uint32_t *at;
    uint64_t count;
};

// The positions of block b of order k (key length L, count positions from
// first) to walk, in lane.walks; the others get their words (0) and recall
// entries (none) here. A position is walked if it is followed by L bytes or
// more, unless the words of the shorter lane j (key length S) show that one
// of the S-byte BBs within its L bytes, at p to p + L - S, has no record:
// that BB occurs once in the source, so the L-byte BB that holds it occurs
// once too and has no record either. The shorter lane's words are read
// where it has written them: block b, and for the windows that reach past
// the block's end, block b + 1 (a position whose window the lane has not
// written is walked). Neither slot can have been overwritten, since the
// encoder has not passed block b. About 40% of all walks at 5 MiB of text
// end so before their first fetch: the ones that would have found nothing.
template <typename Length>
Walks ListWalks(Lanes &lanes, int k, uint64_t b, Length L, uint64_t first, uint64_t count, const BlockWords &words)
{
    Lane &lane = lanes.lane[k];
    const uint64_t followed = first + L > lanes.size ? 0 : lanes.size - L - first + 1;
    const uint64_t looked = followed < count ? followed : count;
    for (uint64_t i = looked; i < count; i++) {
        words.Put(i, 0);
        lane.recall[(first + i) % RECALL] = Recalled{};
    }
    const int j = lanes.shorter[k];
    const uint64_t shorter_done = j < 0 ? 0 : lanes.lane[j].done.load(std::memory_order_acquire);
    if (shorter_done <= b) {
        for (uint64_t i = 0; i < looked; i++)
            lane.walks[i] = (uint32_t)i;
        return Walks{lane.walks, looked};
    }
    const uint64_t window = L - (uint64_t)MatchLens[j];
    // The nearest position from i on whose shorter BB has no record, as an
    // offset from first; NONE while there is none within reach.
    const uint64_t NONE = UINT64_MAX;
    uint64_t gap = NONE;
    if (shorter_done > b + 1) {
        const BlockWords next = Words(lanes, b + 1, j);
        const uint64_t next_first = first + BLOCK;
        const uint64_t next_count = lanes.size - next_first < BLOCK ? lanes.size - next_first : BLOCK;
        for (uint64_t i = window < next_count ? window : next_count; i-- > 0;)
            if ((next.Get(i) & RECORD_BIT) == 0)
                gap = count + i;
    }
    const BlockWords shorter = Words(lanes, b, j);
    uint64_t top = looked;
    for (uint64_t i = count; i-- > 0;) {
        if ((shorter.Get(i) & RECORD_BIT) == 0)
            gap = i;
        if (i >= looked)
            continue;
        if (gap - i <= window) {
            words.Put(i, 0);
            lane.recall[(first + i) % RECALL] = Recalled{};
        } else {
            lane.walks[--top] = (uint32_t)i;
        }
    }
    return Walks{lane.walks + top, looked - top};
}

// The walks of a block in the nodes' address space that go into the trees
// (offsets in lane.walks, slot numbers in lane.numbers) and those whose BB
// was walked last at most RECALL - BLOCK positions before the block (pairs
// of offset and distance back in lane.nearby). Such a BB's record is the
// one its latest occurrence c found, which c's recall entry holds by the
// time the walk's turn comes; and where c ends at or before the position,
// the record's field holds c then, so the candidate is c itself. The
// latest position walked with the same slot number's low bits is in
// lane.seen: when its bytes are the BB's, it is the BB's latest
// occurrence, since every occurrence of a BB with a record is walked and
// would have taken the slot. Repeated text repeats close by more often
// than not, and those walks need neither the slot's RootWord, nor its
// root, nor the node. The slot numbers are hashed first, in a loop of
// their own: the hash is a chain of up to 16 multiplications per position,
// and between the walks each chain held up the fetch of its walk's word,
// while in a loop of hashes alone the chains of successive positions
// overlap.
struct SplitWalks {
    uint64_t trees;  // walks into the trees, in lane.walks and lane.numbers
    uint64_t nearby; // pairs in lane.nearby
};
template <typename Length>
SplitWalks SeenNearby(const Lanes &lanes, const Lane &lane, Length L, uint64_t first, Walks walks)
{
    const int32_t bits = lanes.index->settings->HashInBITS_GLOBAL;
    const uint8_t *key = lanes.source + first, *end = lanes.source + lanes.size;
    for (uint64_t i = 0; i < walks.count; i++)
        lane.numbers[i] = L >= 8 ? FNV1A_Tikka_Orrin(key + walks.at[i], L, bits)
                                 : SlotOfBlock(key + walks.at[i], L, end, bits);
    SplitWalks split{0, 0};
    for (uint64_t i = 0; i < walks.count; i++) {
        if (i + SEEN_AHEAD < walks.count)
            __builtin_prefetch(&lane.seen[lane.numbers[i + SEEN_AHEAD] % NEARBY_SLOTS]);
        // Both lists overwrite only entries read already: walks.at lies at or after lane.walks.
        const uint32_t at = walks.at[i], n = lane.numbers[i];
        const uint64_t p = first + at;
        // Positions rise within a lane, so a position seen is one before p.
        uint64_t &seen = lane.seen[n % NEARBY_SLOTS];
        const uint64_t c = seen - 1;
        const bool near = seen != 0 && first + BLOCK - c <= RECALL;
        seen = p + 1;
        if (near && Key_Equal(lanes.source + c, key + at, L)) {
            lane.nearby[2 * split.nearby] = at;
            lane.nearby[2 * split.nearby + 1] = (uint32_t)(p - c);
            split.nearby++;
        } else {
            lane.walks[split.trees] = at;
            lane.numbers[split.trees] = n;
            split.trees++;
        }
    }
    return split;
}

// Registers every position from *s up to p - L in the record its look-up
// found, if any, in place.
template <typename Length>
inline __attribute__((always_inline)) void RegisterUpTo(const Lanes &lanes, IndexScratch *scratch, const Lane &lane,
                                                        Length L, uint64_t p, uint64_t *s)
{
    for (; *s + L <= p; ++*s) {
        const Recalled &r = lane.recall[*s % RECALL];
        if (r.node()) {
            put_unaligned_le64(Pool_NodeAddress(lanes.index, r.node()) + r.field(), *s | REGISTERED_BIT);
            scratch->Node_FwriteCount += lanes.index->store == STORE_MAPPED;
        }
    }
}

// The end of the walk of p whose BB's latest occurrence is d back
// (SeenNearby): its record remembered, the positions up to p - L
// registered, and its word written.
template <typename Length>
inline __attribute__((always_inline)) void FinishNearby(const Lanes &lanes, IndexScratch *scratch, Lane &lane,
                                                        Length L, const BlockWords &words, uint64_t first, uint64_t p,
                                                        uint64_t d, uint64_t *s)
{
    const Recalled r = lane.recall[(p - d) % RECALL];
    lane.recall[p % RECALL] = r;
    RegisterUpTo(lanes, scratch, lane, L, p, s);
    uint64_t word = 0;
    if (r.node())
        word = d >= L ? RECORD_BIT | d : WordOf(p, get_unaligned_le64(Pool_NodeAddress(lanes.index, r.node()) + r.field()));
    words.Put(p - first, word);
}

// Block b of order k where the nodes are in the address space, with the key
// length L fixed when compiled (WithKeyLength): the positions to walk
// listed (ListWalks), those with a record nearby told from the others and
// the others' slot numbers hashed (SeenNearby), then each walk into the
// trees has its RootWord fetched SLOT_AHEAD walks, the entry of its root
// ENTRY_AHEAD and its root node ROOT_AHEAD walks before it runs (the third
// line of a root only matters for long keys; a page of the mapped swap
// file that is not in memory is read ahead, Pool_ReadAhead). A key that is
// its root's first one, as nearly every key looked up is, is found in
// place; others by Defrag_Find. The walks with a record nearby are finished
// in their places between those. A registration in the mapped swap file is
// a counted node write, as it is without the mapping.
template <typename Length> TvStatus RunInPlaceBlockOf(Lanes &lanes, IndexScratch *scratch, int k, uint64_t b, Length L)
{
    Lane &lane = lanes.lane[k];
    const Index *index = lanes.index;
    const bool mapped = index->store == STORE_MAPPED;
    const uint64_t first = b * BLOCK, end = first + BLOCK < lanes.size ? first + BLOCK : lanes.size;
    const BlockWords words = Words(lanes, b, k);
    const SplitWalks split = SeenNearby(lanes, lane, L, first, ListWalks(lanes, k, b, L, first, end - first, words));
    const uint32_t *walks = lane.walks, *slots = lane.numbers, *nearby = lane.nearby;
    const uint64_t n = split.trees;
    uint64_t s = first >= L ? first - L : 0; // the next position to register
    uint64_t next_nearby = 0;
    const RootWord *slot_words[SLOT_AHEAD];
    const uint64_t *entries[SLOT_AHEAD];
    uint64_t roots[SLOT_AHEAD];
    for (uint64_t i = 0; i < n + SLOT_AHEAD; i++) {
        if (i < n) {
            const RootWord *word = RootWordOf(index, k, slots[i]);
            __builtin_prefetch(word);
            slot_words[i % SLOT_AHEAD] = word;
        }
        const uint64_t e = i - (SLOT_AHEAD - ENTRY_AHEAD);
        if (i >= SLOT_AHEAD - ENTRY_AHEAD && e < n) {
            const uint64_t *entry = RootAddress(index, k, slot_words[e % SLOT_AHEAD], slots[e]);
            entries[e % SLOT_AHEAD] = entry;
            if (entry)
                __builtin_prefetch(entry);
        }
        const uint64_t r = i - (SLOT_AHEAD - ROOT_AHEAD);
        if (i >= SLOT_AHEAD - ROOT_AHEAD && r < n) {
            const uint64_t *entry = entries[r % SLOT_AHEAD];
            const uint64_t root = entry ? *entry : 0;
            roots[r % SLOT_AHEAD] = root;
            if (root) {
                const uint8_t *node = Pool_NodeAddress(index, root);
                __builtin_prefetch(node);
                __builtin_prefetch(node + 64);
                if (L >= 64)
                    __builtin_prefetch(node + 128);
                Pool_ReadAhead(index, scratch, root);
            }
        }
        if (i < SLOT_AHEAD)
            continue;
        const uint64_t w = i - SLOT_AHEAD;
        const uint64_t p = first + walks[w];
        for (; next_nearby < split.nearby && nearby[2 * next_nearby] < walks[w]; next_nearby++)
            FinishNearby(lanes, scratch, lane, L, words, first, first + nearby[2 * next_nearby],
                         nearby[2 * next_nearby + 1], &s);
        const uint64_t root = roots[w % SLOT_AHEAD];
        uint8_t *field = nullptr;
        uint64_t node = 0;
        if (root != 0 && Node_FirstKeyIs(Pool_NodeAddress(index, root), L, lanes.source + p)) {
            // Found as Defrag_Find finds it, and counted as its one node read.
            field = Pool_NodeAddress(index, root) + KeySlotOffset(L, 0) + RecordFieldOffset(L);
            node = root;
            scratch->Node_FreadCount += mapped;
        } else if (root != 0) {
            TV_FORWARD_IF_ERROR(Defrag_Find(index, scratch, root, L, lanes.source + p, &field, &node));
        }
        lane.recall[p % RECALL] =
            field ? Recalled{node, (uint32_t)(field - Pool_NodeAddress(index, node))} : Recalled{};
        RegisterUpTo(lanes, scratch, lane, L, p, &s);
        words.Put(p - first, field ? WordOf(p, get_unaligned_le64(field)) : 0);
    }
    for (; next_nearby < split.nearby; next_nearby++)
        FinishNearby(lanes, scratch, lane, L, words, first, first + nearby[2 * next_nearby],
                     nearby[2 * next_nearby + 1], &s);
    RegisterUpTo(lanes, scratch, lane, L, end - 1, &s);
    return TV_OK;
}

TvStatus RunInPlaceBlock(Lanes &lanes, IndexScratch *scratch, int k, uint64_t b)
{
    return WithKeyLength((uint32_t)MatchLens[k],
                         [&](auto length) { return RunInPlaceBlockOf(lanes, scratch, k, b, length); });
}

// The same in a swap file without its mapping, one position at a time.
TvStatus RunExternalBlock(Lanes &lanes, IndexScratch *scratch, int k, uint64_t b)
{
    Lane &lane = lanes.lane[k];
    const uint32_t L = (uint32_t)MatchLens[k];
    const uint64_t first = b * BLOCK, end = first + BLOCK < lanes.size ? first + BLOCK : lanes.size;
    const int32_t bits = lanes.index->settings->HashInBITS_GLOBAL;
    const uint8_t *source_end = lanes.source + lanes.size;
    const BlockWords words = Words(lanes, b, k);
    const Walks walks = ListWalks(lanes, k, b, L, first, end - first, words);
    uint64_t w = 0;
    for (uint64_t p = first; p < end; p++) {
        if (p >= L) {
            const Recalled &s = lane.recall[(p - L) % RECALL];
            uint8_t bytes[8];
            put_unaligned_le64(bytes, (p - L) | REGISTERED_BIT);
            if (s.node())
                TV_FORWARD_IF_ERROR(Defrag_WriteField(lanes.index, scratch, s.node(), s.field(), bytes));
        }
        if (w == walks.count || first + walks.at[w] != p)
            continue;
        w++;
        uint8_t *field = nullptr;
        uint64_t node = 0;
        const uint64_t root = RootOfSlot(lanes.index, k, SlotOfBlock(lanes.source + p, L, source_end, bits));
        TV_FORWARD_IF_ERROR(Defrag_Find(lanes.index, scratch, root, L, lanes.source + p, &field, &node));
        lane.recall[p % RECALL] = field ? Recalled{node, (uint32_t)(field - scratch->LEAF)} : Recalled{};
        words.Put(p - first, field ? WordOf(p, get_unaligned_le64(field)) : 0);
    }
    return TV_OK;
}

// Whether block b ends lane k's turn on its stretch, in stretches: the
// stretch's last block, unless the order is among the first of the next
// stretch, or the last block the encoder is sure to ask for.
bool EndsTheTurn(const Lanes &lanes, int k, uint64_t b)
{
    if (b + 1 >= lanes.sure_blocks)
        return true;
    return (b + 1) % lanes.schedule.ring_blocks == 0 && !StartsTheNextStretch(lanes, k, b);
}

// Runs block b of lane k; in stretches, with the order's trees taken into
// memory of their own at the stretch's start, and given back at the end of
// its turn. The block counts as done only once they are back: the orders
// next in turn take their own trees into the memory these give up.
TvStatus RunBlock(Lanes &lanes, IndexScratch *scratch, int k, uint64_t b)
{
    Lane &lane = lanes.lane[k];
    if (lanes.in_stretches && b % lanes.schedule.ring_blocks == 0 && !lane.own_trees && b < lanes.sure_blocks)
        TV_FORWARD_IF_ERROR(Pool_TakeOrder(lanes.index, scratch, k, &lane.own_trees));
    TV_FORWARD_IF_ERROR(lanes.in_place ? RunInPlaceBlock(lanes, scratch, k, b) : RunExternalBlock(lanes, scratch, k, b));
    if (lane.own_trees && EndsTheTurn(lanes, k, b)) {
        lane.own_trees = false;
        TV_FORWARD_IF_ERROR(Pool_ReturnOrder(lanes.index, scratch, k));
    }
    return TV_OK;
}

// Claims lane k and runs its next block, if it has one below limit that
// fits the ring. False when it ran nothing.
bool TryRunLane(Lanes &lanes, int k, IndexScratch *scratch, uint64_t limit)
{
    Lane &lane = lanes.lane[k];
    if (lane.claimed.exchange(true, std::memory_order_acquire))
        return false;
    const uint64_t b = lane.done.load(std::memory_order_relaxed);
    const bool runnable = lane.status.load(std::memory_order_relaxed) == TV_OK && b < limit && MayRun(lanes, k, b);
    if (runnable) {
        const TvStatus status = RunBlock(lanes, scratch, k, b);
        if (status == TV_OK) {
            lane.done.store(b + 1, std::memory_order_release);
        } else {
            lane.detail = scratch->failure;
            lane.status.store(status, std::memory_order_release);
        }
    }
    lane.claimed.store(false, std::memory_order_release);
    if (runnable)
        Signal(lanes);
    return runnable;
}

// Whether lane k is unclaimed and unfailed, and its next block, *done,
// lies below limit and may run now.
bool LaneRunnableBelow(Lanes &lanes, int k, uint64_t limit, uint64_t *done)
{
    const Lane &lane = lanes.lane[k];
    if (lane.claimed.load(std::memory_order_relaxed) || lane.status.load(std::memory_order_relaxed) != TV_OK)
        return false;
    *done = lane.done.load(std::memory_order_relaxed);
    return *done < limit && MayRun(lanes, k, *done);
}

// The unclaimed, unfailed lane furthest behind with a block below limit
// that it may run now, or -1 (ties: the lowest order).
int LaneFurthestBehind(Lanes &lanes, uint64_t limit)
{
    int best = -1;
    uint64_t best_done = limit;
    for (int k = 0; k < ORDER_COUNT; k++) {
        uint64_t d;
        if (LaneRunnableBelow(lanes, k, best_done, &d)) {
            best = k;
            best_done = d;
        }
    }
    return best;
}

void Work(Lanes *lanes, IndexScratch *scratch)
{
    int last = -1;
    for (;;) {
        const uint32_t seen = lanes->epoch.load(std::memory_order_acquire);
        if (lanes->stop.load(std::memory_order_acquire))
            return;
        const uint64_t ring = lanes->consumed.load(std::memory_order_acquire) + lanes->schedule.ring_blocks;
        const uint64_t limit = ring < lanes->sure_blocks ? ring : lanes->sure_blocks;
        int k = LaneFurthestBehind(*lanes, limit);
        uint64_t d;
        if (k >= 0 && last >= 0 && k != last && LaneRunnableBelow(*lanes, last, limit, &d) &&
            d <= lanes->lane[k].done.load(std::memory_order_relaxed) + AFFINITY_SLACK)
            k = last;
        if (k < 0 || !TryRunLane(*lanes, k, scratch, limit))
            WaitForSignal(*lanes, seen);
        else
            last = k;
    }
}

// The failure of the lowest order whose lane stopped at or before block b, if any.
TvStatus FailureUpTo(Lanes &lanes, uint64_t b)
{
    for (Lane &lane : lanes.lane) {
        const TvStatus status = (TvStatus)lane.status.load(std::memory_order_acquire);
        if (status != TV_OK && lane.done.load(std::memory_order_relaxed) <= b) {
            lanes.caller_scratch->failure = lane.detail;
            return status;
        }
    }
    return TV_OK;
}

// One thread: each lane in turn, in the orders' order (the lane of a
// lane's next shorter key length comes before it), runs through the ring
// from block first, where every lane stands, though past the blocks the
// encoder is sure to ask for only to b, the one it asks for. So every
// lane's words of a ring's blocks are written before any lane runs a block
// past them, and a lane reads the words of the shorter lane before they
// are overwritten even where the encoder asked for a block far ahead
// (first far below b); it then takes ring after ring. A lane's walks
// follow each other among its own trees for a whole ring of blocks: its
// RootWords (4 MiB an order at the default hash size), its tables and the
// records its registrations write to stay in the caches, and probably the
// translations of its nodes' pages in the TLB (2,048 huge pages, 4 GiB:
// less than the 15 orders' trees from 64 MiB on); block by block in the
// orders' turn, every lane found them pushed out by the other 14. At 64 MiB
// the encoding took 28.6 to 30.6 s block by block, 20.6 to 21.4 s in rings
// of 64 blocks, 19.2 to 20.3 s in rings of 512; at 16 MiB 5.0 to 5.3 s
// against 4.0 to 4.1 s (rings of 128).
void RunLanesInTurn(Lanes &lanes, uint64_t first, uint64_t b)
{
    const uint64_t ring_end = first + lanes.schedule.ring_blocks;
    const uint64_t sure = lanes.sure_blocks > b + 1 ? lanes.sure_blocks : b + 1;
    const uint64_t limit = ring_end < sure ? ring_end : sure;
    for (int k = 0; k < ORDER_COUNT; k++)
        while (TryRunLane(lanes, k, lanes.caller_scratch, limit)) {
        }
}

// The ring of all orders at once over blocks blocks: a sixteenth of them,
// from 16 to 1,024. With threads, a lane that meets a slow stretch of walks
// holds up the lanes that wait for its words, and then the encoder, only
// once they are a whole ring ahead of it; on one thread each lane runs
// through a whole ring in its turn (RunLanesInTurn). Its bytes, about 60 per
// position it spans, stay a small part of the run's (at most a sixteenth of
// the input's blocks).
uint64_t RingInMemory(uint64_t blocks)
{
    const uint64_t share = blocks / RING_SHARE;
    return share < SHORT_RING_BLOCKS ? SHORT_RING_BLOCKS : share < LONG_RING_BLOCKS ? share : LONG_RING_BLOCKS;
}

} // namespace

LaneSchedule Lanes_ScheduleFor(uint64_t size, uint64_t tree_bytes, uint64_t largest_order_bytes, uint64_t memory_bytes)
{
    const uint64_t blocks = (size + BLOCK - 1) / BLOCK;
    const uint32_t word_bytes = size <= NARROW_WORDS_UP_TO ? 4 : 8;
    if (tree_bytes <= memory_bytes / 2 || blocks <= SHORT_RING_BLOCKS)
        return LaneSchedule{RingInMemory(blocks), LANES_ALL_AT_ONCE, word_bytes};
    // One and a half times the largest order's trees walked at once (the
    // smaller orders two at a time), but no more than half the memory; the
    // ring takes what is left of three quarters of it: the last quarter
    // holds the pages on their way to the disk, and leaves room for the
    // other programs of the machine.
    const uint64_t most = largest_order_bytes + largest_order_bytes / 2;
    const uint64_t budget = most < memory_bytes / 2 ? most : memory_bytes / 2;
    const uint64_t ring_room = memory_bytes / 4 * 3 > budget ? memory_bytes / 4 * 3 - budget : 0;
    uint64_t ring_blocks = ring_room / (ORDER_COUNT * BLOCK * word_bytes);
    ring_blocks = ring_blocks < SHORT_RING_BLOCKS ? SHORT_RING_BLOCKS : ring_blocks < blocks ? ring_blocks : blocks;
    return LaneSchedule{ring_blocks, budget, word_bytes};
}

TvStatus Lanes_Start(const Index *index, IndexScratch *scratch, const uint8_t *source, uint64_t size,
                     uint32_t threads, LaneSchedule schedule, Lanes **lanes)
{
    Lanes *l = new (std::nothrow) Lanes;
    *lanes = l;
    if (l == nullptr)
        return TV_MEMORY_DENIED;
    l->index = index;
    l->source = source;
    l->size = size;
    l->blocks = (size + BLOCK - 1) / BLOCK;
    const uint64_t asked_end = size > LOOKAHEAD_TAIL ? size - LOOKAHEAD_TAIL : 0;
    l->sure_blocks = asked_end == 0                 ? 0
                     : asked_end <= LONGEST_ADVANCE ? 1
                                                    : (asked_end - LONGEST_ADVANCE) / BLOCK + 1;
    l->in_place = index->store != STORE_SWAP;
    l->caller_scratch = scratch;
    l->schedule = schedule;
    l->in_stretches = schedule.tree_budget != LANES_ALL_AT_ONCE;
    for (int k = 0; k < ORDER_COUNT; k++) {
        l->shorter[k] = -1;
        for (int j = 0; j < k; j++)
            if (MatchLens[j] < MatchLens[k] && (l->shorter[k] < 0 || MatchLens[j] > MatchLens[l->shorter[k]]))
                l->shorter[k] = j;
    }
    if (l->in_stretches)
        PlanStretches(*l);
    l->ring = (uint8_t *)malloc(schedule.ring_blocks * ORDER_COUNT * BLOCK * schedule.word_bytes);
    bool ok = l->ring != nullptr;
    for (Lane &lane : l->lane)
        ok = ok && (lane.recall = (Recalled *)calloc(RECALL, sizeof(Recalled))) != nullptr &&
             (lane.walks = (uint32_t *)malloc(BLOCK * sizeof(uint32_t))) != nullptr &&
             (lane.nearby = (uint32_t *)malloc(2 * BLOCK * sizeof(uint32_t))) != nullptr &&
             (lane.seen = (uint64_t *)calloc(NEARBY_SLOTS, sizeof(uint64_t))) != nullptr &&
             (lane.numbers = (uint32_t *)malloc(BLOCK * sizeof(uint32_t))) != nullptr;
    try {
        for (uint32_t t = 1; ok && t < threads; t++) {
            IndexScratch *own = nullptr;
            ok = IndexScratch_Create(&own) == TV_OK;
            if (ok) {
                l->scratches.push_back(own);
                l->workers.emplace_back(Work, l, own);
            }
        }
    } catch (const std::exception &) {
        ok = false;
    }
    if (!ok) {
        (void)Lanes_Stop(l);
        *lanes = nullptr;
        return TV_MEMORY_DENIED;
    }
    return TV_OK;
}

TvStatus Lanes_Candidates(Lanes *lanes, uint64_t p, Candidates *found)
{
    const uint64_t b = p / BLOCK;
    if (b != lanes->consumed.load(std::memory_order_relaxed)) {
        // The blocks before b are free for the lanes to overwrite.
        lanes->consumed.store(b, std::memory_order_release);
        Signal(*lanes);
    }
    while (b >= lanes->ready) {
        const uint32_t seen = lanes->epoch.load(std::memory_order_acquire);
        uint64_t ready = lanes->blocks;
        for (const Lane &lane : lanes->lane) {
            const uint64_t d = lane.done.load(std::memory_order_acquire);
            ready = d < ready ? d : ready;
        }
        lanes->ready = ready;
        if (b < ready)
            break;
        TV_FORWARD_IF_ERROR(FailureUpTo(*lanes, b));
        if (lanes->workers.empty() && !lanes->in_stretches) {
            // Alone, the caller runs every lane through the ring in turn,
            // from where the lanes stand (a failed one, which stays
            // behind, has been reported above).
            RunLanesInTurn(*lanes, ready, b);
            continue;
        }
        // In stretches, the lanes that walk one first walk all of it before
        // the others may start: the caller runs lanes to its end.
        const uint64_t limit = lanes->in_stretches ? StretchEnd(*lanes, b) : b + 1;
        const int k = LaneFurthestBehind(*lanes, limit);
        if (k < 0 || !TryRunLane(*lanes, k, lanes->caller_scratch, limit))
            WaitForSignal(*lanes, seen);
    }
    const uint64_t at = p - b * BLOCK;
    for (int k = 0; k < ORDER_COUNT; k++) {
        const uint64_t word = Words(*lanes, b, k).Get(at);
        found->distance[k] = word & ~RECORD_BIT;
        found->record[k] = (word & RECORD_BIT) != 0;
    }
    return TV_OK;
}

TvStatus Lanes_Stop(Lanes *lanes)
{
    if (lanes == nullptr)
        return TV_OK;
    lanes->stop.store(true, std::memory_order_release);
    Signal(*lanes);
    for (std::thread &worker : lanes->workers)
        worker.join();
    // The trees still in memory of their own go back to the swap file: the
    // orders that walked the last stretch, or stopped inside one.
    TvStatus status = TV_OK;
    for (int k = 0; k < ORDER_COUNT; k++) {
        if (!lanes->lane[k].own_trees)
            continue;
        const TvStatus returned = Pool_ReturnOrder(lanes->index, lanes->caller_scratch, k);
        status = status == TV_OK ? returned : status;
    }
    for (IndexScratch *scratch : lanes->scratches)
        IndexScratch_Free(scratch);
    for (Lane &lane : lanes->lane) {
        free(lane.recall);
        free(lane.walks);
        free(lane.nearby);
        free(lane.seen);
        free(lane.numbers);
    }
    free(lanes->ring);
    delete lanes;
    return status;
}
