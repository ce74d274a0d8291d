// index.h - the match index: hash pot, order-3 B-trees in RAM or in the swap file, and their builder.
//
// After BuildIndex has run, hash pool k of the pot (k = 0..14) roots the
// DEFRAGMENTED B-trees of key length MatchLens[k], which hold every
// building block of that length occurring twice or more. The match finder
// walks them with Defrag_Find and writes its positions into their records.
//
// State. An Index holds what one run shares: the pot, the pool and the swap
// file. An IndexScratch holds what one thread needs to walk and change the
// trees (scratch nodes, stacks, I/O counters, the detail of a failure). Every
// tree operation takes both, and touches nothing else that is mutable but
// the trees it is given, so threads that each own a scratch may share one
// index as long as they work on different trees.
#pragma once

#include <cstdint>
#include <cstring>

#include "settings.h"
#include "status.h"
#include "unaligned.h"

// Key lengths by order index; the first 15 are indexed.
extern const int32_t MatchLens[16];
enum { ORDER_COUNT = 15 };

// ---- Nodes ----
// A node of key length L: three 8-byte child references at 0, 8, 16, then
// two key records of L + 9 bytes (marker L or 0 for empty, L key bytes, an
// 8-byte count or position field). References are addresses (RAM) or swap
// file offsets (external); 0 is no node.
enum { MAX_KEY_LENGTH = 128, MAX_NODE_SIZE = 2 * MAX_KEY_LENGTH + 42, MAX_RECORD_SIZE = MAX_KEY_LENGTH + 9 };
static inline uint32_t NodeSize(uint32_t L) { return 2 * L + 42; }
static inline uint32_t KeySlotOffset(uint32_t L, int slot) { return slot == 0 ? 24 : 33 + L; }
static inline uint32_t RecordFieldOffset(uint32_t L) { return L + 1; }

// ---- Key lengths fixed when compiled ----
// A key length that the compiler knows: passed where a uint32_t L is taken,
// it makes every node size, record size and offset a constant, so that the
// record copies of the hot loops are a few moves rather than calls and the
// key comparisons have a fixed number of words. WithKeyLength calls f with
// the FixedLength of one of the indexed lengths and with the plain value for
// any other, so each loop is compiled once per indexed length from one text.
template <uint32_t N> struct FixedLength {
    constexpr operator uint32_t() const { return N; }
};
template <typename F> inline decltype(auto) WithKeyLength(uint32_t L, F &&f)
{
    switch (L) {
    case 4: return f(FixedLength<4>{});
    case 6: return f(FixedLength<6>{});
    case 8: return f(FixedLength<8>{});
    case 10: return f(FixedLength<10>{});
    case 12: return f(FixedLength<12>{});
    case 14: return f(FixedLength<14>{});
    case 16: return f(FixedLength<16>{});
    case 18: return f(FixedLength<18>{});
    case 24: return f(FixedLength<24>{});
    case 28: return f(FixedLength<28>{});
    case 36: return f(FixedLength<36>{});
    case 48: return f(FixedLength<48>{});
    case 56: return f(FixedLength<56>{});
    case 64: return f(FixedLength<64>{});
    case 128: return f(FixedLength<128>{});
    default: return f(L);
    }
}

// Where a tree's nodes live: in memory (temporary trees in the Target
// Buffer, DEFRAGMENTED trees in the internal pool: references are
// addresses) or in the swap file (external DEFRAGMENTED trees: references
// are file offsets, never below 14). The swap file is reached through a
// shared mapping of the whole file, so that a node is read and changed in
// place like one in memory; only where the file cannot be mapped is every
// node read and change a positioned read or write.
enum NodeStore { STORE_MEMORY, STORE_MAPPED, STORE_SWAP };

// ---- Which slots root a tree ----
// The slots n of an order that root a DEFRAGMENTED tree, 64 at a time:
// bit n % 64 of word n / 64 is set for such a slot, and rank is the number
// of such slots below the word's first one (set when the word's first bit
// is, and only then meaningful). The root of slot n is then entry
// rank + (set bits below n's in the word) of the order's hash pool.
struct RootWord {
    uint64_t occupied;
    uint64_t rank;
};

// ---- The index of one run ----
struct Index {
    const CompressionSettings *settings; // the run's settings, read only

