// memory_plan_test.cpp - the memory plan: hash bits and pool from the input size and the budget, and the refusals.
#include "memory_plan.h"
#include "options.h"

#include <gtest/gtest.h>

namespace {

constexpr uint64_t MiB = 1ull << 20, GiB = 1ull << 30;

// A model of the library's figure: the pot, plus a scratch of n + 320 MiB.
uint64_t ModelIndex(uint64_t n, int bits) { return (128ull << bits) + n + 320 * MiB; }

TEST(HashBits, FollowTheInputWithinTheBudget)
{
    struct {
        uint64_t input, budget;
        int bits;
    } cases[] = {
        {4, 20 * GiB, 2},           // never more slots than input bytes
        {4096, 20 * GiB, 12},
        {1000000, 20 * GiB, 20},    // 1 MB: the 128 MiB floor
        {1000000, 600 * MiB, 20},   // a quarter of 600 MiB still holds 128 MiB
        {1000000, 256 * MiB, 19},   // a quarter of 256 MiB: 64 MiB
        {4 * MiB, 20 * GiB, 20},
        {16 * MiB, 20 * GiB, 22},   // 32 N = 512 MiB
        {64 * MiB, 20 * GiB, 24},   // 32 N = 2 GiB
        {1024 * MiB, 20 * GiB, 24}, // never beyond 24 bits
        {1024 * MiB, 2 * GiB, 22},  // a quarter of 2 GiB
        {1024 * MiB, 1000, 0},      // no budget at all: one slot
    };
    for (const auto &c : cases)
        EXPECT_EQ(ChooseHashBits(c.input, c.budget), c.bits) << c.input << " bytes, budget " << c.budget;
}

MemoryRequest Request(uint64_t input, uint64_t budget)
{
    MemoryRequest r{};
    r.input_size = input;
    r.budget = budget;
    r.hash_bits = TESS_AUTOMATIC;
    r.pool_mb = TESS_AUTOMATIC;
    r.own_bytes = 2 * input;
    return r;
}

TEST(MemoryPlan, ThePoolReservesTheRestOfTheBudgetUpToTheMostTreesNeed)
{
    // 1 MiB: 192 MiB of pool, far below what the budget leaves.
    MemoryPlan small = PlanMemory(Request(MiB, 20 * GiB), ModelIndex);
    EXPECT_TRUE(small.fits);
    EXPECT_EQ(small.hash_bits, 20);
    EXPECT_EQ(small.pool_mb, 192);
    EXPECT_EQ(small.index_bytes, ModelIndex(MiB, 20));
    // 256 MiB with 20 GiB: what is left after pot, scratch and data, below 192 N.
    MemoryPlan large = PlanMemory(Request(256 * MiB, 20 * GiB), ModelIndex);
    EXPECT_TRUE(large.fits);
    EXPECT_EQ(large.hash_bits, 24);
    EXPECT_EQ(large.pool_mb, 20480 - 2048 - 256 - 320 - 512);
    // A tiny input still gets a pool worth creating.
    EXPECT_EQ(PlanMemory(Request(100, 20 * GiB), ModelIndex).pool_mb, 16);
}

TEST(MemoryPlan, AnInputWhoseTreesCannotFitIsRefusedWithWhatItNeedsAndWhatToTry)
{
    // 128 MiB of input in 5 GiB: 32 N of trees is 4 GiB beside a 1 GiB pot
    // (23 bits), 448 MiB of scratch and 256 MiB of data.
    MemoryPlan plan = PlanMemory(Request(128 * MiB, 5 * GiB), ModelIndex);
    EXPECT_FALSE(plan.fits);
    EXPECT_EQ(plan.message, "needs at least 5824 MiB of memory (index 1472 MiB, data 256 MiB, B-trees from 4096 MiB), "
                            "5120 MiB available: try --external-trees, or compress it in pieces "
                            "(scripts/tess-parallel --piece SIZE)");
    // The same input fits in 6 GiB.
    EXPECT_TRUE(PlanMemory(Request(128 * MiB, 6 * GiB), ModelIndex).fits);
}

TEST(MemoryPlan, GivenValuesAreKeptAndNeverRefused)
{
    MemoryRequest r = Request(128 * MiB, 1 * GiB);
    r.hash_bits = 16;
    r.pool_mb = 100;
    MemoryPlan plan = PlanMemory(r, ModelIndex);
    EXPECT_TRUE(plan.fits);
    EXPECT_EQ(plan.hash_bits, 16);
    EXPECT_EQ(plan.pool_mb, 100);
}

TEST(MemoryPlan, ExternalTreesTakeThePoolFromTheDiskAndTheRestFromMemory)
{
    MemoryRequest r = Request(128 * MiB, 6 * GiB);
    r.external_trees = true;
    r.disk_free = 100 * GiB;
    MemoryPlan plan = PlanMemory(r, ModelIndex);
    EXPECT_TRUE(plan.fits);
    EXPECT_EQ(plan.pool_mb, 192 * 128);

    r.disk_free = 2 * GiB;
    plan = PlanMemory(r, ModelIndex);
    EXPECT_FALSE(plan.fits);
    EXPECT_EQ(plan.message, "its B-trees need at least 4096 MiB of disk for the swap file, 2048 MiB free there: "
                            "give another directory (--external-trees=DIR)");

    r.disk_free = 100 * GiB;
    r.budget = 512 * MiB;
    plan = PlanMemory(r, ModelIndex);
    EXPECT_FALSE(plan.fits);
    EXPECT_EQ(plan.message, "needs 832 MiB of memory even with external trees, 512 MiB available: compress it in "
                            "pieces (scripts/tess-parallel --piece SIZE)");
}

TEST(MemoryPlan, TheBudgetIsWhatTheSystemHasAvailableLessATenth)
{
    uint64_t budget = AvailableBudget();
    EXPECT_GT(budget, 0u);
    EXPECT_NE(budget, FALLBACK_BUDGET); // /proc/meminfo is readable here
}

} // namespace
