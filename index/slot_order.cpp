// slot_order.cpp - a stable counting sort of an order's positions by small slot ranges, keeping each position's slot.
//
// The sort is the counting sort of pass_buckets.cpp with finer buckets:
//
//  1. hash every position and count the positions of each bucket;
//  2. turn the counts into bucket starts (a prefix sum);
//  3. append (slot, position) to its bucket, position by position.
//
// Step 1 is the kernel of pass_buckets.cpp (CountSlots), into starts[b + 1].
// Positions enter their bucket in ascending order, so every temporary tree
// receives its building blocks in the order of the full sweep and takes
// the same shape; only the order in which different trees grow changes.
// Step 3 takes the slots that step 1 noted in a scratch array lent by the
// caller (4 bytes per position) and hashes again only the positions beyond
// its room: at 128 MiB of source the Target Buffer holds the slots of 7 in
// 8 positions, and hashing all of them twice cost a third of the sort. Its
// stores go to as many places as there are buckets, more lines than the
// cache holds, so for the noted slots each store's line is fetched a few
// positions ahead.
//
// A sort in two steps, first into 2^8 to 2^10 coarse buckets whose next
// entries stay in the core's cache and then each coarse bucket, copied into
// the scratch, into its fine buckets, gives the same entries; measured
// over the 15 orders it took 2.6 s against 1.9 s at 16 MiB, 10.6 against
// 9.3 s at 64 MiB and 21.4 against 22.4 s at 128 MiB. With the lines
// fetched ahead the single scatter waits little on memory, and the second
// step's three passes over the entries cost more than what it saves.
#include "slot_order.h"

#include <cstdlib>
#include <cstring>

#include "index_internal.h"

namespace {

// Positions per bucket aimed at: the slots and the nodes of a bucket then
// take a few kilobytes.
enum { POSITIONS_PER_BUCKET = 1024 };
// Positions between the fetch of an entry's place and its store.
enum { PLACE_AHEAD = 48 };

// Buckets of an order: 2^result, at least one per pass, at most one per slot.
int BucketBits(uint64_t count, int bits, int chunk)
{
    const int pass_bits = bits - chunk;
    const int aimed = Index_FloorLog2(count / POSITIONS_PER_BUCKET);
    const int wanted = aimed > pass_bits ? aimed : pass_bits;
    return wanted < bits ? wanted : bits;
}

} // namespace

bool SlotOrder_Fits(uint64_t size, uint32_t L, int bits, int chunk)
{
    const uint64_t count = Index_PositionCount(size, L);
    return size <= (uint64_t{1} << 32) && bits - chunk <= Index_FloorLog2(count >> 4);
}

TvStatus SlotOrder_Sort(SlotOrder *order, const uint8_t *source, uint64_t size, uint32_t L, int bits, int chunk,
                        uint32_t *scratch, uint64_t room)
{
    const uint64_t count = Index_PositionCount(size, L);
    const int bucket_bits = BucketBits(count, bits, chunk);
    const int shift = bits - bucket_bits;
    const uint64_t buckets = uint64_t{1} << bucket_bits;
    order->count = count;
    order->bucket_shift = shift;
    order->pass_shift = bucket_bits - (bits - chunk);
    TV_FORWARD_IF_ERROR(Index_Reserve(&order->starts, &order->starts_capacity, buckets + 1));
    // Room for the positions of the longest order, key length 4.
    TV_FORWARD_IF_ERROR(Index_Reserve(&order->entries, &order->capacity, size >= 4 ? size - 3 : 1));
    if (shift <= SIGHTED_SLOT_BITS)
        TV_FORWARD_IF_ERROR(Index_Reserve(&order->sightings, &order->sightings_capacity, uint64_t{1} << shift));
    uint32_t *const starts = order->starts;
    uint64_t *const entries = order->entries;
    const uint8_t *const end = source + size;
    // The positions whose slots the scratch holds.
    const uint64_t noted = scratch == nullptr ? 0 : room < count ? room : count;
    memset(starts, 0, (buckets + 1) * sizeof *starts);
    CountSlots(source, size, L, bits, shift, 0, count, starts + 1, scratch, noted);
    for (uint64_t b = 1; b <= buckets; b++)
        starts[b] += starts[b - 1];
    // starts[b] is the next free entry of bucket b; afterwards it is the end
    // of bucket b, which is the start of b + 1, so the starts move up by one.
    // Over the noted slots, the entry that a position PLACE_AHEAD further on
    // goes to is fetched for writing first: the buckets' next entries are
    // too many lines for the cache, so a store would otherwise wait for its
    // line.
    const uint64_t ahead = noted > PLACE_AHEAD ? noted - PLACE_AHEAD : 0;
    for (uint64_t q = 0; q < ahead; q++) {
        __builtin_prefetch(entries + starts[scratch[q + PLACE_AHEAD] >> shift], 1);
        const uint64_t slot = scratch[q];
        entries[starts[slot >> shift]++] = slot << 32 | q;
    }
    for (uint64_t q = ahead; q < count; q++) {
        const uint64_t slot = q < noted ? scratch[q] : SlotOfBlock(source + q, L, end, bits);
        entries[starts[slot >> shift]++] = slot << 32 | q;
    }
    for (uint64_t b = buckets; b > 0; b--)
        starts[b] = starts[b - 1];
    starts[0] = 0;
    order->scratch_used = noted;
    return TV_OK;
}

bool SlotOrder_Repass(SlotOrder *order, int bits, int chunk)
{
    const int bucket_bits = bits - order->bucket_shift;
    if (bits - chunk > bucket_bits)
        return false;
    order->pass_shift = bucket_bits - (bits - chunk);
    return true;
}

TvStatus SlotOrder_ReserveTaken(SlotOrder *order)
{
    // Room for the positions of the longest order, key length 4.
    const uint64_t most = order->capacity > order->count ? order->capacity : order->count;
    return order->taken_capacity >= order->count ? TV_OK : Index_Reserve(&order->taken, &order->taken_capacity, most);
}

void SlotOrder_Free(SlotOrder *order)
{
    free(order->tallies);
    free(order->sightings);
    free(order->taken);
    free(order->entries);
    free(order->starts);
    *order = SlotOrder{};
}