    // The hash pot: 16 pools of 2^HashInBITS_GLOBAL slots, 64-byte aligned.
    // Pool 15 roots the temporary trees of the pass under way, slot n in
    // its n-th entry. Pool k = 0..14 holds the roots of order k's
    // DEFRAGMENTED trees packed in slot order, root_count[k] of them, and
    // root_words[k] says which slots they belong to (RootOfSlot): a pool
    // never holds more roots than it has slots, and only its first
    // root_count[k] entries are ever touched. nullptr until the build
    // makes it.
    uint64_t *GLOBAL_HASHPOT;
    void *pot_block; // the allocation the pot lies in
    RootWord *root_words[ORDER_COUNT];
    uint64_t root_count[ORDER_COUNT];
    void *root_words_block; // the allocation the words lie in

    // The B-tree pool, a bump allocator. For the internal pool base and
    // pointer are addresses, for the external one swap-file offsets (base
    // 14). Invariant once created: base <= pointer, pointer - base < size,
    // and every pool byte from the pointer on reads as zero.
    NodeStore store;
    uint64_t pool_base;
    uint64_t pool_pointer;
    uint64_t pool_size;
    void *pool_block; // the internal pool's allocation (nullptr for the swap file)
    // Threads building at once: the internal pool then hands out nodes from
    // per-thread chunks. pool_pointer stays the logical pointer (base plus
    // the bytes of the nodes allocated), which every figure and the full
    // pool go by; while a pass moves, each thread counts its nodes' bytes in
    // its scratch, and the pointer takes their sum when the move is done
    // (Pool_SettleThreadBytes). The chunks come from pool_chunk_next, in
    // room that pool_slack bytes beyond the pool's size provide. Set before
    // the pool is created; 0 for a single thread.
    uint64_t pool_slack;
    uint64_t pool_chunk_next;
    // Where the nodes of each order end, set once its build is done: the
    // DEFRAGMENTED trees of order k lie in [order_end[k - 1], order_end[k])
    // (from pool_base for order 0), since the orders are built one after
    // the other and the pool only grows.
    uint64_t order_end[ORDER_COUNT];
    int fp_outRG;     // descriptor of the swap file, -1 while there is none
    // The swap file's mapping (STORE_MAPPED): node reference r lies at
    // swap_map + r. It covers the file and one node beyond its end, for the
    // last node admitted, which may reach up to 13 bytes past it.
    uint8_t *swap_map;
    uint64_t swap_map_length;

    // Bits of the slot range of one pass: set to HashInBITS_GLOBAL when the
    // build starts, lowered by one at every restart, kept by later orders.
    int32_t HashChunkSizeInBITS_GLOBAL;
    // Calendar seconds at which the build's passes began; the compression
    // run sets it again right before encoding.
    int64_t time1;
};

// An index that holds nothing yet, for a run with these settings.
void Index_Init(Index *index, const CompressionSettings *settings);
// Frees the pot and the pool and closes the swap file (which stays on
// disk); the index holds nothing again.
void Index_Free(Index *index);

// The address of the node at ref in a pool whose nodes are in the address
// space (store STORE_MEMORY or STORE_MAPPED).
static inline uint8_t *Pool_NodeAddress(const Index *index, uint64_t ref)
{
    return index->store == STORE_MAPPED ? index->swap_map + ref : (uint8_t *)(uintptr_t)ref;
}

// Hash pool k of the pot (0..14: the roots of order k packed in slot
// order, 15: the temporary trees' roots by slot).
static inline uint64_t *HashPool(const Index *index, int pool)
{
    return index->GLOBAL_HASHPOT + ((uint64_t)pool << index->settings->HashInBITS_GLOBAL);
}

// The word of order k's occupancy that holds slot n.
static inline const RootWord *RootWordOf(const Index *index, int k, uint32_t n)
{
    return index->root_words[k] + (n >> 6);
}
// Where order k keeps the root of slot n, whose word is `word`: an entry of
// hash pool k, or nullptr for a slot that roots no tree. The set bits are
// counted without a popcount instruction, which the build does not assume.
static inline const uint64_t *RootAddress(const Index *index, int k, const RootWord *word, uint32_t n)
{
    const uint64_t bit = uint64_t{1} << (n & 63);
    if ((word->occupied & bit) == 0)
        return nullptr;
    uint64_t below = word->occupied & (bit - 1);
    below = below - ((below >> 1) & 0x5555555555555555ull);
    below = (below & 0x3333333333333333ull) + ((below >> 2) & 0x3333333333333333ull);
    below = (((below + (below >> 4)) & 0x0f0f0f0f0f0f0f0full) * 0x0101010101010101ull) >> 56;
    return HashPool(index, k) + word->rank + below;
}
// The root of the DEFRAGMENTED tree of slot n of order k (0: none).
static inline uint64_t RootOfSlot(const Index *index, int k, uint32_t n)
{
    const uint64_t *root = RootAddress(index, k, RootWordOf(index, k, n), n);
    return root != nullptr ? *root : 0;
}

