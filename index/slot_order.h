// slot_order.h - the source positions of one order sorted into small slot ranges, each entry with its slot, so that a pass of the one-thread build meets its slots in ascending order.
#pragma once

#include <cstdint>

#include "pass_buckets.h"
#include "status.h"

// The positions q = 0 .. count - 1 of an order (the BB of length L at q),
// grouped by bucket, slot(q) >> shift, and ascending within a bucket. A
// bucket covers 2^shift slots and belongs to exactly one pass; pass p owns
// the 2^pass_shift buckets from p << pass_shift on. Each entry is
// (slot << 32) | q, so the sweep hashes no position again.
//
// The buckets are small (about POSITIONS_PER_BUCKET positions each), so
// that the slots of hash pool 15 that a bucket touches, and the temporary
// nodes its insertions allocate, stay in the cache while the bucket is
// swept; hash pool 15 is then walked in ascending order instead of at
// random, and the temporary trees of neighbouring slots lie side by side
// in the Target Buffer, which the move walks in the same slot order.
//
// Memory: 9 bytes per position (the entries and `taken`), allocated once
// for the longest order, plus 44 bytes per bucket (its start, and its tally
// when an order is swept whole) and a byte per slot of a bucket (at most
// 64 KiB). Only for sources below
// 4 GiB (positions fit 32 bits) and passes no more numerous than a
// sixteenth of the positions; the builder sorts by pass alone otherwise
// (pass_buckets.h).
enum { SIGHTED_SLOT_BITS = 16 };

// What the one-thread build counted before bucket b of an order swept and
// moved whole (builder.cpp): the temporary nodes of the buckets before it,
// the keys their moves took out, the swap-file reads and writes so far,
// and the pool's free bytes as b's move began.
struct BucketTally {
    uint64_t nodes, keys, freads, fwrites, free_bytes;
};

struct SlotOrder {
    uint64_t *entries;        // (slot << 32) | position, bucket by bucket
    uint64_t capacity;        // entries room was allocated for
    // Bucket b holds entries starts[b] .. starts[b + 1] - 1. Four bytes each
    // (the positions fit 32 bits): the sort's counts and cursors, one per
    // bucket and each touched at random, are then half the lines (512 KiB
    // for the 2^17 buckets of 128 MiB of source, a core's second-level
    // cache).
    uint32_t *starts;
    uint64_t starts_capacity; // buckets room was allocated for (plus one)
    uint64_t count;           // positions of the order
    // The nodes the insertion of each entry took in the last sweep of its
    // pass, from which the builder finds, for a pass that overflows the
    // Target Buffer, the position at which the full sweep stops (1 byte per
    // position of the longest order, allocated at the first pass swept).
    uint8_t *taken;
    uint64_t taken_capacity;
    // The sightings of each slot of the bucket being swept, by its low
    // bucket_shift bits, counted up to 2 (SweepBucket in builder.cpp): all
    // zero between buckets. 2^bucket_shift bytes, nullptr when a bucket
    // covers more than 2^SIGHTED_SLOT_BITS slots (tiny sources only).
    uint8_t *sightings;
    uint64_t sightings_capacity;
    // One per bucket and one more (40 bytes each), for the orders swept
    // whole ahead of their passes.
    BucketTally *tallies;
    uint64_t tallies_capacity;
    // The 4-byte words of the scratch that the last sort wrote, from its start.
    uint64_t scratch_used;
    int bucket_shift;         // bucket of slot n: n >> bucket_shift
    int pass_shift;           // pass p owns the buckets p << pass_shift .. ((p + 1) << pass_shift) - 1
};

// Whether the positions of a source of size bytes can be sorted so for
// passes of 2^chunk slots out of 2^bits.
bool SlotOrder_Fits(uint64_t size, uint32_t L, int bits, int chunk);
// Sorts the positions of the order of key length L; SlotOrder_Fits must
// hold. The caller lends `scratch`, room 4-byte words (the builder lends
// the Target Buffer, idle between passes): the positions whose slots it
// holds are hashed once, the others twice; the first scratch_used words
// are left dirty. The arrays grow to the largest order seen and are kept;
// TV_MEMORY_DENIED when they cannot.
TvStatus SlotOrder_Sort(SlotOrder *order, const uint8_t *source, uint64_t size, uint32_t L, int bits, int chunk,
                        uint32_t *scratch, uint64_t room);
// After a restart: makes the sorted positions serve passes of 2^chunk
// slots out of 2^bits, which they can while a bucket is no wider than a
// pass; false when they must be sorted again. The buckets and entries stay.
bool SlotOrder_Repass(SlotOrder *order, int bits, int chunk);
// Makes room for `taken` for every entry of the order.
TvStatus SlotOrder_ReserveTaken(SlotOrder *order);
void SlotOrder_Free(SlotOrder *order);

// The entries of pass `pass`.
static inline PassRange SlotOrder_Range(const SlotOrder *order, uint64_t pass)
{
    return PassRange{order->starts[pass << order->pass_shift], order->starts[(pass + 1) << order->pass_shift]};
}
// Whether the entries of every pass come in ascending position order, as
// the full sweep meets them: one bucket per pass.
static inline bool SlotOrder_IsSourceOrder(const SlotOrder *order) { return order->pass_shift == 0; }
