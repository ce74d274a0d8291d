// pass_buckets.cpp - a stable counting sort of an order's positions by the pass whose slot range their building blocks hash into.
//
// The full sweep of the builder hashes every position of the source in
// every pass and keeps the 1/P of them that fall into the pass's slot
// range, so an order of P passes hashes the source P times. Sorting the
// positions by pass once per order makes a pass cost its own positions
// only. The sort is a counting sort over the bucket number slot >> shift:
//
//  1. hash every position and count the positions of each bucket;
//  2. turn the counts into bucket starts (a prefix sum);
//  3. hash every position again and append it to its bucket.
//
// Positions enter their bucket in ascending order, so within a pass the
// insertions come in exactly the order of the full sweep: every temporary
// tree, every Target Buffer allocation and the position at which the buffer
// runs full are the same. Hashing twice instead of keeping the slot of each
// position halves the memory (one position per entry) for a few
// nanoseconds per position; the pass hashes its positions a third time.
#include "pass_buckets.h"

#include <cstdlib>
#include <cstring>

#include "index_internal.h"

namespace {

// floor(log2(n)) for n >= 1, 0 for n = 0.
int FloorLog2(uint64_t n)
{
    return n == 0 ? 0 : 63 - __builtin_clzll(n);
}

// Makes room for `needed` entries, dropping what the array held;
// TV_MEMORY_DENIED when the allocator refuses.
template <typename T> TvStatus Reserve(T **array, uint64_t *capacity, uint64_t needed)
{
    if (*capacity >= needed)
        return TV_OK;
    free(*array);
    *array = (T *)Index_Calloc(needed * sizeof(T));
    *capacity = *array != nullptr ? needed : 0;
    return *array != nullptr ? TV_OK : TV_MEMORY_DENIED;
}

template <typename Position>
void CountingSort(Position *out, uint64_t *starts, uint64_t bucket_count, const uint8_t *source, uint64_t size,
                  uint32_t L, uint64_t count, int bits, int shift)
{
    const uint8_t *const end = source + size;
    memset(starts, 0, (bucket_count + 1) * sizeof *starts);
    for (uint64_t q = 0; q < count; q++)
        starts[((uint64_t)SlotOfBlock(source + q, L, end, bits) >> shift) + 1]++;
    for (uint64_t b = 1; b <= bucket_count; b++)
        starts[b] += starts[b - 1];
    // starts[b] is the next free entry of bucket b; afterwards it is the end
    // of bucket b, which is the start of b + 1, so the starts move up by one.
    for (uint64_t q = 0; q < count; q++)
        out[starts[(uint64_t)SlotOfBlock(source + q, L, end, bits) >> shift]++] = (Position)q;
    for (uint64_t b = bucket_count - 1; b > 0; b--)
        starts[b] = starts[b - 1];
    starts[0] = 0;
}

} // namespace

TvStatus PassBuckets_Sort(PassBuckets *buckets, const uint8_t *source, uint64_t size, uint32_t L, int bits, int chunk)
{
    buckets->count = size >= L ? size - L + 1 : 0;
    const int pass_bits = bits - chunk;
    const int cap_bits = FloorLog2(buckets->count >> 4);
    const int bucket_bits = pass_bits < cap_bits ? pass_bits : cap_bits;
    buckets->whole_sweep = bucket_bits == 0;
    if (buckets->whole_sweep)
        return TV_OK;
    buckets->pass_shift = pass_bits - bucket_bits;
    const uint64_t bucket_count = uint64_t{1} << bucket_bits;
    TV_FORWARD_IF_ERROR(Reserve(&buckets->starts, &buckets->starts_capacity, bucket_count + 1));
    // Room for the positions of the longest order, key length 4.
    const uint64_t most = size - 3;
    const int shift = bits - bucket_bits;
    if (size <= (uint64_t{1} << 32)) {
        TV_FORWARD_IF_ERROR(Reserve(&buckets->narrow, &buckets->capacity, most));
        CountingSort(buckets->narrow, buckets->starts, bucket_count, source, size, L, buckets->count, bits, shift);
    } else {
        TV_FORWARD_IF_ERROR(Reserve(&buckets->wide, &buckets->capacity, most));
        CountingSort(buckets->wide, buckets->starts, bucket_count, source, size, L, buckets->count, bits, shift);
    }
    return TV_OK;
}

void PassBuckets_Free(PassBuckets *buckets)
{
    free(buckets->narrow);
    free(buckets->wide);
    free(buckets->starts);
    *buckets = PassBuckets{};
}