// The slot hash's steps: a word mixed into the state, a key of up to 8
// bytes as one word (the 8-byte load masked down to the key's bytes), and
// the state folded to a slot below 2^bits. ValidateTuning keeps the bits
// within 0..32: the 64-bit shift gives an empty mask for 0 and a full one
// for 32 without a branch.
static inline uint64_t SlotHash_Mix(uint64_t h, uint64_t word) { return (h ^ word) * 591798841ull; } // 0x23462239
enum : uint64_t { SLOT_HASH_BASIS = 0xcbf29ce484222325ull }; // FNV-1a's basis
static inline uint64_t SlotHash_Short(const uint8_t *key, uint64_t length)
{
    return SlotHash_Mix(SLOT_HASH_BASIS, get_unaligned_le64(key) & (~0ull >> (64 - 8 * length)));
}
static inline uint32_t SlotHash_Fold(uint64_t h, int32_t bits)
{
    uint32_t x = (uint32_t)(h >> 32) ^ (uint32_t)h;
    x ^= x >> 16;
    return x & (uint32_t)((1ull << bits) - 1);
}

// Slot number of the length bytes at key, below 2^bits. For length <= 8 it
// loads 8 bytes, so 8 bytes must be readable at key. Inline, so that a
// loop over positions at a length known when it is compiled gets the
// rounds unrolled (hash.cpp describes the function).
static inline uint32_t FNV1A_Tikka_Orrin(const uint8_t *key, uint64_t length, int32_t bits)
{
    if (length <= 8)
        return SlotHash_Fold(SlotHash_Short(key, length), bits);
    const uint64_t rounds = (length - 1) / 16 + 1;
    const uint8_t *back = key + length - 8 * rounds;
    uint64_t h = SLOT_HASH_BASIS;
    for (uint64_t k = 0; k < rounds; k++) {
        h = SlotHash_Mix(h, get_unaligned_le64(key + 8 * k));
        h = SlotHash_Mix(h, get_unaligned_le64(back + 8 * k));
    }
    return SlotHash_Fold(h, bits);
}
// The slots of the four keys of length bytes at key, key + 1, key + 2 and
// key + 3 (for length <= 8, 8 bytes readable at key + 3), each the one
// FNV1A_Tikka_Orrin gives. The four hashes' steps are interleaved, so that
// the processor runs four chains of multiplications at once instead of
// waiting on each one's in turn (hash.cpp). A template, so that a
// FixedLength (WithKeyLength) gets its rounds unrolled whether the call is
// inlined or not.
template <typename Length>
static inline void FNV1A_Tikka_Orrin4(const uint8_t *key, Length length, int32_t bits, uint32_t slots[4])
{
    uint64_t h0, h1, h2, h3;
    if (length <= 8) {
        h0 = SlotHash_Short(key, length);
        h1 = SlotHash_Short(key + 1, length);
        h2 = SlotHash_Short(key + 2, length);
        h3 = SlotHash_Short(key + 3, length);
    } else {
        const uint64_t rounds = (length - 1) / 16 + 1;
        const uint8_t *back = key + length - 8 * rounds;
        h0 = h1 = h2 = h3 = SLOT_HASH_BASIS;
        for (uint64_t k = 0; k < rounds; k++) {
            const uint8_t *front = key + 8 * k, *rear = back + 8 * k;
            h0 = SlotHash_Mix(h0, get_unaligned_le64(front));
            h1 = SlotHash_Mix(h1, get_unaligned_le64(front + 1));
            h2 = SlotHash_Mix(h2, get_unaligned_le64(front + 2));
            h3 = SlotHash_Mix(h3, get_unaligned_le64(front + 3));
            h0 = SlotHash_Mix(h0, get_unaligned_le64(rear));
            h1 = SlotHash_Mix(h1, get_unaligned_le64(rear + 1));
            h2 = SlotHash_Mix(h2, get_unaligned_le64(rear + 2));
            h3 = SlotHash_Mix(h3, get_unaligned_le64(rear + 3));
        }
    }
    slots[0] = SlotHash_Fold(h0, bits);
    slots[1] = SlotHash_Fold(h1, bits);
    slots[2] = SlotHash_Fold(h2, bits);
    slots[3] = SlotHash_Fold(h3, bits);
}
// The slot number of the L bytes at key in a source that ends at end. It
// hashes in place where 8 bytes are readable, else a zero-padded copy of the
// key, which gets the same slot; nothing at or past end is read.
static inline uint32_t SlotOfBlock(const uint8_t *key, uint32_t L, const uint8_t *end, int32_t bits)
{
    if ((uint64_t)(end - key) >= 8)
        return FNV1A_Tikka_Orrin(key, L, bits);
    uint8_t copy[8] = {};
    memcpy(copy, key, L);
    return FNV1A_Tikka_Orrin(copy, L, bits);
}

