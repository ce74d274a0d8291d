// pass_buckets.h - the source positions of one order grouped by the pass that inserts them, so that a pass visits only its own.
#pragma once

#include <cstdint>

#include "status.h"

struct WorkerTeam;

// The positions q = 0 .. count - 1 of an order (the BB of length L at q)
// ordered by bucket and, within a bucket, ascending. The bucket of q is
// slot(q) >> shift, so every bucket is a run of whole passes (shift >= the
// pass's slot bits c): pass p reads the bucket p >> (shift - c), in which its
// positions come in the order the full sweep meets them.
//
// One bucket per pass as a rule. When the passes outnumber the positions by
// far (tiny scratch buffers only), the buckets are capped at count / 16 and
// a bucket then holds several passes, each of which skips the positions of
// the others: a pass still costs at most 16 positions beyond its own on
// average.
//
// Memory: 4 bytes per position (8 when positions do not fit 32 bits, at
// 4 GiB of source or more), allocated once for the longest order, plus 8
// bytes per bucket and 8 per bucket and block of the sort (one block
// without a team; with one, at most 4 per thread and never more than 2
// bytes per position). A sort with a team also keeps each position's slot,
// 4 bytes per position, so that a position is hashed once per order, and
// the slots once more in the order of the entries, 4 bytes per position,
// and, from 4,096 to 16,384 buckets (64 MiB of source and more), 136 bytes
// per bucket and thread for the lines through which its second step writes
// (at 128 MiB: 8,192 buckets, 1.1 MiB per thread). An order built in a
// single pass needs no buckets at all: its pass is the whole sweep.
struct PassBuckets {
    uint32_t *narrow;        // the positions, while every position fits 32 bits
    uint64_t *wide;          // the positions otherwise
    void *positions_block;   // the block behind them (they start at its first 64-aligned address)
    uint64_t capacity;       // positions room was allocated for
    uint64_t *starts;        // bucket b holds entries starts[b] .. starts[b + 1] - 1
    uint64_t starts_capacity; // buckets room was allocated for
    uint64_t *rows;          // the sort's counts, per block and bucket
    uint64_t rows_capacity;  // entries room was allocated for
    // The slot of every position, by position, as a sort with a team keeps
    // it (nullptr otherwise): its second step and the sweeps of the passes
    // read it instead of hashing the position again.
    const uint32_t *slot_of;
    uint32_t *slots;
    uint64_t slots_capacity;
    // The same slots in the order of the entries (entry k: the slot of
    // position PassBuckets_At(k)), as a sort with a team writes them beside
    // the positions (nullptr otherwise), for the build threads' sorts of
    // their ranges, which read them in turn instead of by position.
    const uint32_t *entry_slots;
    uint32_t *entry_slots_room;
    void *entry_slots_block; // 64-aligned within it, like the positions
    uint64_t entry_slots_capacity;
    // A sort with a team: each thread's lines of every bucket (128 bytes,
    // 64-aligned) and the start of its block in each (8 bytes), through
    // which its second step writes the entries a line at a time.
    uint8_t *lines;
    void *lines_block; // 64-aligned within it, like the positions
    uint64_t lines_bytes;
    uint64_t *firsts;
    uint64_t firsts_capacity;
    uint64_t count;          // positions of the order
    int pass_shift;          // bucket of pass p: p >> pass_shift
    bool whole_sweep;        // a single bucket of all positions in order, with no array behind it
};

// The entries [begin, end) of one pass's bucket.
struct PassRange {
    uint64_t begin, end;
};

// Groups the count positions of the order of key length L over source
// (size bytes) for passes of 2^chunk slots, with `bits` slot bits. Hashes
// every position twice when there is more than one pass, and not at all
// otherwise. With a team (nullptr: the calling thread alone) its threads
// hash and place blocks of positions at once, with the same result, and
// every position is hashed once, its slot kept in slot_of. The
// arrays grow to the largest order seen and are kept; TV_MEMORY_DENIED when
// they cannot.
TvStatus PassBuckets_Sort(PassBuckets *buckets, WorkerTeam *team, const uint8_t *source, uint64_t size, uint32_t L,
                          int bits, int chunk);
void PassBuckets_Free(PassBuckets *buckets);

// Step 1 of the sorts of an order's positions (here and in slot_order.cpp):
// each position q of [begin, end), the BB of length L at q in source (size
// bytes), hashed to its slot of `bits` bits and counted in
// counts[slot >> shift] (a shift of up to 32); the slots of the positions
// below `noted` kept in slots[q] as well. Counts of 8 bytes, or of 4 where
// they cannot pass 2^32 - 1.
template <typename Count>
void CountSlots(const uint8_t *source, uint64_t size, uint32_t L, int bits, int shift, uint64_t begin, uint64_t end,
                Count *counts, uint32_t *slots, uint64_t noted);

// The entries of the bucket that holds pass `pass`.
static inline PassRange PassBuckets_Range(const PassBuckets *buckets, uint64_t pass)
{
    if (buckets->whole_sweep)
        return PassRange{0, buckets->count};
    const uint64_t b = pass >> buckets->pass_shift;
    return PassRange{buckets->starts[b], buckets->starts[b + 1]};
}

// The position of entry k.
static inline uint64_t PassBuckets_At(const PassBuckets *buckets, uint64_t k)
{
    if (buckets->whole_sweep)
        return k;
    return buckets->narrow != nullptr ? buckets->narrow[k] : buckets->wide[k];
}
