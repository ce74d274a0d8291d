// restart_test.cpp - builds whose Target Buffer overflows: the doubled passes, the lines, the pool given back, and the end when no restart is left.
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <set>
#include <string>

#include "build_harness.h"

namespace {

// A Target Buffer of 100 bytes holds one node of every order that has
// positions in a source shorter than 14 bytes (nodes of 50 to 66 bytes),
// never two. So a pass overflows exactly when its keys need a second node:
// a new BB in another slot than the first, or a third BB in the first
// slot's tree (a split).
const uint64_t ONE_NODE_SCRATCH = 100;

size_t RestartCount(const std::vector<std::vector<AbortedPass>> &aborted)
{
    size_t n = 0;
    for (const auto &order : aborted)
        n += order.size();
    return n;
}

struct Scenario {
    std::string source;
    std::vector<std::vector<AbortedPass>> aborted;
};

// The first 12-byte source of a period built from `period` letters whose
// build restarts `restarts` times in all and satisfies extra.
template <typename Extra> std::optional<Scenario> FindScenario(int period, size_t restarts, int32_t bits, Extra extra)
{
    const std::string letters = "abcdefghijklmnopqrstuvwxyz";
    for (int seed = 0; seed < 20000; seed++) {
        std::string unit;
        for (int k = 0, s = seed; k < period; k++, s /= 26)
            unit += letters[(size_t)(s + 7 * k) % 26];
        if (std::set<char>(unit.begin(), unit.end()).size() != (size_t)period)
            continue;
        std::string source;
        while (source.size() < 12)
            source += unit;
        source.resize(12);
        auto aborted = SimulatedRestarts(source, bits, ONE_NODE_SCRATCH);
        if (aborted && RestartCount(*aborted) == restarts && extra(*aborted))
            return Scenario{source, *aborted};
    }
    return std::nullopt;
}

void ExpectSoundBuild(const Scenario &scenario, const BuildSettings &settings, size_t restarts)
{
    BuildRun run = RunBuild(scenario.source, settings);
    ASSERT_EQ(run.status, TV_OK) << run.out;
    ASSERT_TRUE(run.dumped);
    EXPECT_EQ(MaskClockFigures(run.out), ExpectedOutput(scenario.source, settings, run.dump, scenario.aborted));
    EXPECT_EQ(Occurrences(run.out, "Automatically increasing number of passes"), restarts);
    EXPECT_EQ(run.dump.final_chunk, settings.bits - (int32_t)restarts);
    EXPECT_TRUE(run.dump.violations.empty()) << run.dump.violations.front();
    // The trees of aborted passes left no trace: the pool holds exactly the
    // nodes of the trees that remain, every byte beyond reads zero, every
    // repeated BB is in its tree once, and only the remaining trees are
    // rooted, packed in slot order.
    uint64_t tree_bytes = 0;
    for (int i = 0; i < ORDER_COUNT; i++) {
        EXPECT_EQ(run.dump.keys[i], RepeatedBlocks(scenario.source, (uint32_t)MatchLens[i])) << "order " << MatchLens[i];
        for (const auto &tree : run.dump.tree_bytes[i])
            tree_bytes += tree.second;
    }
    EXPECT_EQ(run.dump.used_bytes, tree_bytes);
    EXPECT_TRUE(run.dump.zero_beyond_pointer);
    EXPECT_TRUE(run.dump.temp_pool_empty);
    EXPECT_TRUE(run.dump.roots_packed);
}

class RestartCountTest : public testing::TestWithParam<size_t> {};

TEST_P(RestartCountTest, PassesDoubleUntilTheTreesFit)
{
    const size_t restarts = GetParam();
    auto scenario = FindScenario(2, restarts, 6, [](const auto &) { return true; });
    ASSERT_TRUE(scenario.has_value());
    BuildSettings settings;
    settings.bits = 6;
    settings.scratch_size = ONE_NODE_SCRATCH;
    ExpectSoundBuild(*scenario, settings, restarts);
}

INSTANTIATE_TEST_SUITE_P(OneTwoThree, RestartCountTest, testing::Values(1, 2, 3));

// An overflow in a pass after the first, with DEFRAGMENTED trees built by
// the earlier passes of the same order: those trees are dropped, and the
// pass lines show the pool's free space back at the order's start. In the
// swap file any node takes the free space below 1 MB, so the pass lines show it.
TEST(RestartTest, OverflowInALaterPassGivesBackThePoolOfTheOrder)
{
    auto scenario = FindScenario(3, 2, 6, [](const std::vector<std::vector<AbortedPass>> &aborted) {
        return !aborted[0].empty() && aborted[0].back().pass > 0;
    });
    ASSERT_TRUE(scenario.has_value());
    BuildSettings settings;
    settings.bits = 6;
    settings.treetype = BTREES_EXTERNAL;
    settings.scratch_size = ONE_NODE_SCRATCH;
    ExpectSoundBuild(*scenario, settings, 2);
}

TEST(RestartTest, TheInternalPoolIsGivenBackToo)
{
    auto scenario = FindScenario(3, 2, 6, [](const std::vector<std::vector<AbortedPass>> &aborted) {
        return !aborted[0].empty() && aborted[0].back().pass > 0;
    });
    ASSERT_TRUE(scenario.has_value());
    BuildSettings settings;
    settings.bits = 6;
    settings.scratch_size = ONE_NODE_SCRATCH;
    ExpectSoundBuild(*scenario, settings, 2);
}

// With hashsize 0 a pass already covers a single slot: the first overflow ends the run.
TEST(RestartTest, NoRestartIsLeftWithHashsizeZero)
{
    BuildSettings settings;
    settings.bits = 0;
    settings.scratch_size = 60; // one 50-byte node: alfa and lfal fit, falf splits the node
    BuildRun run = RunBuild("alfalfa-alfa", settings);
    EXPECT_EQ(run.status, TV_TARGET_BUFFER_FULL);
    EXPECT_EQ(run.out, "Marrowkind: Memory pool for B-trees is 1 MB.\n"
                       "Marrowkind: In this revision 8bytes 15-way hash is used which results in 15 x 1 internal "
                       "B-Trees of order 3.\n"
                       "Marrowkind: Allocating HASH memory 193 bytes = 8*(15+1)*2^(0) ... OK\n"
                       "Marrowkind: Allocating memory for B-trees 2 MB ... OK\n"
                       "Marrowkind: Size of input file: 12\n"
                       "\n"
                       "Marrowkind: Inserting keys/BBs of order 004 into B-trees, free RAM in B-tree pool is "
                       "00,000,001 MB; Pass #000,001 of 000,001 ... ");
}

// Restarts that run out: every pass is down to one slot and still overflows.
TEST(RestartTest, RestartsEndWithCodeSevenWhenSingleSlotsOverflow)
{
    BuildSettings settings;
    settings.bits = 2;
    settings.scratch_size = 40; // smaller than any node
    BuildRun run = RunBuild("alfalfa-alfa", settings);
    EXPECT_EQ(run.status, TV_TARGET_BUFFER_FULL);
    EXPECT_EQ(Occurrences(run.out, "Automatically increasing number of passes in order to fit B-trees into Target Buffer.\n"), 2u);
    // Each restart is announced, the failure is not (the program prints it).
    EXPECT_EQ(Occurrences(run.out, "\nMarrowkind: Failure! Increment 'Memory for B-trees'!\n"), 2u);
    // The last line is the pass line of a single-slot pass (with its carriage
    // return unless it is the fourth), where the run ended.
    EXPECT_TRUE(std::regex_search(run.out, std::regex("Pass #000,00[1-4] of 000,004 \\.\\.\\. \r?$"))) << run.out;
}

} // namespace