// ---- The scratch of one thread ----
enum {
    DESCENT_STACK_ENTRIES = 24576, // (node, direction) pairs: a walk may step down 12,288 times
    TRAVERSAL_STACK_NODES = 24576, // depth limit of the move's walk
};
struct IndexScratch {
    // LEAF receives every node read that is to be changed (and every
    // swap-file read); LEAFNEW is the new right-hand node of a parent being
    // split. Walks that only compare read memory nodes where they lie.
    uint8_t LEAF[MAX_NODE_SIZE];
    uint8_t LEAFNEW[MAX_NODE_SIZE];
    // The last descent's path from the root down: (node reference,
    // direction 0, 8 or 16) pairs, descent_pairs of them.
    uint64_t descent[DESCENT_STACK_ENTRIES];
    uint32_t descent_pairs;
    // The move's walk: the nodes entered and the child to try next in each (-1: none left).
    uint8_t *traversal_node[TRAVERSAL_STACK_NODES];
    int8_t traversal_next[TRAVERSAL_STACK_NODES];
    // The thread's chunk of the pool while threads build (Index::pool_slack),
    // or, with pool_placed, the place found beforehand for the nodes of the
    // slot range it moves into the swap file: nodes are placed at
    // pool_chunk_at, up to pool_chunk_end, and the bytes of the nodes placed
    // since the pool's pointer last took them are pool_bytes.
    uint64_t pool_chunk_at;
    uint64_t pool_chunk_end;
    uint64_t pool_bytes;
    bool pool_placed;
    // Counted swap-file node reads and node-data writes made with this scratch.
    uint64_t Node_FreadCount;
    uint64_t Node_FwriteCount;
    // The detail of the last failed swap-file operation made with this scratch.
    TvFailure failure;
    // Pool_ReadAhead's view of the mapped swap file from this thread: the
    // nodes fetched in the current window, the thread's major page faults
    // when it began, whether it reads pages ahead, and how many windows in a
    // row have.
    uint32_t prefetch_nodes;
    uint64_t prefetch_faults;
    bool prefetch_pages;
    uint32_t prefetch_windows;
};
// A zeroed scratch from the allocator (TV_MEMORY_DENIED when refused), and its release.
TvStatus IndexScratch_Create(IndexScratch **scratch);
void IndexScratch_Free(IndexScratch *scratch);

// ---- Walking the DEFRAGMENTED trees (for the match finder) ----
// Looks the L key bytes up in the DEFRAGMENTED tree rooted at root (a slot's
// value, 0 for an empty tree). *field receives a pointer to the 8-byte field
// of the matching key record (unaligned, little-endian: use
// get/put_unaligned_le64), or nullptr when the key is absent; *node receives
// the reference of the node holding it (set only when found). For the
// internal pool and the mapped swap file the pointer is into the node
// itself; for a swap file reached by positioned reads it is into
// scratch->LEAF, which holds a copy of the node. Either way it stays valid
// until the next call with this scratch. Fails with
// TV_DESCENT_STACK_OVERFLOW for a walk that would step down a 12,289th time,
// or TV_SWAP_READ_FAILED.
TvStatus Defrag_Find(const Index *index, IndexScratch *scratch, uint64_t root, uint32_t L, const uint8_t *key,
                     uint8_t **field, uint64_t *node);
