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
//
// With a team of threads the positions are cut into B blocks of
// consecutive positions, and steps 1 and 3 run block by block on every
// thread. Each block counts into its own row of a B x buckets matrix; the
// prefix sum then runs over the matrix bucket by bucket and, within a
// bucket, block by block, so block j of bucket b starts right after the
// entries of blocks 0 .. j - 1 of the same bucket. Every block appends its
// positions in ascending order from its own start, so the result is the
// one-block sort's, entry for entry, whatever the number of blocks. The
// matrix costs 8 bytes per block and bucket, and B is kept so that it
// stays below 2 bytes per position. The slot hash costs as much as the
// rest of a sweep together for the longer orders (it goes over every byte
// of the building block), so with a team step 1 keeps the slot of each
// position, which step 3 and the passes' sweeps read back; step 3 writes
// it beside each entry as well, for the build threads, which read the
// slots of a range's entries in turn (by position they come from all over
// the array, a cache line for every 4 bytes). Step 1 is compiled for each
// indexed key length, so that the hash's rounds are unrolled, and step 3
// fetches the two places of the entry PLACE_AHEAD positions on before it
// stores: a block's buckets are thousands of lines, too many for the
// cache. Both together took the sort of the 15 orders at 64 MiB from 3.4
// to 2.6 s on four threads.
#include "pass_buckets.h"

#include <cstdlib>
#include <cstring>

#include "index_internal.h"
#include "workers.h"

namespace {

// Blocks of the positions: as many as the team can use, each of at least
// MIN_BLOCK positions, and few enough that the count matrix stays below
// 2 bytes per position.
enum : uint64_t { BLOCKS_PER_THREAD = 4, MIN_BLOCK = 1 << 14 };
// Positions between the fetch of an entry's places and its stores.
enum : uint64_t { PLACE_AHEAD = 32 };

uint64_t BlockCount(const WorkerTeam *team, uint64_t count, uint64_t bucket_count)
{
    uint64_t blocks = team != nullptr ? (uint64_t)WorkerTeam_Size(team) * BLOCKS_PER_THREAD : 1;
    if (blocks > count / MIN_BLOCK)
        blocks = count / MIN_BLOCK;
    if (blocks > count / (4 * bucket_count))
        blocks = count / (4 * bucket_count);
    return blocks > 0 ? blocks : 1;
}

// One sort: the order's positions, cut into `blocks` blocks, and the matrix
// rows[j * bucket_count + b], the count and then the next free entry of
// block j in bucket b.
template <typename Position> struct CountingSort {
    Position *out;
    uint32_t *slots; // the slot of each position, kept by step 1 (nullptr: hashed again)
    uint32_t *entry_slots; // the slot of each entry, written beside it by step 3 (nullptr: not kept)
    uint64_t *starts;
    uint64_t *rows;
    uint64_t bucket_count;
    uint64_t blocks;
    const uint8_t *source;
    const uint8_t *end;
    uint32_t L;
    uint64_t count;
    int bits;
    int shift;

    uint64_t BlockBegin(uint64_t j) const { return count * j / blocks; }
    uint32_t SlotOf(uint64_t q) const { return SlotOfBlock(source + q, L, end, bits); }

    // Step 1 for the positions [begin, end), whose 8-byte loads all stay
    // inside the source, compiled for each indexed key length
    // (WithKeyLength) so that the hash's rounds are unrolled.
    template <typename Length> void CountInPlace(uint64_t *row, uint64_t begin, uint64_t end, Length length) const
    {
        if (slots != nullptr) {
            for (uint64_t q = begin; q < end; q++) {
                const uint32_t slot = FNV1A_Tikka_Orrin(source + q, length, bits);
                slots[q] = slot;
                row[slot >> shift]++;
            }
        } else {
            for (uint64_t q = begin; q < end; q++)
                row[FNV1A_Tikka_Orrin(source + q, length, bits) >> shift]++;
        }
    }

    static void Count(void *context, uint32_t worker, uint64_t j)
    {
        (void)worker;
        const CountingSort *sort = (const CountingSort *)context;
        uint64_t *const row = sort->rows + j * sort->bucket_count;
        memset(row, 0, sort->bucket_count * sizeof *row);
        const uint64_t begin = sort->BlockBegin(j), end = sort->BlockBegin(j + 1);
        // The last few positions of the short lengths hash a padded copy (SlotOfBlock).
        const uint64_t size = (uint64_t)(sort->end - sort->source);
        const uint64_t padded = size >= 8 ? size - 7 : 0;
        const uint64_t in_place = end < padded ? end : begin > padded ? begin : padded;
        WithKeyLength(sort->L, [&](auto length) { sort->CountInPlace(row, begin, in_place, length); });
        uint32_t *const slots = sort->slots;
        for (uint64_t q = in_place; q < end; q++) {
            const uint32_t slot = sort->SlotOf(q);
            if (slots != nullptr)
                slots[q] = slot;
            row[slot >> sort->shift]++;
        }
    }

    // Bucket b starts where b - 1 ends; block j of b right after blocks 0 .. j - 1 of b.
    void PrefixSum() const
    {
        uint64_t next = 0;
        for (uint64_t b = 0; b < bucket_count; b++) {
            starts[b] = next;
            for (uint64_t j = 0; j < blocks; j++) {
                const uint64_t n = rows[j * bucket_count + b];
                rows[j * bucket_count + b] = next;
                next += n;
            }
        }
        starts[bucket_count] = next;
    }

    static void Scatter(void *context, uint32_t worker, uint64_t j)
    {
        (void)worker;
        const CountingSort *sort = (const CountingSort *)context;
        uint64_t *const row = sort->rows + j * sort->bucket_count;
        const uint32_t *const slots = sort->slots;
        const uint64_t begin = sort->BlockBegin(j), end = sort->BlockBegin(j + 1);
        uint64_t q = begin;
        if (slots != nullptr && sort->entry_slots != nullptr && end - begin > PLACE_AHEAD) {
            for (; q < end - PLACE_AHEAD; q++) {
                const uint64_t ahead = row[slots[q + PLACE_AHEAD] >> sort->shift];
                __builtin_prefetch(sort->out + ahead, 1);
                __builtin_prefetch(sort->entry_slots + ahead, 1);
                const uint32_t slot = slots[q];
                const uint64_t at = row[slot >> sort->shift]++;
                sort->out[at] = (Position)q;
                sort->entry_slots[at] = slot;
            }
        }
        for (; q < end; q++) {
            const uint32_t slot = slots != nullptr ? slots[q] : sort->SlotOf(q);
            const uint64_t at = row[slot >> sort->shift]++;
            sort->out[at] = (Position)q;
            if (sort->entry_slots != nullptr)
                sort->entry_slots[at] = slot;
        }
    }

    void Run(WorkerTeam *team)
    {
        RunJob(team, Count);
        PrefixSum();
        RunJob(team, Scatter);
    }

    void RunJob(WorkerTeam *team, WorkerJob job)
    {
        if (team != nullptr)
            WorkerTeam_Run(team, blocks, job, this);
        else
            for (uint64_t j = 0; j < blocks; j++)
                job(this, 0, j);
    }
};

template <typename Position>
TvStatus SortInto(PassBuckets *buckets, Position **out, WorkerTeam *team, const uint8_t *source, uint64_t size,
                  uint32_t L, int bits, int shift, uint64_t bucket_count)
{
    // Room for the positions of the longest order, key length 4.
    TV_FORWARD_IF_ERROR(Index_Reserve(out, &buckets->capacity, size - 3));
    const uint64_t blocks = BlockCount(team, buckets->count, bucket_count);
    TV_FORWARD_IF_ERROR(Index_Reserve(&buckets->rows, &buckets->rows_capacity, blocks * bucket_count));
    if (team != nullptr) {
        TV_FORWARD_IF_ERROR(Index_Reserve(&buckets->slots, &buckets->slots_capacity, size - 3));
        TV_FORWARD_IF_ERROR(Index_Reserve(&buckets->entry_slots_room, &buckets->entry_slots_capacity, size - 3));
    }
    uint32_t *const slots = team != nullptr ? buckets->slots : nullptr;
    uint32_t *const entry_slots = team != nullptr ? buckets->entry_slots_room : nullptr;
    CountingSort<Position> sort{*out,         slots,  entry_slots,   buckets->starts, buckets->rows,
                                bucket_count, blocks, source,        source + size,   L,
                                buckets->count, bits, shift};
    buckets->slot_of = slots;
    buckets->entry_slots = entry_slots;
    sort.Run(team);
    return TV_OK;
}

} // namespace

