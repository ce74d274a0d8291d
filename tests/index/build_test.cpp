// build_test.cpp - whole builds of the index: the exact console text, the trees left behind, short and repeat-free sources, start-up failures.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "build_harness.h"

namespace {

std::string OrderLines(const char *order, const char *free_mb, const char *rooted, const char *inserted)
{
    return std::string("Marrowkind: Inserting keys/BBs of order ") + order + " into B-trees, free RAM in B-tree pool is " +
           free_mb + " MB; Pass #000,001 of 000,001 ... DONE; " + rooted +
           " DEFRAGMENTED B-trees have been rooted so far.\n            " + inserted + " TotalNonUnique (of length " +
           order + ") keys have been inserted into DEFRAGMENTED B-trees.\n";
}

// Everything after the header lines of an alfalfa-alfa build, up to the
// one-pass line: order 4's pass line shows first_free MB, the later ones later_free.
std::string AlfalfaBody(const char *first_free, const char *later_free)
{
    std::string text = OrderLines("004", first_free, "00,000,000,001", "1");
    for (const char *order : {"006", "008", "010", "012", "014", "016", "018", "036", "064", "024", "028", "048", "056", "128"})
        text += OrderLines(order, later_free, "00,000,000,001", "0");
    text += "\n"
            "Histogram (rotate it 90 degrees clockwise) of Unique-Building-Blocks appearing 2[+] times (e.g. "
            "'alfalfa-alfa' stream has 1 BB with length 4 appearing 3 times thus adding 1 to the count for {004]):\n"
            "0{128]\n0{064]\n0{056]\n0{048]\n0{036]\n0{028]\n0{024]\n0{018]\n0{016]\n0{014]\n0{012]\n0{010]\n0{008]\n"
            "0{006]\n1{004]\n"
            "\n"
            // 9 + 7 + 7 + 7 + 5 + 5 + 3 + 3 + 1 + 1: positions hashed plus keys taken out, orders 4 to 12.
            "Marrowkind: Total Searches-n-Inserts Per Second: <SNIPS> SNIPS = 48 keys in <S> seconds\n"
            // One node of 50 bytes: U = 51, 51 div 12 = 4.
            "Marrowkind: RAM needed to house B-trees (relative to the file being ripped): 4N = 1MB\n";
    return text;
}

TEST(BuildTest, AlfalfaAtTheInitialSettings)
{
    BuildSettings settings;
    settings.bits = 24;
    settings.pool_mb = 5120;
    settings.through_entry_point = true;
    settings.dump = false; // the pot has 2^28 slots: reserved, and it stays untouched
    BuildRun run = RunBuild("alfalfa-alfa", settings);
    ASSERT_EQ(run.status, TV_OK) << run.out;
    const std::string expected =
        "Marrowkind: Memory pool for B-trees is 5,120 MB.\n"
        "Marrowkind: In this revision 128MB 15-way hash is used which results in 15 x 16,777,216 internal B-Trees of "
        "order 3.\n"
        "Marrowkind: Allocating HASH memory 2,147,483,713 bytes = 8*(15+1)*2^(24) ... OK\n"
        "Marrowkind: Allocating memory for B-trees 5121 MB ... OK\n"
        "Marrowkind: Size of input file: 12\n"
        "\n" +
        AlfalfaBody("00,005,120", "00,005,120") +
        // The Target Buffer of 12 + 335,544,832 bytes is 320 MB.
        "Marrowkind: RAM needed to build B-trees IN ONE PASS: (Target-Buffer = 320 MB) x 1 passes = 320MB\n"
        "Note: In case of RAM in spades then may use compile option: -DSpeedUpBuilding=320\n"
        "\n";
    EXPECT_EQ(MaskClockFigures(run.out), expected);
    EXPECT_EQ(run.ratio_graph, "input.txt:\n");
}

TEST(BuildTest, AlfalfaInTheSwapFile)
{
    BuildSettings settings;
    settings.bits = 12;
    settings.pool_mb = 1;
    settings.treetype = BTREES_EXTERNAL;
    settings.scratch_size = 3 << 20;
    BuildRun run = RunBuild("alfalfa-alfa", settings);
    ASSERT_EQ(run.status, TV_OK) << run.out;
    const std::string expected =
        "Marrowkind: Memory pool for B-trees is 1 MB.\n"
        "Marrowkind: In this revision 32KB 15-way hash is used which results in 15 x 4,096 external B-Trees of order 3.\n"
        "Marrowkind: Allocating HASH memory 524,353 bytes = 8*(15+1)*2^(12) ... OK\n"
        "Marrowkind: Allocating/ZEROing 1,048,590 bytes swap file ... OK\n"
        "Marrowkind: Size of input file: 12\n"
        "\n" +
        // The pool holds 1,048,590 bytes; once the 50-byte node is in, less than 1 MB is free.
        AlfalfaBody("00,000,001", "00,000,000") +
        "Marrowkind: RAM needed to build B-trees IN ONE PASS: (Target-Buffer = 3 MB) x 1 passes = 3MB\n"
        "Note: In case of RAM in spades then may use compile option: -DSpeedUpBuilding=3\n"
        // The only node data written: the key record of the root of alfa's tree.
        "Marrowkind: Total IOPS for 0 'freads' and 1 'fwrites' (of packets 298 bytes long) during loading traversing "
        "all orders: <IOPS> IOPS\n"
        "\n";
    std::string masked = MaskClockFigures(run.out);
    // Keep the exact read and write counts in view for this one.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(run.out, m, std::regex("IOPS for ([0-9,]+) 'freads' and ([0-9,]+) 'fwrites'")));
    masked = std::regex_replace(masked, std::regex("<R> 'freads' and <W>"), m[1].str() + " 'freads' and " + m[2].str());
    EXPECT_EQ(masked, expected);
    ASSERT_TRUE(run.dumped);
    EXPECT_EQ(run.dump.keys[0].size(), 1u);
    EXPECT_EQ(run.dump.keys[0]["alfa"], 3u);
    EXPECT_TRUE(run.dump.zero_beyond_pointer);
}

TEST(BuildTest, SourceWithoutARepeatedBlock)
{
    std::string source;
    for (int b = 0; b < 256; b++)
        source += (char)b; // every byte once: no BB of any length repeats
    BuildSettings settings;
    settings.bits = 8;
    BuildRun run = RunBuild(source, settings);
    ASSERT_EQ(run.status, TV_OK) << run.out;
    ASSERT_TRUE(run.dumped);
    EXPECT_EQ(MaskClockFigures(run.out), ExpectedOutput(source, settings, run.dump));
    for (int i = 0; i < ORDER_COUNT; i++)
        EXPECT_TRUE(run.dump.keys[i].empty());
    EXPECT_EQ(run.dump.used_bytes, 0u);
    size_t done = 0;
    for (size_t at = 0; (at = run.out.find("DONE; 00,000,000,000 DEFRAGMENTED", at)) != std::string::npos; at++)
        done++;
    EXPECT_EQ(done, 15u);
    EXPECT_EQ(std::regex_search(run.out, std::regex("\n *[1-9][0-9,]*\\{[0-9]{3}\\]\n")), false);
}

// The move hands the keys of a temporary tree to the DEFRAGMENTED tree in
// post-order, children right to left, and that sequence decides the shape.
// The 8 rotations of abcdeghf first appear in key ranks 0 1 2 3 4 6 7 5,
// which builds the temporary tree [3 [1 [0][2]] [6 [4 5][7]]] (ranks); taken
// apart right to left it yields 7 4 5 6 2 0 1 3, which makes a DEFRAGMENTED
// tree of 4 nodes (left to right, 0 2 1 4 5 7 6 3, it would take 7). Of
// the 6-byte rotations, ranks 5 and 7 occur once and stay behind.
TEST(BuildTest, TheMoveInsertsInPostOrderRightToLeft)
{
    BuildSettings settings;
    settings.bits = 0; // one tree per order
    BuildRun run = RunBuild("abcdeghfabcdeghfabc", settings);
    ASSERT_EQ(run.status, TV_OK) << run.out;
    ASSERT_TRUE(run.dumped);
    EXPECT_EQ(run.dump.shapes[0][0], "[cdeg fabc[abcd bcde][degh eghf][ghfa hfab]]");
    EXPECT_EQ(run.dump.shapes[1][0], "[bcdegh eghfab[abcdeg][cdeghf deghfa][ghfabc]]");
    EXPECT_EQ(run.dump.tree_bytes[0][0], 4u * 50);
}

class ShortSourceTest : public testing::TestWithParam<int> {};

// Sources of 4 to 13 bytes: the longer orders have no positions at all, yet
// every order prints its pass line and its closing lines.
TEST_P(ShortSourceTest, EveryOrderReportsEvenWithoutPositions)
{
    const std::string source = std::string("aaaabaaaabaab").substr(0, (size_t)GetParam());
    BuildSettings settings;
    settings.bits = 6;
    BuildRun run = RunBuild(source, settings);
    ASSERT_EQ(run.status, TV_OK) << run.out;
    ASSERT_TRUE(run.dumped);
    EXPECT_EQ(MaskClockFigures(run.out), ExpectedOutput(source, settings, run.dump));
    EXPECT_TRUE(run.dump.violations.empty());
    for (int i = 0; i < ORDER_COUNT; i++) {
        const uint32_t L = (uint32_t)MatchLens[i];
        EXPECT_EQ(run.dump.keys[i], RepeatedBlocks(source, L)) << "order " << L;
        char order[4];
        snprintf(order, sizeof order, "%03u", L);
        EXPECT_NE(run.out.find(std::string("order ") + order + " into B-trees"), std::string::npos);
        EXPECT_NE(run.out.find(std::string("(of length ") + order + ")"), std::string::npos);
        if (L > source.size()) {
            EXPECT_TRUE(run.dump.tree_bytes[i].empty());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(FourToThirteenBytes, ShortSourceTest, testing::Range(4, 14));

TEST(BuildTest, UnwritableRatioGraphFileEndsTheRunBeforeThePot)
{
    BuildSettings settings;
    settings.bits = 4;
    settings.block_ratio_graph = true;
    BuildRun run = RunBuild("alfalfa-alfa", settings);
    EXPECT_EQ(run.status, TV_RATIO_GRAPH_UNWRITABLE);
    EXPECT_EQ(run.out, "Marrowkind: Memory pool for B-trees is 1 MB.\n"
                       "Marrowkind: In this revision 128bytes 15-way hash is used which results in 15 x 16 internal "
                       "B-Trees of order 3.\n");
}

TEST(BuildTest, TuningIsCheckedBeforeAnythingIsPrinted)
{
    BuildSettings settings;
    settings.bits = 33;
    BuildRun run = RunBuild("alfalfa-alfa", settings);
    EXPECT_EQ(run.status, TV_HASHSIZE_OUT_OF_RANGE);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.ratio_graph, "");
}

} // namespace

// The Target Buffer is lent to the build as scratch (the temporary trees,
// the sorts' slots, the notes of overflowing passes) and handed on to the
// encoder: a build writes nothing beyond it, and one that succeeds leaves
// it all zero, as it came, whatever it cleared when. Roomy buffers (one
// that holds the slots of a source of 400,000 bytes, megabytes more than a
// bucket's nodes need), ones that restart orders, hash size 0, the swap
// file; one thread and four.
TEST(BuildTest, TheTargetBufferIsLeftZeroAndNothingBeyondItIsTouched)
{
    const TextBuildCase cases[] = {
        {"roomy", 400000, 14, 64, BTREES_INTERNAL, 8 << 20},
        {"restarts", 200000, 14, 64, BTREES_INTERNAL, 512 << 10},
        {"many restarts", 120000, 16, 64, BTREES_INTERNAL, 64 << 10},
        {"hash size 0", 3000, 0, 2, BTREES_INTERNAL, 8 << 20},
        {"swap file restarts", 200000, 14, 64, BTREES_EXTERNAL, 512 << 10},
        {"full pool", 200000, 14, 1, BTREES_INTERNAL, 8 << 20},
    };
    for (const TextBuildCase &c : cases)
        for (int32_t threads : {1, 4}) {
            SCOPED_TRACE(testing::Message() << c.what << ", threads " << threads);
            BuildSettings settings = BuildSettingsOf(c);
            settings.threads = threads;
            settings.dump = false;
            const BuildRun run = RunBuild(SourceOf(c), settings);
            EXPECT_EQ(run.status, c.pool_mb > 1 ? TV_OK : TV_POOL_FULL);
            EXPECT_TRUE(run.beyond_target_untouched);
            if (run.status == TV_OK) {
                EXPECT_TRUE(run.target_zero);
            }
        }
}
