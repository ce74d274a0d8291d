// progress_test.cpp - the progress line: its fields, and how it fits narrow and wide terminals.
#include "progress.h"

#include <gtest/gtest.h>

namespace {

constexpr uint64_t MiB = 1ull << 20;

TEST(ProgressLine, ShowsPhasePercentageSpeedAndTimeLeft)
{
    // A quarter of 100 MiB in 10 s is 2.5 MiB/s, and the other 75 MiB at that speed take 30 s.
    EXPECT_EQ(ProgressLine("big.txt", TESSIVANE_PHASE_BUILD, 0.25, 10, 100 * MiB, 80),
              "big.txt: indexing 25%, 2.5 MiB/s, 0:30 left");
    EXPECT_EQ(ProgressLine("big.txt", TESSIVANE_PHASE_ENCODE, 0.5, 3600, 100 * MiB, 80),
              "big.txt: encoding 50%, 0.0 MiB/s, 1:00:00 left");
    // Nothing to tell yet.
    EXPECT_EQ(ProgressLine("big.txt", TESSIVANE_PHASE_BUILD, 0, 0, 100 * MiB, 80),
              "big.txt: indexing 0%, -- MiB/s, --:-- left");
}

TEST(ProgressLine, NeverReachesTheLastColumn)
{
    std::string name = "a/very/long/directory/name/with/a/corpus/file/inside/it.txt";
    // Widths 0 and 1 both demand an empty line, since max(columns, 1) makes the limit 1 for each.
    for (int columns = 0; columns <= 120; columns++) {
        std::string line = ProgressLine(name, TESSIVANE_PHASE_ENCODE, 0.42, 12, 64 * MiB, columns);
        EXPECT_LT(line.size(), (size_t)std::max(columns, 1)) << columns << ": " << line;
    }
}

TEST(ProgressLine, DropsTheNameHeadThenTheDetailsAsTheTerminalNarrows)
{
    std::string name = "corpus/part-0001.txt";
    const char *fields = ": indexing 42%, 1.4 MiB/s, 0:16 left";
    // 42% of 40 MiB is 16.8 MiB, over 11.6 s about 1.4 MiB/s; the other 58% takes 11.6 * 58 / 42,
    // about 16 s.
    auto line = [&](int columns) { return ProgressLine(name, TESSIVANE_PHASE_BUILD, 0.42, 11.6, 40 * MiB, columns); };
    EXPECT_EQ(line(100), name + fields);
    // The fields take 36 characters, which leaves 13 of the 49 usable columns for the dots and ten
    // characters of the name.
    EXPECT_EQ(line(50), "...t-0001.txt" + std::string(fields)); // the end of the name stays
    EXPECT_EQ(line(40), "...rt-0001.txt: indexing 42%, 1.4 MiB/s");
    EXPECT_EQ(line(30), "...art-0001.txt: indexing 42%");
    EXPECT_EQ(line(20), "indexing 42%");
    EXPECT_EQ(line(5), "42%");
    // Two usable columns cannot hold "42%", so nothing is shown rather than a cut number.
    EXPECT_EQ(line(3), "");
}

TEST(ProgressLine, CutsANameAtTheStartOfACharacter)
{
    std::string name = "d\xC3\xA9j\xC3\xA0-vu-\xC3\xA9t\xC3\xA9-\xC3\xA9t\xC3\xA9.txt"; // UTF-8 accents
    // The sweep moves the cut across the name byte by byte, so some widths would split a two-byte
    // letter if the cut ignored character boundaries.
    for (int columns = 40; columns < 70; columns++) {
        std::string line = ProgressLine(name, TESSIVANE_PHASE_BUILD, 0.5, 1, MiB, columns);
        size_t start = line.rfind("...") == 0 ? 3 : 0;
        // UTF-8 continuation bytes have the form 10xxxxxx, so the first byte kept after the dots
        // must not match 0x80 under this mask.
        EXPECT_NE((unsigned char)line[start] & 0xC0, 0x80) << columns;
    }
}

} // namespace
