// threads_test.cpp - builds with 2, 4, 8 and 16 threads: the console text, the status, the node counts, every tree and the swap file's bytes are those of one thread, with restarts, full pools, hash size 0 and the swap file.
#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>

#include "build_harness.h"

namespace {

using Case = TextBuildCase;

// The node reads and writes that a build with external trees reports ("" without that line).
std::string NodeCounts(const std::string &out)
{
    std::smatch m;
    static const std::regex counts("Total IOPS for ([0-9,]+) 'freads' and ([0-9,]+) 'fwrites'");
    return std::regex_search(out, m, counts) ? m[1].str() + " " + m[2].str() : "";
}

void ExpectEveryThreadCountBuildsWhatOneThreadBuilds(const std::string &source, BuildSettings settings)
{
    const BuildRun alone = RunBuild(source, settings);
    for (int32_t threads : {2, 4, 8, 16}) {
        SCOPED_TRACE(threads);
        settings.threads = threads;
        const BuildRun run = RunBuild(source, settings);
        EXPECT_EQ(run.status, alone.status);
        EXPECT_EQ(MaskClockFigures(run.out), MaskClockFigures(alone.out));
        EXPECT_EQ(NodeCounts(run.out), NodeCounts(alone.out));
        // The swap file byte for byte, a failed build's included.
        EXPECT_EQ(run.swap_file.size(), alone.swap_file.size());
        EXPECT_TRUE(run.swap_file == alone.swap_file);
        ASSERT_EQ(run.dumped, alone.dumped);
        if (!run.dumped)
            continue;
        EXPECT_TRUE(run.dump.violations.empty()) << run.dump.violations.front();
        EXPECT_EQ(run.dump.used_bytes, alone.dump.used_bytes);
        EXPECT_EQ(run.dump.final_chunk, alone.dump.final_chunk);
        // The ranges' lists of roots went to their places among the order's.
        EXPECT_TRUE(run.dump.roots_packed);
        EXPECT_TRUE(alone.dump.roots_packed);
        for (int i = 0; i < ORDER_COUNT; i++) {
            EXPECT_EQ(run.dump.keys[i], alone.dump.keys[i]) << "order " << MatchLens[i];
            EXPECT_EQ(run.dump.shapes[i], alone.dump.shapes[i]) << "order " << MatchLens[i];
        }
    }
}

// The threads sweep and move an order with internal trees whole and tell
// its passes from what each range counted. With 2^14 slots and 256 KiB of
// Target Buffer, a source of 200,000 bytes restarts order 6 once in its
// first pass, has the first pass of the doubled count overflow again in
// order 36 (its passes quadruple), and has the fourth pass overflow in
// order 10 (the brute force's replay of the sweeps says so): the lines,
// key counter included, are the full sweep's with one thread and with
// threads, in RAM, where the orders are told, in the swap file, whose
// passes are swept one by one, and in a pool of 1 MB, which fills up in a
// pass that fits after restarts.
struct RestartPool {
    const char *what;
    int32_t treetype;
    int32_t pool_mb;
};

class ThreadsRestartTest : public testing::TestWithParam<RestartPool> {};

TEST_P(ThreadsRestartTest, OrdersToldFromTheirRangesRestartAsTheFullSweep)
{
    const Case c{"", 200000, 14, GetParam().pool_mb, GetParam().treetype, 256 << 10};
    const std::string source = SourceOf(c);
    const auto aborted = SimulatedRestarts(source, c.bits, c.scratch_size);
    ASSERT_TRUE(aborted.has_value());
    const auto passes_of = [&](int order) {
        std::vector<uint64_t> passes;
        for (const AbortedPass &a : (*aborted)[order])
            passes.push_back(a.pass);
        return passes;
    };
    EXPECT_EQ(passes_of(1), std::vector<uint64_t>{0});       // order 6
    EXPECT_EQ(passes_of(3), std::vector<uint64_t>{3});       // order 10
    EXPECT_EQ(passes_of(8), (std::vector<uint64_t>{0, 0})); // order 36
    const BuildSettings settings = BuildSettingsOf(c);
    const BuildRun alone = RunBuild(source, settings);
    if (c.pool_mb == 1) {
        EXPECT_EQ(alone.status, TV_POOL_FULL);
        EXPECT_GT(Occurrences(alone.out, "Automatically increasing number of passes"), 0u);
    } else
        EXPECT_EQ(MaskClockFigures(alone.out), ExpectedOutput(source, settings, alone.dump, *aborted));
    ExpectEveryThreadCountBuildsWhatOneThreadBuilds(source, settings);
}

INSTANTIATE_TEST_SUITE_P(Pools, ThreadsRestartTest,
                         testing::Values(RestartPool{"internal", BTREES_INTERNAL, 64},
                                         RestartPool{"swap_file", BTREES_EXTERNAL, 64},
                                         RestartPool{"full_pool", BTREES_INTERNAL, 1}),
                         [](const testing::TestParamInfo<RestartPool> &info) { return std::string(info.param.what); });

class ThreadsTest : public testing::TestWithParam<Case> {};

TEST_P(ThreadsTest, EveryThreadCountBuildsWhatOneThreadBuilds)
{
    ExpectEveryThreadCountBuildsWhatOneThreadBuilds(SourceOf(GetParam()), BuildSettingsOf(GetParam()));
}

// The threads sort a slot range's positions into small ranges of slots
// only up to 65,536 positions; a long run of one byte puts more than that
// into one slot, whose range is swept whole in source order, beside ranges
// that are sorted. Such a sweep raises the count of a BB of one byte once
// for the sightings of a run: beside a long run, runs of every length from
// 1 to 300 in its slot (too short to be raised at once for every key
// length, and just long enough), each followed by a run of another byte,
// and a run that ends the source, in a pool that holds their trees. With a
// roomy Target Buffer, and with one that restarts.
TEST(ThreadsLongRunTest, ARangeTooLargeToSortBuildsWhatOneThreadBuilds)
{
    std::string one_run = RepeatingText(7, 160000);
    one_run.insert(60000, std::string(100000, 'a'));
    std::string many_runs = RepeatingText(8, 12000);
    for (size_t length = 300; length >= 1; length--)
        many_runs.insert(length * 37, std::string(length, 'a') + std::string(length, 'b'));
    many_runs.insert(6000, std::string(70000, 'a'));
    many_runs += std::string(150, 'a');
    const struct {
        const char *what;
        const std::string &source;
        int32_t pool_mb;
    } sources[] = {{"one run", one_run, 8}, {"many runs", many_runs, 64}};
    for (const auto &source : sources)
        for (uint64_t scratch_size : {uint64_t{8} << 20, uint64_t{384} << 10}) {
            SCOPED_TRACE(testing::Message() << source.what << ", Target Buffer " << scratch_size);
            ExpectEveryThreadCountBuildsWhatOneThreadBuilds(
                source.source, BuildSettingsOf(Case{"", 0, 14, source.pool_mb, BTREES_INTERNAL, scratch_size}));
        }
}

// Random bytes put a distinct key at nearly every position. With 10 hash
// bits a pass is cut into two ranges of about 100,000 positions, more than
// are sorted into small slot ranges, and the trees of such a range take
// more temporary nodes than the threads' chunks hold (a few 256 KiB
// chunks beside a Target Buffer of 64 KiB or 1 MiB): its store finds no
// room, and it is swept again by the building thread alone, where with few
// threads it finds no room either, and the stop lies before the entries it
// could not sweep. The trees kept for a move into the swap file find no
// room alike.
TEST(ThreadsNoRoomTest, ARangeWhoseTreesOutgrowTheChunksBuildsWhatOneThreadBuilds)
{
    std::mt19937 random(11);
    std::string source(200000, '\0');
    for (char &byte : source)
        byte = (char)random();
    for (int32_t treetype : {BTREES_INTERNAL, BTREES_EXTERNAL})
        for (uint64_t scratch_size : {uint64_t{64} << 10, uint64_t{1} << 20}) {
            SCOPED_TRACE(testing::Message() << "tree type " << treetype << ", Target Buffer " << scratch_size);
            ExpectEveryThreadCountBuildsWhatOneThreadBuilds(source,
                                                            BuildSettingsOf(Case{"", 0, 10, 8, treetype, scratch_size}));
        }
}

// Hash sizes of 12 bits or more give passes that threads split (ranges of
// 512 slots at least); the Target Buffers of 64 to 512 KB restart orders.
// With 22 bits two threads cut a pass into ranges of 2^17 slots, which
// hold too few positions to be cut into small slot ranges for their
// number but are cut in two, so that every small range's slots have a
// count of sightings; and at 30,000 positions for 2^22 slots most slots
// are sighted once, counted and given no tree, in RAM and in the swap
// file (where the sources of 60,000 bytes and more at 12 and 14 bits put
// more than 2 positions on a slot, and every entry is inserted).
// Pools of 8 MB and less fill up in a later order with sources of 60,000
// bytes and more, so that only the lines and the status are compared; the
// roomy pools hold every order's trees, which are compared too.
INSTANTIATE_TEST_SUITE_P(
    Cases, ThreadsTest,
    testing::Values(Case{"roomy", 200000, 14, 8, BTREES_INTERNAL, 8 << 20},
                    Case{"restarts", 200000, 14, 8, BTREES_INTERNAL, 512 << 10},
                    Case{"many restarts", 120000, 16, 8, BTREES_INTERNAL, 64 << 10},
                    Case{"full pool", 200000, 14, 1, BTREES_INTERNAL, 8 << 20},
                    Case{"full pool after restarts", 200000, 14, 1, BTREES_INTERNAL, 256 << 10},
                    Case{"hash size 0", 3000, 0, 2, BTREES_INTERNAL, 8 << 20},
                    Case{"swap file", 60000, 12, 4, BTREES_EXTERNAL, 256 << 10},
                    Case{"roomy swap file", 200000, 14, 32, BTREES_EXTERNAL, 8 << 20},
                    Case{"swap file filled after a restart", 200000, 14, 8, BTREES_EXTERNAL, 8 << 20},
                    Case{"swap file restarts", 200000, 14, 8, BTREES_EXTERNAL, 512 << 10},
                    Case{"full swap file", 200000, 14, 1, BTREES_EXTERNAL, 8 << 20},
                    Case{"full swap file after restarts", 200000, 14, 1, BTREES_EXTERNAL, 256 << 10},
                    Case{"roomy pool", 200000, 14, 64, BTREES_INTERNAL, 8 << 20},
                    Case{"roomy pool restarts", 200000, 14, 64, BTREES_INTERNAL, 512 << 10},
                    Case{"roomy pool many restarts", 120000, 16, 64, BTREES_INTERNAL, 64 << 10},
                    Case{"roomy swap file restarts", 200000, 14, 64, BTREES_EXTERNAL, 512 << 10},
                    Case{"small ranges narrowed", 30000, 22, 8, BTREES_INTERNAL, 8 << 20},
                    Case{"small ranges narrowed restarts", 30000, 22, 8, BTREES_INTERNAL, 256 << 10},
                    Case{"sparse slots swap file", 30000, 22, 8, BTREES_EXTERNAL, 8 << 20},
                    Case{"sparse slots swap file restarts", 30000, 22, 8, BTREES_EXTERNAL, 256 << 10}),
    [](const testing::TestParamInfo<Case> &info) {
        std::string name = info.param.what;
        for (char &ch : name)
            if (ch == ' ')
                ch = '_';
        return name;
    });

} // namespace

