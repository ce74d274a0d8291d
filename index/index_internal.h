// index_internal.h - what the builder and the B-tree code share inside the match index.
#pragma once

#include <cstdlib>

#include "index.h"
#include "unaligned.h"

// ---- Start-up checks ----
// Rejects a hashsize outside 0..32 (TV_HASHSIZE_OUT_OF_RANGE) or a negative
// treesize (TV_TREESIZE_OUT_OF_RANGE) before anything of the index exists.
// The builder calls it first.
TvStatus ValidateTuning(const CompressionSettings *settings);
// A zero-filled block of bytes from the allocator (untouched pages cost
// nothing), in huge pages where the system gives them, or nullptr when it
// is denied.
void *Index_Calloc(uint64_t bytes);
// The same, for a block whose first 64-byte-aligned address past its start
// is used: returns the block's start rounded down to 64, plus 64, and the
// block itself in *block (0 and nullptr when denied).
uintptr_t Index_CallocAligned(uint64_t block_bytes, void **block);
// Grows *array to room for needed entries of T, zero-filled (Index_Calloc),
// when *capacity is short of it; what it held is dropped. A denied
// allocation leaves it empty and returns TV_MEMORY_DENIED.
template <typename T> TvStatus Index_Reserve(T **array, uint64_t *capacity, uint64_t needed)
{
    if (*capacity >= needed)
        return TV_OK;
    free(*array);
    *array = (T *)Index_Calloc(needed * sizeof(T));
    *capacity = *array != nullptr ? needed : 0;
    return *array != nullptr ? TV_OK : TV_MEMORY_DENIED;
}
// The positions of an order of key length L in a source of size bytes.
static inline uint64_t Index_PositionCount(uint64_t size, uint32_t L) { return size >= L ? size - L + 1 : 0; }
// The largest k with 2^k <= n (0 for n = 0).
static inline int Index_FloorLog2(uint64_t n) { return n == 0 ? 0 : 63 - __builtin_clzll(n); }

// ---- Node input and output ----
// A read copies the 2L + 42 bytes of the node into scratch->LEAF. A write
// stores an extent of a node: a whole node, one key record or one 8-byte
// child reference. In the swap file each is counted, whether it goes
// through the mapping or is one positioned read or write. A failed
// swap-file read or write returns TV_SWAP_READ_FAILED or
// TV_SWAP_WRITE_FAILED with scratch->failure filled in. The memory paths
// (every temporary tree's) and the mapping's are inline; out of line are
// the positioned reads and writes, and the mapped writes that reach past
// the file's end.
TvStatus Node_ReadSwap(const Index *index, IndexScratch *scratch, uint64_t ref, uint32_t L);
TvStatus Node_WriteSwap(const Index *index, IndexScratch *scratch, NodeStore store, uint64_t at, const void *bytes,
                        uint32_t length);
static inline TvStatus Node_Read(const Index *index, IndexScratch *scratch, NodeStore store, uint64_t ref, uint32_t L)
{
    if (store == STORE_MEMORY) {
        memcpy(scratch->LEAF, (const void *)(uintptr_t)ref, NodeSize(L));
        return TV_OK;
    }
    if (store == STORE_MAPPED) {
        memcpy(scratch->LEAF, index->swap_map + ref, NodeSize(L));
        scratch->Node_FreadCount++;
        return TV_OK;
    }
    return Node_ReadSwap(index, scratch, ref, L);
}
static inline TvStatus Node_Write(const Index *index, IndexScratch *scratch, NodeStore store, uint64_t ref,
                                  uint32_t offset, const void *bytes, uint32_t length)
{
    if (store == STORE_MEMORY) {
        memcpy((uint8_t *)(uintptr_t)ref + offset, bytes, length);
        return TV_OK;
    }
    if (store == STORE_MAPPED && ref + offset + length <= index->pool_size) {
        memcpy(index->swap_map + ref + offset, bytes, length);
        scratch->Node_FwriteCount++;
        return TV_OK;
    }
    return Node_WriteSwap(index, scratch, store, ref + offset, bytes, length);
}

