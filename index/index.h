// index.h - the match index: hash pot, order-3 B-trees in RAM or in the swap file, and their builder.
//
// After B_tree_Non_Unique_Only_DEFRAGMENTED has run, hash pool k of the pot
// (k = 0..14) roots the DEFRAGMENTED B-trees of key length MatchLens[k],
// which hold every building block of that length occurring twice or more.
// The match finder walks them with Defrag_Find and writes its positions into
// their records. None of this is reentrant: the scratch nodes and the swap
// file are process-wide.
#pragma once

#include <cstdint>
#include <cstring>

// ---- Tuning (set by the command line before building) ----
extern int32_t HashInBITS_GLOBAL;          // bits of a slot number, 0..32 (24)
extern int32_t HashChunkSizeInBITS_GLOBAL; // bits of the slot range of one pass (set by the builder)
extern int32_t RAMpoolInKB_GLOBAL;         // B-tree pool size in units of 2^20 bytes (5120)
extern int32_t BSTorBtree;                 // 3: trees in RAM, 2: trees in the swap file
enum { BTREES_INTERNAL = 3, BTREES_EXTERNAL = 2 };

// Key lengths by order index; the first 15 are indexed.
extern const int32_t MatchLens[16];
enum { ORDER_COUNT = 15 };

// Calendar seconds at which building started; the driver sets it again before encoding.
extern int64_t time1;

// The file every compression appends its ratio trace to.
#define RATIO_GRAPH_FILE "Tessivane.ratio-graph.csv"
// The swap file of the external B-trees.
#define SWAP_FILE "Marrowkind_64bit.swp"

// ---- Hash pot ----
// 16 pools of 2^HashInBITS_GLOBAL slots; a slot holds a node reference or 0.
extern uint64_t *GLOBAL_HASHPOT;
static inline uint64_t *HashPool(int pool)
{
    return GLOBAL_HASHPOT + ((uint64_t)pool << HashInBITS_GLOBAL);
}

// Slot number of the length bytes at key (below 2^HashInBITS_GLOBAL). For
// length <= 8 it loads 8 bytes, so 8 bytes must be readable at key.
uint32_t FNV1A_Tikka_Orrin(const uint8_t *key, uint64_t length);
// The slot number of the L bytes at key in a source that ends at end. It
// hashes in place where 8 bytes are readable, else a zero-padded copy of the
// key, which gets the same slot.
static inline uint32_t SlotOfBlock(const uint8_t *key, uint32_t L, const uint8_t *end)
{
    if ((uint64_t)(end - key) >= 8)
        return FNV1A_Tikka_Orrin(key, L);
    uint8_t copy[8] = {};
    memcpy(copy, key, L);
    return FNV1A_Tikka_Orrin(copy, L);
}

// ---- Nodes ----
// A node of key length L: three 8-byte child references at 0, 8, 16, then
// two key records of L + 9 bytes (marker L or 0 for empty, L key bytes, an
// 8-byte count or position field). References are addresses (RAM) or swap
// file offsets (external); 0 is no node.
enum { MAX_KEY_LENGTH = 128, MAX_NODE_SIZE = 2 * MAX_KEY_LENGTH + 42, MAX_RECORD_SIZE = MAX_KEY_LENGTH + 9 };
static inline uint32_t NodeSize(uint32_t L) { return 2 * L + 42; }
static inline uint32_t KeySlotOffset(uint32_t L, int slot) { return slot == 0 ? 24 : 33 + L; }
static inline uint32_t RecordFieldOffset(uint32_t L) { return L + 1; }

// Scratch node: LEAF receives every node read that is to be changed (and
// every swap-file read). Walks that only compare read memory nodes where
// they lie, and the move reads the temporary nodes in place, so no further
// copies of a node or a key record are kept.
extern uint8_t LEAF[MAX_NODE_SIZE];
extern int fp_outRG; // descriptor of the swap file, -1 while there is none

// ---- Walking the DEFRAGMENTED trees (for the match finder) ----
// Looks the L key bytes up in the DEFRAGMENTED tree rooted at root (a slot's
// value, 0 for an empty tree). Returns a pointer to the 8-byte field of the
// matching key record (unaligned, little-endian: use get/put_unaligned_le64),
// or nullptr when the key is absent; *node receives the reference of the
// node holding it (set only when found). For the internal pool the pointer
// is into the node itself, in the pool; for the external pool it is into
// LEAF, which holds a copy of the node read from the swap file. Either way
// it stays valid until the next call into the index. A walk that would step
// down a 12,289th time ends the process (code 13).
uint8_t *Defrag_Find(uint64_t root, uint32_t L, const uint8_t *key, uint64_t *node);
// Makes a change to the field returned by the last Defrag_Find lasting; call
// it after writing the field and before any other call into the index, with
// that find's node and L. External trees write the node in LEAF back whole
// (2L + 42 bytes at the node's offset, one counted write); internal ones have
// nothing left to do, because the field was changed in place.
void Defrag_Commit(uint64_t node, uint32_t L);

// ---- Building ----
// Builds the index over size >= 4 bytes of source, using target (the Target
// Buffer of size + 335,544,832 bytes) as scratch; argv[1] names the input in
// the ratio-graph file. Prints its reports; on failure ends the process.
// The scratch buffer must arrive zero-filled (as calloc gives it): each pass
// clears only the bytes the pass before it dirtied.
void B_tree_Non_Unique_Only_DEFRAGMENTED(int argc, char **argv, uint8_t *source, uint64_t size, uint8_t *target);
// The same with the scratch buffer's size given, so that restarts can be forced on small inputs.
void BuildIndex(const char *input_name, uint8_t *source, uint64_t size, uint8_t *scratch, uint64_t scratch_size);