// Whether the L >= 4 bytes at a and at b are the same. Words of 8 bytes are
// compared, the last one ending at the keys' end; nothing beyond them is
// read.
static inline bool Key_Equal(const uint8_t *a, const uint8_t *b, uint32_t L)
{
    if (L < 8)
        return get_unaligned_le32(a) == get_unaligned_le32(b) &&
               get_unaligned_le32(a + L - 4) == get_unaligned_le32(b + L - 4);
    uint64_t differ = get_unaligned_le64(a + L - 8) ^ get_unaligned_le64(b + L - 8);
    for (uint32_t at = 0; at + 8 < L; at += 8)
        differ |= get_unaligned_le64(a + at) ^ get_unaligned_le64(b + at);
    return differ == 0;
}
// Whether the first key record of the node at bytes holds the L >= 4 key
// bytes at key: the comparison that decides nearly every look-up of the
// match finder, since a slot's tree mostly holds one key or two and the
// first is the one looked up; Defrag_Find finds such a key at its first
// comparison.
static inline bool Node_FirstKeyIs(const uint8_t *bytes, uint32_t L, const uint8_t *key)
{
    return Key_Equal(bytes + KeySlotOffset(L, 0) + 1, key, L);
}
// Writes the 8 bytes into the field at offset of a DEFRAGMENTED node (the
// offset of a field that Defrag_Find returned within its node: from the
// node's address in the internal pool and the mapped swap file, from
// scratch->LEAF in a swap file without its mapping): in place in the
// internal pool, as one counted write of the field alone in the swap file,
// through the mapping or positioned (TV_SWAP_WRITE_FAILED). Nothing else of
// the node changes, so it need not be read again first.
TvStatus Defrag_WriteField(const Index *index, IndexScratch *scratch, uint64_t node, uint32_t offset,
                           const uint8_t *bytes);
// Starts reading the page of the node at ref of the mapped swap file from
// the disk, in the background, while the pages walked lately from this
// scratch have often been missing from memory (a file larger than the page
// cache): the reads of the walks ahead then overlap instead of each walk
// waiting for its own. Nothing happens for another store, or while the
// pages are in memory. The test is this thread's major page faults (pages
// that had to be read) per node in a window of a few thousand nodes without
// read-ahead: so a file that fits in memory costs no system call per walk,
// and a file that does not has one window in eight measured again. Call it
// for the root of a walk some walks before it is made.
void Pool_ReadAhead(const Index *index, IndexScratch *scratch, uint64_t ref);
// The bytes of the pool that its trees take (the allocation pointer less the base).
uint64_t Pool_UsedBytes(const Index *index);
// The bytes that the trees of order k take in the pool.
uint64_t Pool_OrderBytes(const Index *index, int k);
// Where the swap file is mapped, the trees of order k in memory of their
// own for the walks of a stretch (codec/lanes.cpp): read in, in large reads
// in file order, so that the registrations write to memory alone, instead
// of pages that the kernel writes back while they are still being written
// to, again and again; Pool_ReturnOrder writes them back in one pass. The
// first and last page, shared with the next order's trees, stay in the
// mapping. *taken says whether the trees were taken: not for another
// store, nor where the memory or the mapping could not be had (the walks
// then go to the mapping as before). Fails with TV_SWAP_READ_FAILED (the
// detail in scratch->failure) when the file could not be read.
TvStatus Pool_TakeOrder(const Index *index, IndexScratch *scratch, int k, bool *taken);
// Writes the trees of order k, taken by Pool_TakeOrder, back to the swap
// file and gives their memory up. Fails with TV_SWAP_WRITE_FAILED (the
// detail in scratch->failure); the trees must not be walked again then.
TvStatus Pool_ReturnOrder(const Index *index, IndexScratch *scratch, int k);
// TV_SWAP_PAGE_LOST (with the page in scratch->failure) once the swap
// file's mapping has lost a page: the disk or the file system could not
// keep it (a full disk where blocks could not be reserved, a failing disk,
// a file cut short by someone else), so no tree in it can be trusted any
// more. The build asks after every pass and the match finder as it goes;
// a run that ends without asking may have read zeros for lost nodes.
TvStatus Pool_CheckPages(const Index *index, IndexScratch *scratch);
// The build is done and the walks begin, where the swap file is mapped:
// from here on a page missing from memory is read alone, since the walks
// go through the trees in no order. Until then the kernel reads ahead
// around a missing page, which for the build, writing the file front to
// back from the pool's pointer, makes the new pages many at a time.
// Nothing for another store.
void Pool_StartWalks(const Index *index);

// ---- Building ----
// The console line printed before every restart. Tessivane prints the same
// text when no restart is left or the pool is full.
inline constexpr char INDEX_POOL_FULL[] = "\nMarrowkind: Failure! Increment 'Memory for B-trees'!";
// Builds the index over size >= 4 bytes of source (nothing outside
// [source, source + size) is read), using target (target_size bytes,
// zero-filled as calloc gives it: each pass clears only the bytes the pass
// before it dirtied) as the store of the temporary trees, and scratch for
// the tree operations. Creates the pot and the pool, prints the build's
// console lines to the settings' console and appends the input's name to
// the ratio-graph file. On a failure its status is returned at once (the
// swap-file detail in scratch->failure); whatever was created stays in the
// index until Index_Free.
TvStatus BuildIndex(Index *index, IndexScratch *scratch, const uint8_t *source, uint64_t size, uint8_t *target,
                    uint64_t target_size);
