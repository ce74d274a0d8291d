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
// to 2.6 s on four threads. Step 1 hashes four positions at a time, whose
// chains of multiplications then overlap (hash.cpp).
//
// Step 3 by lines. From 4,096 buckets on (64 MiB of source and more, on
// the build threads' ranges) every thread's stores go to twice as many
// lines as a core's cache holds, and each store first reads its line from
// memory, which all threads share. There step 3 keeps, for each bucket, a
// line of the next 16 positions and one of their slots in a thread's own
// buffer, which the cache can keep, and writes them out a whole line at a
// time with stores that pass the cache and read nothing
// (ScatterByLines). A line of the output is written so only where the
// block's stretch of its bucket holds all of it; where the stretches of
// two blocks meet, which two threads may be writing, and where a stretch
// ends, its entries are stored one by one. The arrays are 64-aligned, so
// entry k lies at k % 16 of its line in both. The entries are the same;
// at 128 MiB on 15 threads the scatter took 36% less time (bench_sorts).
#include "pass_buckets.h"

#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "index_internal.h"
#include "workers.h"

namespace {

// Blocks of the positions: as many as the team can use, each of at least
// MIN_BLOCK positions, and few enough that the count matrix stays below
// 2 bytes per position.
enum : uint64_t { BLOCKS_PER_THREAD = 4, MIN_BLOCK = 1 << 14 };
// Positions between the fetch of an entry's places and its stores.
enum : uint64_t { PLACE_AHEAD = 32 };
// The scatter by lines (step 3 in the essay): the bytes of a line, its
// 4-byte entries, and the buckets it serves. Below 4,096 buckets the lines
// that the stores in place go to stay in a core's cache, and in place was
// faster (bench_sorts, 2 threads: 1,024 buckets 10% and 2,048 buckets 20%
// less time in place; 4,096 buckets 20% and on 15 threads 13% less by
// lines, 8,192 buckets on 15 threads 36% less); above 16,384 the lines take
// 2.1 MiB per thread, more than the cache keeps either.
enum : uint64_t { LINE_BYTES = 64, LINE_ENTRIES = LINE_BYTES / sizeof(uint32_t) };
enum : uint64_t { MIN_LINE_BUCKETS = 1 << 12, MAX_LINE_BUCKETS = 1 << 14 };

// One worker's lines of a bucket: the positions and the slots of its next
// entries, entry `at` of the output at [at % LINE_ENTRIES], where the
// output's line holds it (the output arrays are 64-aligned).
struct alignas(LINE_BYTES) BucketLines {
    uint32_t positions[LINE_ENTRIES];
    uint32_t slots[LINE_ENTRIES];
};

// The 64 bytes of line to the 64-aligned dst, past the cache: each store
// writes a whole line, so none of them reads it from memory first.
inline void StreamLine(uint32_t *dst, const uint32_t *line)
{
#if defined(__SSE2__)
    const __m128i *from = (const __m128i *)line;
    __m128i *to = (__m128i *)dst;
    _mm_stream_si128(to, _mm_load_si128(from));
    _mm_stream_si128(to + 1, _mm_load_si128(from + 1));
    _mm_stream_si128(to + 2, _mm_load_si128(from + 2));
    _mm_stream_si128(to + 3, _mm_load_si128(from + 3));
#else
    memcpy(dst, line, LINE_BYTES);
#endif
}

// The streamed lines are in memory before anything that follows.
inline void StreamedLinesDone()
{
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

// The entries [from, to) of the output from the bucket's lines, one by one.
inline void WriteEntries(uint32_t *out, uint32_t *entry_slots, const BucketLines &line, uint64_t from, uint64_t to)
{
    for (uint64_t e = from; e < to; e++) {
        out[e] = line.positions[e % LINE_ENTRIES];
        entry_slots[e] = line.slots[e % LINE_ENTRIES];
    }
}

// CountSlots for the positions [begin, end), whose 8-byte loads all stay
// inside the source, compiled for each indexed key length (WithKeyLength)
// so that the hash's rounds are unrolled, four positions at a time
// (FNV1A_Tikka_Orrin4): for the long keys the chain of multiplications of
// one position is what a position costs.
template <typename Length, typename Count>
void CountSlotsInPlace(const uint8_t *source, Length L, int bits, int shift, uint64_t begin, uint64_t end,
                       Count *counts, uint32_t *slots, uint64_t noted)
{
    const uint64_t first = noted < begin ? begin : noted < end ? noted : end;
    uint32_t four[4];
    uint64_t q = begin;
    for (; q + 4 <= first; q += 4) {
        FNV1A_Tikka_Orrin4(source + q, L, bits, four);
        // Stored one by one: a copy of the four at once waits for their
        // stores to reach the cache.
        slots[q] = four[0];
        slots[q + 1] = four[1];
        slots[q + 2] = four[2];
        slots[q + 3] = four[3];
        counts[(uint64_t)four[0] >> shift]++;
        counts[(uint64_t)four[1] >> shift]++;
        counts[(uint64_t)four[2] >> shift]++;
        counts[(uint64_t)four[3] >> shift]++;
    }
    for (; q < first; q++) {
        const uint32_t slot = FNV1A_Tikka_Orrin(source + q, L, bits);
        slots[q] = slot;
        counts[(uint64_t)slot >> shift]++;
    }
    for (; q + 4 <= end; q += 4) {
        FNV1A_Tikka_Orrin4(source + q, L, bits, four);
        counts[(uint64_t)four[0] >> shift]++;
        counts[(uint64_t)four[1] >> shift]++;
        counts[(uint64_t)four[2] >> shift]++;
        counts[(uint64_t)four[3] >> shift]++;
    }
    for (; q < end; q++)
        counts[(uint64_t)FNV1A_Tikka_Orrin(source + q, L, bits) >> shift]++;
}

} // namespace

template <typename Count>
void CountSlots(const uint8_t *source, uint64_t size, uint32_t L, int bits, int shift, uint64_t begin, uint64_t end,
                Count *counts, uint32_t *slots, uint64_t noted)
{
    // The last few positions of the short lengths hash a padded copy (SlotOfBlock).
    const uint64_t padded = size >= 8 ? size - 7 : 0;
    const uint64_t in_place = end < padded ? end : begin > padded ? begin : padded;
    WithKeyLength(L, [&](auto length) {
        CountSlotsInPlace(source, length, bits, shift, begin, in_place, counts, slots, noted);
    });
    for (uint64_t q = in_place; q < end; q++) {
        const uint32_t slot = SlotOfBlock(source + q, L, source + size, bits);
        if (q < noted)
            slots[q] = slot;
        counts[(uint64_t)slot >> shift]++;
    }
}

template void CountSlots(const uint8_t *, uint64_t, uint32_t, int, int, uint64_t, uint64_t, uint64_t *, uint32_t *,
                         uint64_t);
template void CountSlots(const uint8_t *, uint64_t, uint32_t, int, int, uint64_t, uint64_t, uint32_t *, uint32_t *,
                         uint64_t);

namespace {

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
    // Each worker's lines of every bucket, and where its block's stretch of
    // each bucket begins (nullptr: step 3 stores each entry in place).
    BucketLines *lines;
    uint64_t *firsts;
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