// ---- Keys ----
// The sign memcmp gives the L >= 4 key bytes at a and b. Words compare as
// big-endian numbers, so the first word that differs decides as its first
// differing byte does; the last word is the one that ends at the key's end,
// overlapping bytes already found equal. Nothing beyond the keys is read.
static inline int Key_Compare(const uint8_t *a, const uint8_t *b, uint32_t L)
{
    if (L < 8) {
        uint64_t x = (uint64_t)__builtin_bswap32(get_unaligned_le32(a)) << 32 |
                     __builtin_bswap32(get_unaligned_le32(a + L - 4));
        uint64_t y = (uint64_t)__builtin_bswap32(get_unaligned_le32(b)) << 32 |
                     __builtin_bswap32(get_unaligned_le32(b + L - 4));
        return x == y ? 0 : x < y ? -1 : 1;
    }
    uint32_t at = 0;
    for (;;) {
        const uint64_t x = get_unaligned_le64(a + at), y = get_unaligned_le64(b + at);
        if (x != y)
            return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
        if (at + 8 == L)
            return 0;
        at = at + 16 <= L ? at + 8 : L - 8;
    }
}

// ---- Sightings in the temporary trees ----
// Highest count a key of a temporary tree reaches; it stays there.
static const uint64_t SIGHTED_COUNT_LIMIT = 999999999;
// The count of a key sighted `sightings` times more: a key seen once has
// count 0, one seen n > 1 times count n, up to SIGHTED_COUNT_LIMIT.
static inline uint64_t RaisedCountBy(uint64_t count, uint64_t sightings)
{
    const uint64_t seen = (count == 0 ? 1 : count) + sightings;
    return seen < SIGHTED_COUNT_LIMIT ? seen : SIGHTED_COUNT_LIMIT;
}
// The next count of a key sighted once more.
static inline uint64_t RaisedCount(uint64_t count) { return RaisedCountBy(count, 1); }
// Whether the key record at record holds the L key bytes at key. A key of
// more than two words is told apart by its first word before the others
// are read: in a crowded slot (8 positions a slot, as at 128 MiB) most
// sightings are of keys new to their tree, which the first word nearly
// always tells from those at the root, and a full comparison of 16 words
// for each of the root's keys was a fifth of the long orders' sweeps.
template <typename Length> static inline bool Temporary_RecordHolds(const uint8_t *record, Length L, const uint8_t *key)
{
    if (L > 16 && get_unaligned_le64(record + 1) != get_unaligned_le64(key))
        return false;
    return Key_Equal(record + 1, key, L);
}
// A sighting of the L key bytes at key in the temporary tree whose root
// node is at root (0: an empty tree). Where the root holds the key, its
// count is raised in place, exactly as the insertion does when its descent
// finds the key there, and the result is true; otherwise nothing changes.
// Most sightings of a sweep are of a key its tree's root holds, so the
// sweeps try this inline before they call the insertion.
template <typename Length> static inline bool Temporary_RaiseAtRoot(uint64_t root, Length L, const uint8_t *key)
{
    if (root == 0)
        return false;
    uint8_t *const node = (uint8_t *)(uintptr_t)root;
    int slot;
    if (Temporary_RecordHolds(node + KeySlotOffset(L, 0), L, key))
        slot = 0;
    else if (node[KeySlotOffset(L, 1)] != 0 && Temporary_RecordHolds(node + KeySlotOffset(L, 1), L, key))
        slot = 1;
    else
        return false;
    uint8_t *const field = node + KeySlotOffset(L, slot) + RecordFieldOffset(L);
    put_unaligned_le64(field, RaisedCount(get_unaligned_le64(field)));
    return true;
}

