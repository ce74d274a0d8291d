// property_test.cpp - random small sources: the DEFRAGMENTED trees hold exactly the repeated BBs, in sound trees, whatever the pool and the pass count.
#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>

#include "build_harness.h"
#include "tree_expectations.h"

namespace {

// A source of `size` bytes over a small alphabet, with stretches copied
// from earlier on so that long BBs repeat too.
std::string RandomSource(std::mt19937 &random, size_t size)
{
    const std::string alphabets[] = {"ab", "abc", "acgt", "etaoin shrdlu"};
    const std::string &alphabet = alphabets[random() % 4];
    std::string source;
    while (source.size() < size) {
        if (source.size() > 8 && random() % 4 == 0) {
            size_t from = random() % source.size();
            size_t length = 1 + random() % 200;
            source += source.substr(from, length);
        } else {
            source += alphabet[random() % alphabet.size()];
        }
    }
    source.resize(size);
    return source;
}

// The lines that must not depend on where the trees live.
std::string TreeLines(const std::string &out)
{
    static const std::regex line("(DONE; [^\n]*\n|            [^\n]*TotalNonUnique[^\n]*\n| *[0-9,]+\\{[0-9]{3}\\]\n)");
    std::string lines;
    for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
        lines += it->str();
    return lines;
}

class RandomSourceTest : public testing::TestWithParam<int> {};

TEST_P(RandomSourceTest, TreesHoldExactlyTheRepeatedBlocks)
{
    std::mt19937 random((unsigned)GetParam());
    const std::string source = RandomSource(random, 4 + random() % 1500);
    BuildSettings settings;
    settings.bits = (int32_t)(random() % 11); // 0..10: from one tree per order to many
    settings.pool_mb = 1 + (int32_t)(random() % 8);
    settings.scratch_size = 2 << 20; // room for every pass: no restarts
    const BuildRun internal = RunBuild(source, settings);
    ExpectExactTrees(source, internal, "internal pool");
    EXPECT_EQ(MaskClockFigures(internal.out), ExpectedOutput(source, settings, internal.dump));

    settings.treetype = BTREES_EXTERNAL;
    const BuildRun external = RunBuild(source, settings);
    ExpectExactTrees(source, external, "swap file");
    EXPECT_EQ(MaskClockFigures(external.out), ExpectedOutput(source, settings, external.dump));
    EXPECT_EQ(TreeLines(external.out), TreeLines(internal.out));
    for (int i = 0; i < ORDER_COUNT; i++)
        EXPECT_EQ(external.dump.tree_bytes[i], internal.dump.tree_bytes[i]) << "order " << MatchLens[i];
}

// With a Target Buffer too small for one pass the orders restart with more
// passes. The DEFRAGMENTED trees come out the same: each slot's tree gets
// the same keys in the same sequence, whichever pass handles the slot.
TEST_P(RandomSourceTest, RestartsLeaveTheSameTrees)
{
    std::mt19937 random((unsigned)GetParam());
    const std::string source = RandomSource(random, 500 + random() % 1000);
    BuildSettings settings;
    settings.bits = 8 + (int32_t)(random() % 3);
    settings.scratch_size = 2 << 20;
    const BuildRun roomy = RunBuild(source, settings);
    ExpectExactTrees(source, roomy, "one pass");
    settings.scratch_size = 8192;
    const BuildRun tight = RunBuild(source, settings);
    ExpectExactTrees(source, tight, "restarted");
    EXPECT_LT(tight.dump.final_chunk, settings.bits);
    EXPECT_EQ(TreeLines(tight.out), TreeLines(roomy.out));
    for (int i = 0; i < ORDER_COUNT; i++)
        EXPECT_EQ(tight.dump.tree_bytes[i], roomy.dump.tree_bytes[i]) << "order " << MatchLens[i];
}

// Sources long enough for the passes to take their positions from buckets
// (one per pass, or several passes to a bucket when they outnumber the
// positions), and Target Buffers small enough to restart orders several
// times: the console text, with the key counter's partial sweeps, is that of
// sweeps over the whole source in every pass.
TEST_P(RandomSourceTest, RestartsPrintTheFiguresOfWholeSweeps)
{
    std::mt19937 random((unsigned)GetParam());
    const std::string source = RandomSource(random, 1500 + random() % 2500);
    BuildSettings settings;
    settings.bits = 9 + (int32_t)(random() % 4);
    settings.scratch_size = 4096 << (random() % 4);
    settings.treetype = GetParam() % 2 == 0 ? BTREES_INTERNAL : BTREES_EXTERNAL;
    const auto aborted = SimulatedRestarts(source, settings.bits, settings.scratch_size);
    ASSERT_TRUE(aborted.has_value());
    size_t restarts = 0;
    for (const auto &order : *aborted)
        restarts += order.size();
    EXPECT_GE(restarts, 2u);
    const BuildRun run = RunBuild(source, settings);
    ExpectExactTrees(source, run, "restarted");
    EXPECT_EQ(MaskClockFigures(run.out), ExpectedOutput(source, settings, run.dump, *aborted));
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomSourceTest, testing::Range(1, 13));

// The share of the positions of L-byte BBs whose slot gets no other
// position: the slots that a sweep in slot order may count and skip.
double ShareSightedOnce(const std::string &source, uint32_t L, int32_t bits)
{
    std::map<uint32_t, uint64_t> positions;
    for (const auto &[bb, count] : DistinctBlocks(source, L))
        positions[SlotOf(bb, bits)] += count;
    uint64_t once = 0;
    for (const auto &[slot, count] : positions)
        once += count == 1;
    return (double)once / (double)(source.size() - L + 1);
}

// Sources of tens of kilobytes, sorted into dozens of buckets per order:
// in the short orders hardly a slot is sighted once, in the long ones many
// are, so the one-thread sweep inserts every entry of some buckets and
// counts the slots sighted once in others, turning from one to the other
// within an order where the share lies near the point at which it
// switches. Every tree, node count and figure is that of whole sweeps,
// with and without restarts.
class SinglesCountTest : public testing::TestWithParam<int> {};

TEST_P(SinglesCountTest, BucketsSweptWithAndWithoutTheCountBuildWhatWholeSweepsBuild)
{
    std::mt19937 random((unsigned)GetParam());
    const std::string source = RandomSource(random, 40000 + random() % 20000);
    BuildSettings settings;
    settings.bits = 15 + (int32_t)(random() % 2);
    settings.pool_mb = 16;
    ASSERT_LT(ShareSightedOnce(source, 4, settings.bits), 1.0 / 16) << "the fixture's short keys";
    ASSERT_GT(ShareSightedOnce(source, 128, settings.bits), 1.0 / 16) << "the fixture's long keys";
    for (const uint64_t scratch : {uint64_t{64} << 20, uint64_t{1} << 19}) {
        settings.scratch_size = scratch;
        const auto aborted = SimulatedRestarts(source, settings.bits, settings.scratch_size);
        ASSERT_TRUE(aborted.has_value());
        const BuildRun run = RunBuild(source, settings);
        ExpectExactTrees(source, run, "one thread");
        EXPECT_EQ(MaskClockFigures(run.out), ExpectedOutput(source, settings, run.dump, *aborted))
            << "Target Buffer of " << scratch << " bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, SinglesCountTest, testing::Range(1, 5));

} // namespace
