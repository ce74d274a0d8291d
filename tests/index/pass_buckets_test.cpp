// pass_buckets_test.cpp - the sort of an order's positions by pass: every position once, in its bucket, ascending, and the same entries with any team.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "index_internal.h"
#include "pass_buckets.h"
#include "workers.h"

namespace {

// The entries of every bucket in turn, each checked to lie in the bucket of
// its pass and to come after the entry before it in the bucket; with a team,
// the slots kept by position and beside every entry checked against the
// slot hash.
struct Sorted {
    std::vector<uint64_t> entries;
};

Sorted Sort(const std::string &source, uint32_t threads, uint32_t L, int bits, int chunk)
{
    WorkerTeam *team = threads > 0 ? WorkerTeam_Create(threads) : nullptr;
    PassBuckets buckets{};
    const uint8_t *const bytes = (const uint8_t *)source.data();
    EXPECT_EQ(PassBuckets_Sort(&buckets, team, bytes, source.size(), L, bits, chunk), TV_OK);
    EXPECT_EQ(buckets.slot_of != nullptr, team != nullptr && !buckets.whole_sweep);
    EXPECT_EQ(buckets.entry_slots != nullptr, team != nullptr && !buckets.whole_sweep);
    Sorted sorted;
    const uint64_t passes = uint64_t{1} << (bits - chunk);
    for (uint64_t pass = 0; pass < passes; pass++) {
        if (!buckets.whole_sweep && pass % (uint64_t{1} << buckets.pass_shift) != 0)
            continue; // the bucket of the pass before
        const PassRange range = PassBuckets_Range(&buckets, pass);
        for (uint64_t k = range.begin; k < range.end; k++) {
            const uint64_t q = PassBuckets_At(&buckets, k);
            if (k > range.begin) {
                EXPECT_LT(sorted.entries.back(), q);
            }
            sorted.entries.push_back(q);
            const uint32_t slot = SlotOfBlock(bytes + q, L, bytes + source.size(), bits);
            EXPECT_EQ(slot >> chunk >> buckets.pass_shift, pass >> buckets.pass_shift);
            if (buckets.slot_of != nullptr) {
                EXPECT_EQ(buckets.slot_of[q], slot);
            }
            if (buckets.entry_slots != nullptr) {
                EXPECT_EQ(buckets.entry_slots[k], slot);
            }
        }
        if (buckets.whole_sweep)
            break;
    }
    PassBuckets_Free(&buckets);
    WorkerTeam_Destroy(team);
    return sorted;
}

// Text of 4 letters at random, or mostly one byte (runs of zeros, whose BB
// fills one bucket, with the letters' BBs in a few others and most buckets
// empty).
enum Text { LETTERS, RUNS };

struct Case {
    const char *what;
    size_t size;
    int bits, chunk;
    Text text;
};

std::string MakeText(const Case &c)
{
    std::mt19937 random(7);
    std::string source(c.size, '\0');
    for (char &ch : source)
        if (c.text == LETTERS || random() % 8 == 0)
            ch = (char)('a' + random() % 4);
    return source;
}

class PassBucketsTest : public testing::TestWithParam<Case> {};

TEST_P(PassBucketsTest, EveryTeamSortsAsTheCallerAlone)
{
    const Case &c = GetParam();
    const std::string source = MakeText(c);
    const uint32_t L = 6;
    const Sorted alone = Sort(source, 0, L, c.bits, c.chunk);
    // Every position once.
    ASSERT_EQ(alone.entries.size(), source.size() - L + 1);
    std::vector<bool> seen(source.size());
    for (uint64_t q : alone.entries) {
        EXPECT_FALSE(seen[q]);
        seen[q] = true;
    }
    for (uint32_t threads : {1u, 2u, 4u, 16u}) {
        SCOPED_TRACE(threads);
        const Sorted run = Sort(source, threads, L, c.bits, c.chunk);
        EXPECT_EQ(run.entries, alone.entries);
    }
}

// Sizes from below one block (16 Ki positions) to many blocks, with few
// and with many buckets per block. From 4,096 to 16,384 buckets a team's
// sort writes its entries a line at a time: the fewest and the most such
// buckets, with a few entries of a block in each (lines shared by the
// stretches of two blocks, part-filled at a block's end), and with one
// bucket of nearly all entries and most of the others empty.
INSTANTIATE_TEST_SUITE_P(Cases, PassBucketsTest,
                         testing::Values(Case{"one_block", 9000, 12, 9, LETTERS}, Case{"blocks", 700001, 14, 9, LETTERS},
                                         Case{"many_buckets", 1 << 20, 20, 4, LETTERS},
                                         Case{"one_pass_per_bucket", 300000, 8, 0, LETTERS},
                                         Case{"lines_fewest_buckets", 1 << 20, 20, 8, LETTERS},
                                         Case{"lines_most_buckets", (1 << 20) + 13, 20, 6, LETTERS},
                                         Case{"lines_one_full_bucket", (1 << 20) - 5, 16, 4, RUNS}),
                         [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.what); });

} // namespace