    static void Count(void *context, uint32_t worker, uint64_t j)
    {
        (void)worker;
        const CountingSort *sort = (const CountingSort *)context;
        uint64_t *const row = sort->rows + j * sort->bucket_count;
        memset(row, 0, sort->bucket_count * sizeof *row);
        const uint64_t begin = sort->BlockBegin(j), end = sort->BlockBegin(j + 1);
        CountSlots(sort->source, (uint64_t)(sort->end - sort->source), sort->L, sort->bits, sort->shift, begin, end,
                   row, sort->slots, sort->slots != nullptr ? end : 0);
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

    // Step 3 by way of each worker's lines (step 3 by lines, above): an
    // entry's position and slot go into the lines of their bucket, and the
    // lines go out once their last entry is in: streamed whole when the
    // block's stretch of the bucket holds all of the line, else (a line
    // shared with the stretch of the block before, which another thread may
    // be writing) entry by entry; the lines left part-filled at the block's
    // end entry by entry too.
    static void ScatterByLines(const CountingSort *sort, uint32_t worker, uint64_t j)
    {
        const uint64_t buckets = sort->bucket_count;
        const int shift = sort->shift;
        uint64_t *const row = sort->rows + j * buckets;
        BucketLines *const lines = sort->lines + (uint64_t)worker * buckets;
        uint64_t *const first = sort->firsts + (uint64_t)worker * buckets;
        uint32_t *const out = (uint32_t *)sort->out;
        uint32_t *const entry_slots = sort->entry_slots;
        const uint32_t *const slots = sort->slots;
        memcpy(first, row, buckets * sizeof *first);
        const uint64_t begin = sort->BlockBegin(j), end = sort->BlockBegin(j + 1);
        for (uint64_t q = begin; q < end; q++) {
            if (q + PLACE_AHEAD < end) {
                const BucketLines &ahead = lines[slots[q + PLACE_AHEAD] >> shift];
                __builtin_prefetch(ahead.positions, 1);
                __builtin_prefetch(ahead.slots, 1);
            }
            const uint32_t slot = slots[q];
            const uint64_t b = slot >> shift;
            const uint64_t at = row[b]++;
            BucketLines &line = lines[b];
            const uint64_t i = at % LINE_ENTRIES;
            line.positions[i] = (uint32_t)q;
            line.slots[i] = slot;
            if (i + 1 < LINE_ENTRIES)
                continue;
            if (at - first[b] >= i) {
                StreamLine(out + (at - i), line.positions);
                StreamLine(entry_slots + (at - i), line.slots);
            } else {
                WriteEntries(out, entry_slots, line, first[b], at + 1);
            }
        }
        for (uint64_t b = 0; b < buckets; b++) {
            const uint64_t held = row[b] % LINE_ENTRIES;
            WriteEntries(out, entry_slots, lines[b], row[b] - first[b] > held ? row[b] - held : first[b], row[b]);
        }
        StreamedLinesDone();
    }

    static void Scatter(void *context, uint32_t worker, uint64_t j)
    {
        const CountingSort *sort = (const CountingSort *)context;
        if (sort->lines != nullptr)
            return ScatterByLines(sort, worker, j);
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

// Room for needed entries of T from a 64-aligned *array on, zero-filled, in
// a block of its own (*block); what it held is dropped.
template <typename T> TvStatus ReserveAligned(T **array, void **block, uint64_t *capacity, uint64_t needed)
{
    if (*capacity >= needed)
        return TV_OK;
    free(*block);
    *array = (T *)Index_CallocAligned(needed * sizeof(T) + LINE_BYTES, block);
    *capacity = *block != nullptr ? needed : 0;
    return *block != nullptr ? TV_OK : TV_MEMORY_DENIED;
}

template <typename Position>
TvStatus SortInto(PassBuckets *buckets, Position **out, WorkerTeam *team, const uint8_t *source, uint64_t size,
                  uint32_t L, int bits, int shift, uint64_t bucket_count)
{
    // Room for the positions of the longest order, key length 4.
    TV_FORWARD_IF_ERROR(ReserveAligned(out, &buckets->positions_block, &buckets->capacity, size - 3));
    const uint64_t blocks = BlockCount(team, buckets->count, bucket_count);
    TV_FORWARD_IF_ERROR(Index_Reserve(&buckets->rows, &buckets->rows_capacity, blocks * bucket_count));
    if (team != nullptr) {
        TV_FORWARD_IF_ERROR(Index_Reserve(&buckets->slots, &buckets->slots_capacity, size - 3));
        TV_FORWARD_IF_ERROR(ReserveAligned(&buckets->entry_slots_room, &buckets->entry_slots_block,
                                           &buckets->entry_slots_capacity, size - 3));
    }
    uint32_t *const slots = team != nullptr ? buckets->slots : nullptr;
    uint32_t *const entry_slots = team != nullptr ? buckets->entry_slots_room : nullptr;
    // The lines serve 4-byte positions, whose lines are the slots' lines.
    BucketLines *lines = nullptr;
    if (team != nullptr && bucket_count >= MIN_LINE_BUCKETS && bucket_count <= MAX_LINE_BUCKETS &&
        sizeof(Position) == sizeof(uint32_t)) {
        const uint64_t workers = WorkerTeam_Size(team);
        TV_FORWARD_IF_ERROR(ReserveAligned(&buckets->lines, &buckets->lines_block, &buckets->lines_bytes,
                                           workers * bucket_count * sizeof *lines));
        TV_FORWARD_IF_ERROR(Index_Reserve(&buckets->firsts, &buckets->firsts_capacity, workers * bucket_count));
        lines = (BucketLines *)buckets->lines;
    }
    CountingSort<Position> sort{*out,   slots,        entry_slots,     lines,           buckets->firsts,
                                buckets->starts, buckets->rows, bucket_count, blocks, source,
                                source + size,   L,             buckets->count, bits, shift};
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
    free(buckets->positions_block);
    free(buckets->starts);
    free(buckets->rows);
    free(buckets->slots);
    free(buckets->entry_slots_block);
    free(buckets->lines_block);
    free(buckets->firsts);
    *buckets = PassBuckets{};
}
