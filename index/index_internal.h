// index_internal.h - what the builder and the B-tree code share inside the match index.
#pragma once

#include "index.h"

// ---- Start-up checks and failures ----
// Rejects a hashsize outside 0..32 or a negative treesize before anything of
// the index exists: one "Marrowkind: " line naming the value and the range,
// exit code 7. The builder calls it first.
void ValidateTuning();
// Prints line with puts (which adds the line break), flushes standard output
// so that every message before it has come out, and ends the process.
[[noreturn]] void Index_Fail(const char *line, int code);
// The failures that several places of the index end the run with.
inline constexpr char INDEX_MEMORY_DENIED[] = "\nMarrowkind: Needed memory allocation denied!\n";
inline constexpr char INDEX_POOL_FULL[] = "\nMarrowkind: Failure! Increment 'Memory for B-trees'!";
// A zero-filled block of bytes from the allocator (untouched pages cost
// nothing), in huge pages where the system gives them; when it is denied
// the run ends with INDEX_MEMORY_DENIED, code 7.
void *Index_Calloc(uint64_t bytes);
// The same, for a block whose first 64-byte-aligned address past its start
// is used: returns the block's start rounded down to 64, plus 64.
uintptr_t Index_CallocAligned(uint64_t block_bytes);

// ---- Stores ----
// A tree's nodes live either in memory (temporary trees in the Target
// Buffer, DEFRAGMENTED trees in the internal pool: references are
// addresses) or in the swap file (external DEFRAGMENTED trees: references
// are file offsets, never below 14).
enum NodeStore { STORE_MEMORY, STORE_SWAP };

// Node I/O. A read copies the 2L + 42 bytes of the node into LEAF (swap:
// one positioned read, counted). A write stores an extent of a node: a whole
// node, one key record or one 8-byte child reference (swap: one positioned
// write, counted). A failed swap-file read or write ends the process with a
// "Marrowkind: " message and code 7.
void Node_Read(NodeStore store, uint64_t ref, uint32_t L);
void Node_Write(NodeStore store, uint64_t ref, uint32_t offset, const void *bytes, uint32_t length);
extern uint64_t Node_FreadCount;  // node reads from the swap file
extern uint64_t Node_FwriteCount; // writes of node data to the swap file

// ---- Hash pot ----
void PrintRevisionLine();
void CreateHashPot(); // prints its allocation line; exit 7 when denied

// ---- B-tree pool (the DEFRAGMENTED trees) ----
void PrintPoolSizeLine();
void CreatePool(); // internal or external by BSTorBtree; exit 7 on failure
NodeStore Pool_Store();
uint64_t Pool_Pointer();          // the allocation pointer (address or file offset)
uint64_t Pool_UsedBytes();        // pointer - base
uint64_t Pool_FreeBytes();        // pool size - used bytes
// Restart: moves the pointer back to mark and zeroes the bytes between, so
// every byte beyond the pointer reads as zero again (not counted as writes).
void Pool_RewindTo(uint64_t mark);
// Bump allocation of ns bytes if free bytes > ns (strictly); returns 0 when full.
uint64_t Pool_Allocate(uint32_t ns);

// ---- Temporary store (the Target Buffer during a pass) ----
struct TempStore {
    uint8_t *start;      // first byte of the scratch buffer
    uint64_t size;       // its length
    uint8_t *next;       // bump pointer: the next free byte
    uint8_t *high_water; // everything from here on is still zero
};
// Makes the whole buffer read as zero again by clearing only what the last
// pass dirtied, and sets the pointer to the start.
void Temp_Reset(TempStore *temp);
// Bump allocation of ns bytes if free bytes (size - (next - start)) > ns,
// strictly; advances high_water along. Returns nullptr when full.
uint8_t *Temp_Allocate(TempStore *temp, uint32_t ns);

// ---- Insertion ----
enum InsertResult { INSERT_DONE, INSERT_STORE_FULL };
// Inserts the key record (marker, L key bytes, count) into the temporary tree
// rooted at *slot; a key already present has its count raised. Reports a
// full store to the caller (the builder restarts the order).
InsertResult Insert_Temporary(TempStore *temp, uint64_t *slot, uint32_t L, const uint8_t *record);
// Inserts into the DEFRAGMENTED tree rooted at *slot in the pool; a key already
// present is left unchanged. A full pool ends the process with code 7.
void Insert_Defragmented(uint64_t *slot, uint32_t L, const uint8_t *record);