// ---- Hash pot ----
void PrintRevisionLine(const CompressionSettings *settings);
// Prints its allocation line; makes the pot and every order's RootWords.
TvStatus CreateHashPot(Index *index);
// The RootWords of an order of 2^bits slots.
static inline uint64_t RootWordsPerOrder(int32_t bits) { return ((uint64_t{1} << bits) + 63) / 64; }
// Where a move roots the trees it makes, in ascending slot order: the
// order's RootWords and a list of roots, whose entry `count` takes the next
// one. A word's rank counts the roots of the list, so a move into a list of
// its own (a part of a pass on a thread) leaves ranks that the list's place
// among the order's roots is still to be added to.
struct RootSink {
    RootWord *words;
    uint64_t *roots;
    uint64_t count;
};
static inline void RootSink_Put(RootSink *sink, uint32_t n, uint64_t root)
{
    RootWord *const word = sink->words + (n >> 6);
    if (word->occupied == 0)
        word->rank = sink->count;
    word->occupied |= uint64_t{1} << (n & 63);
    sink->roots[sink->count++] = root;
}
// The sink of order k's own roots: its hash pool, after those it has.
static inline RootSink OrderRootSink(Index *index, int k)
{
    return RootSink{index->root_words[k], HashPool(index, k), index->root_count[k]};
}
// Order k forgets the trees it rooted in the slots [first_slot, end_slot),
// which lie above all others it roots; kept of its roots are left.
void Roots_Drop(Index *index, int k, uint64_t first_slot, uint64_t end_slot, uint64_t kept);

// ---- B-tree pool (the DEFRAGMENTED trees) ----
void PrintPoolSizeLine(const CompressionSettings *settings);
// Internal or external by BSTorBtree; prints its allocation line. A failed
// swap-file operation leaves its detail in scratch->failure.
TvStatus CreatePool(Index *index, IndexScratch *scratch);
uint64_t Pool_FreeBytes(const Index *index); // pool size - used bytes
// Restart: moves the pointer back to mark and zeroes the bytes between, so
// every byte beyond the pointer reads as zero again (not counted as writes).
TvStatus Pool_RewindTo(Index *index, IndexScratch *scratch, uint64_t mark);
// Bump allocation of ns bytes if free bytes > ns (strictly); returns 0 when
// full. While threads build (index->pool_slack > 0) the node comes from the
// scratch's chunk and any thread may call it: the node's bytes are counted
// in the scratch, and 0 comes only when the chunks' room is used up; so too
// from a scratch's place (Pool_Place), and 0 once it is used up.
uint64_t Pool_Allocate(Index *index, IndexScratch *scratch, uint32_t ns);
// Threads building: the pointer takes the bytes the scratch's nodes
// counted. Once every thread's bytes are in, the pool is full exactly when
// one node of one thread's sequence would have been refused: a node fits
// while the free bytes before it exceed its size, that is while the used
// bytes after it stay below the pool's size, and these only grow, so the
// first node refused is there exactly when the bytes of all of them reach
// the size. TV_POOL_FULL then.
void Pool_SettleThreadBytes(Index *index, IndexScratch *scratch);
// Threads moving the slot ranges of a pass into the swap file at once, each
// range's place in the file found beforehand: the nodes that scratch
// allocates come in turn from [at, at + bytes), none beyond, and their
// bytes are counted in the scratch as for a chunk, until Pool_EndPlace.
void Pool_Place(IndexScratch *scratch, uint64_t at, uint64_t bytes);
void Pool_EndPlace(IndexScratch *scratch);
TvStatus Pool_CheckSettled(const Index *index);
// The internal pool's size has these bytes beyond the MB count.
enum { INTERNAL_POOL_EXTRA = 79 };
// Threads building: the bytes of the chunks they take from the pool.
enum : uint64_t { POOL_CHUNK = 64 << 10 };
// The room beyond the pool's size that `threads` threads' chunks may need.
uint64_t Pool_Slack(uint32_t threads, uint64_t pool_size);
// A restart while threads build: the logical pointer back to mark and the
// chunks back to chunk_mark, zeroing what they held. Every thread's chunk
// must have been given up when the marks were taken.
void Pool_RewindChunks(Index *index, uint64_t mark, uint64_t chunk_mark);

