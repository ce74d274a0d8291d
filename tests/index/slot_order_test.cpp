// slot_order_test.cpp - the sort of an order's positions by small slot ranges, and the one-thread builds that sweep and move bucket by bucket: the lines, counts and trees of the full sweep, with restarts and full pools.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "build_harness.h"
#include "index_internal.h"
#include "slot_order.h"
#include "tree_expectations.h"

namespace {

struct SortCase {
    const char *what;
    size_t size;
    uint32_t L;
    int bits, chunk;
};

class SlotOrderSortTest : public testing::TestWithParam<SortCase> {};

// Every position once, with its own slot, in the bucket of that slot and
// in a bucket of its pass, ascending within the bucket; the same whether the
// slots are noted in a scratch, hashed again, or noted for the first
// positions only (a scratch short of a slot per position, as the Target
// Buffer is from about 107 MiB of source on), which the sort reports as
// the part of the scratch it wrote.
TEST_P(SlotOrderSortTest, EveryPositionOnceInItsBucketAscending)
{
    const SortCase &c = GetParam();
    const std::string source = RepeatingText(3, c.size);
    const uint8_t *const bytes = (const uint8_t *)source.data();
    ASSERT_TRUE(SlotOrder_Fits(source.size(), c.L, c.bits, c.chunk));
    const uint64_t count = source.size() - c.L + 1;
    const uint32_t guard = 0xfeedface;
    std::vector<uint32_t> scratch(count + 1);
    SlotOrder order{};
    ASSERT_EQ(SlotOrder_Sort(&order, bytes, source.size(), c.L, c.bits, c.chunk, scratch.data(), count + 1), TV_OK);
    ASSERT_EQ(order.count, count);
    EXPECT_EQ(order.scratch_used, count);
    for (const uint64_t room : {uint64_t{0}, uint64_t{1}, count / 3, count - 1}) {
        SCOPED_TRACE(room);
        for (uint32_t &word : scratch)
            word = guard;
        SlotOrder other{};
        ASSERT_EQ(SlotOrder_Sort(&other, bytes, source.size(), c.L, c.bits, c.chunk, room > 0 ? scratch.data() : nullptr,
                                 room),
                  TV_OK);
        EXPECT_EQ(std::vector<uint64_t>(order.entries, order.entries + count),
                  std::vector<uint64_t>(other.entries, other.entries + count));
        EXPECT_EQ(other.scratch_used, room);
        // Nothing written beyond the room lent.
        EXPECT_EQ(scratch[room], guard);
        SlotOrder_Free(&other);
    }
    const uint64_t passes = uint64_t{1} << (c.bits - c.chunk);
    std::vector<bool> seen(count);
    uint64_t entries = 0;
    for (uint64_t pass = 0; pass < passes; pass++) {
        const PassRange range = SlotOrder_Range(&order, pass);
        EXPECT_EQ(range.begin, entries);
        for (uint64_t b = pass << order.pass_shift; b < (pass + 1) << order.pass_shift; b++) {
            for (uint64_t k = order.starts[b]; k < order.starts[b + 1]; k++) {
                const uint64_t q = (uint32_t)order.entries[k];
                const uint64_t slot = order.entries[k] >> 32;
                ASSERT_LT(q, count);
                EXPECT_FALSE(seen[q]);
                seen[q] = true;
                EXPECT_EQ(slot, SlotOfBlock(bytes + q, c.L, bytes + source.size(), c.bits));
                EXPECT_EQ(slot >> order.bucket_shift, b);
                EXPECT_EQ(slot >> c.chunk, pass);
                if (k > order.starts[b]) {
                    EXPECT_LT((uint32_t)order.entries[k - 1], q);
                }
                entries++;
            }
        }
        EXPECT_EQ(range.end, entries);
    }
    EXPECT_EQ(entries, count);
    EXPECT_EQ(SlotOrder_IsSourceOrder(&order), order.pass_shift == 0);
    SlotOrder_Free(&order);
}

// One bucket of everything, one bucket per pass, many buckets per pass,
// slots of 32 bits, and passes of a single slot.
INSTANTIATE_TEST_SUITE_P(Cases, SlotOrderSortTest,
                         testing::Values(SortCase{"one_bucket", 900, 4, 8, 8}, SortCase{"bucket_per_pass", 20000, 6, 4, 0},
                                         SortCase{"buckets_per_pass", 300000, 12, 16, 14},
                                         SortCase{"full_width", 200000, 128, 32, 31},
                                         SortCase{"single_slot_passes", 70000, 8, 12, 0}),
                         [](const testing::TestParamInfo<SortCase> &info) { return std::string(info.param.what); });

// After a restart the sorted positions serve the doubled passes while a
// bucket is no wider than a pass: each new pass gets the entries of its own
// slots, those a sort for the doubled passes gives it; once a pass would be
// narrower than a bucket they must be sorted again.
TEST(SlotOrderRepassTest, DoubledPassesGetTheEntriesOfTheirSlots)
{
    const std::string source = RepeatingText(3, 300000);
    const uint8_t *const bytes = (const uint8_t *)source.data();
    const uint32_t L = 12;
    const int bits = 16;
    SlotOrder order{};
    ASSERT_EQ(SlotOrder_Sort(&order, bytes, source.size(), L, bits, bits, nullptr, 0), TV_OK);
    const int bucket_bits = bits - order.bucket_shift;
    ASSERT_GE(bucket_bits, 3);
    for (int chunk = bits - 1; chunk >= bits - bucket_bits; chunk--) {
        ASSERT_TRUE(SlotOrder_Repass(&order, bits, chunk)) << chunk;
        SlotOrder sorted{};
        ASSERT_EQ(SlotOrder_Sort(&sorted, bytes, source.size(), L, bits, chunk, nullptr, 0), TV_OK);
        for (uint64_t pass = 0; pass < uint64_t{1} << (bits - chunk); pass++) {
            const PassRange range = SlotOrder_Range(&order, pass);
            const PassRange expected = SlotOrder_Range(&sorted, pass);
            ASSERT_EQ(range.begin, expected.begin) << chunk << " " << pass;
            ASSERT_EQ(range.end, expected.end) << chunk << " " << pass;
            for (uint64_t k = range.begin; k < range.end; k++)
                ASSERT_EQ(order.entries[k] >> 32 >> chunk, pass);
        }
        EXPECT_EQ(std::vector<uint64_t>(order.entries, order.entries + order.count),
                  std::vector<uint64_t>(sorted.entries, sorted.entries + sorted.count));
        EXPECT_EQ(SlotOrder_IsSourceOrder(&order), chunk == bits - bucket_bits);
        SlotOrder_Free(&sorted);
    }
    EXPECT_FALSE(SlotOrder_Repass(&order, bits, bits - bucket_bits - 1));
    SlotOrder_Free(&order);
}

using BuildCase = TextBuildCase;

class SlotOrderBuildTest : public testing::TestWithParam<BuildCase> {};

// The console text, key counter included, is the one the full sweep's
// restarts give (brute force), the trees hold every repeated BB, and an
// aborted pass leaves nothing behind.
TEST_P(SlotOrderBuildTest, BuildsWhatTheFullSweepBuilds)
{
    const BuildCase &c = GetParam();
    const std::string source = SourceOf(c);
    BuildSettings settings = BuildSettingsOf(c);
    const auto aborted = SimulatedRestarts(source, c.bits, c.scratch_size);
    ASSERT_TRUE(aborted.has_value());
    const BuildRun run = RunBuild(source, settings);
    ExpectExactTrees(source, run, c.what);
    EXPECT_EQ(MaskClockFigures(run.out), ExpectedOutput(source, settings, run.dump, *aborted));
}

// Sources of 60 to 150 KB give buckets of a few hundred slots; Target
// Buffers of 64 to 512 KB overflow passes that span many buckets, and the
// swap file counts its reads and writes through restarted passes. With 2^20
// slots most slots of the longer orders are sighted once in their bucket
// (counted, not inserted), also in the passes that overflow.
INSTANTIATE_TEST_SUITE_P(
    Cases, SlotOrderBuildTest,
    testing::Values(BuildCase{"roomy", 100000, 14, 32, BTREES_INTERNAL, 16 << 20},
                    BuildCase{"restarts", 150000, 16, 32, BTREES_INTERNAL, 512 << 10},
                    BuildCase{"many_restarts", 80000, 16, 32, BTREES_INTERNAL, 64 << 10},
                    BuildCase{"swap_file_restarts", 60000, 12, 16, BTREES_EXTERNAL, 256 << 10},
                    BuildCase{"sparse_slots_restarts", 120000, 20, 32, BTREES_INTERNAL, 2 << 20},
                    BuildCase{"sparse_slots_swap_file", 90000, 20, 32, BTREES_EXTERNAL, 1 << 20}),
    [](const testing::TestParamInfo<BuildCase> &info) { return std::string(info.param.what); });

// Text of `size` bytes drawn from 16 letters: most of its 4-byte blocks are
// distinct, and many repeat.
std::string SixteenLetterText(unsigned seed, size_t size)
{
    std::mt19937 random(seed);
    std::string text(size, 'a');
    for (char &c : text)
        c = (char)('a' + random() % 16);
    return text;
}

// A pool with room for one node fills up in the first bucket moved of order
// 4, also in the passes that overflow the Target Buffer later on: those
// restart as in the full sweep (which never moves them), and the first pass
// that fits fails. With 8 KB of Target Buffer the passes are swept one by
// one; with 64 KB and buckets of about 1,030 positions no bucket fills it
// alone, and the order is swept and moved whole before its passes and
// restarts are told, with the buckets of the sort and, once the passes are
// narrower than those, one by one again after a new sort.
TEST(SlotOrderBuildTest, APoolFullInAPassThatOverflowsRestartsIt)
{
    const struct {
        std::string source;
        uint64_t scratch_size;
    } cases[] = {{RepeatingText(11, 40000), 8 << 10}, {SixteenLetterText(5, 33000), 64 << 10}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.scratch_size);
        BuildSettings settings;
        settings.bits = 12;
        settings.pool_mb = 0;
        settings.scratch_size = c.scratch_size;
        const auto aborted = SimulatedRestarts(c.source, settings.bits, settings.scratch_size);
        ASSERT_TRUE(aborted.has_value());
        // The restarts of order 4 up to the first pass count whose first pass fits.
        size_t restarts = 0;
        while (restarts < (*aborted)[0].size() && (*aborted)[0][restarts].pass == 0)
            restarts++;
        ASSERT_GT(restarts, 0u);
        const BuildRun run = RunBuild(c.source, settings);
        EXPECT_EQ(run.status, TV_POOL_FULL);
        EXPECT_EQ(Occurrences(run.out, "Automatically increasing number of passes"), restarts);
        // The run ends in the pass line of that first pass.
        char last[64];
        snprintf(last, sizeof last, "Pass #000,001 of 000,%03u ... \r", 1u << restarts);
        ASSERT_GE(run.out.size(), strlen(last));
        EXPECT_EQ(run.out.substr(run.out.size() - strlen(last)), last);
        EXPECT_EQ(run.out.find("order 006"), std::string::npos);
    }
}

} // namespace