TvStatus PassBuckets_Sort(PassBuckets *buckets, WorkerTeam *team, const uint8_t *source, uint64_t size, uint32_t L,
                          int bits, int chunk)
{
    buckets->count = Index_PositionCount(size, L);
    buckets->slot_of = nullptr;
    buckets->entry_slots = nullptr;
    const int pass_bits = bits - chunk;
    const int cap_bits = Index_FloorLog2(buckets->count >> 4);
    const int bucket_bits = pass_bits < cap_bits ? pass_bits : cap_bits;
    buckets->whole_sweep = bucket_bits == 0;
    if (buckets->whole_sweep)
        return TV_OK;
    buckets->pass_shift = pass_bits - bucket_bits;
    const uint64_t bucket_count = uint64_t{1} << bucket_bits;
    TV_FORWARD_IF_ERROR(Index_Reserve(&buckets->starts, &buckets->starts_capacity, bucket_count + 1));
    const int shift = bits - bucket_bits;
    if (size <= (uint64_t{1} << 32))
        return SortInto(buckets, &buckets->narrow, team, source, size, L, bits, shift, bucket_count);
    return SortInto(buckets, &buckets->wide, team, source, size, L, bits, shift, bucket_count);
}

void PassBuckets_Free(PassBuckets *buckets)
{
    free(buckets->narrow);
    free(buckets->wide);
    free(buckets->starts);
    free(buckets->rows);
    free(buckets->slots);
    free(buckets->entry_slots_room);
    *buckets = PassBuckets{};
}