// ---- Temporary store (the Target Buffer during a pass) ----
struct TempChunks;
struct TempStore {
    uint8_t *start;      // first byte of the Target Buffer
    uint64_t size;       // its length
    uint8_t *next;       // bump pointer: the next free byte
    uint8_t *high_water; // everything from here on is still zero, but for [dirty_from, dirty_to)
    // Set by an insertion that found no room for a node: it stopped there,
    // leaving its tree in no useful state, and the pass must be abandoned.
    bool full;
    // A thread's store while threads sweep: start and size are the chunk it
    // fills (chunk is its number), taken from chunks when it is used up;
    // nodes counts the nodes allocated. nullptr for the one-thread store.
    TempChunks *chunks = nullptr;
    uint64_t chunk = 0;
    uint64_t nodes = 0;
    // Bytes written beyond high_water by other means than nodes
    // (Temp_MarkWritten), cleared only as new nodes reach them, or by
    // Temp_ClearFor; never below high_water. Equal when there are none.
    uint8_t *dirty_from = nullptr;
    uint8_t *dirty_to = nullptr;
};
// Empties the store for the next pass: sets the pointer to the start and
// clears full, and clears what the last pass's nodes dirtied; bytes marked
// written (Temp_MarkWritten) are cleared later, when a node reaches them.
void Temp_Reset(TempStore *temp);
// Empties the store, whose first `bytes` were written as scratch meanwhile:
// they and what nodes dirtied are cleared as new nodes reach them, or by
// Temp_ClearFor.
void Temp_MarkWritten(TempStore *temp, uint64_t bytes);
// Empties the store (Temp_Reset) and makes its first `bytes` read as zero
// now, for a use other than nodes.
void Temp_ClearFor(TempStore *temp, uint64_t bytes);
// A thread's store has used up its chunk: takes the next one (false when
// there is none left). build_threads.cpp.
bool TempChunks_Take(TempStore *temp);
// Bump allocation of ns bytes if free bytes (size - (next - start)) > ns,
// strictly; advances high_water along. Returns nullptr when full.
uint8_t *Temp_Allocate(TempStore *temp, uint32_t ns);

// ---- Insertion ----
// Inserts the key record (marker, L key bytes, count) into the temporary tree
// rooted at *slot; a key already present has its count raised. A full store
// sets temp->full (the builder restarts the order) and is no failure.
TvStatus Insert_Temporary(IndexScratch *scratch, TempStore *temp, uint64_t *slot, uint32_t L, const uint8_t *record);
// The same for the L key bytes at key (in the source), with record the key
// record to place (marker L, count 0), whose key bytes are copied in only
// if a node is to hold the key: most sightings only raise a count.
TvStatus Insert_TemporaryKey(IndexScratch *scratch, TempStore *temp, uint64_t *slot, uint32_t L, const uint8_t *key,
                             uint8_t *record);
// The key of the L bytes at key, in the temporary tree rooted at root (not
// 0) already, sighted `sightings` times more: its count is raised as that
// many insertions raise it, in one descent.
TvStatus Insert_TemporarySightings(IndexScratch *scratch, uint64_t root, uint32_t L, const uint8_t *key,
                                   uint64_t sightings);
// Inserts into the DEFRAGMENTED tree rooted at *slot in the pool; a key already
// present is left unchanged. A full pool is TV_POOL_FULL.
TvStatus Insert_Defragmented(Index *index, IndexScratch *scratch, uint64_t *slot, uint32_t L, const uint8_t *record);
