// command_line_test.cpp - the input-name test, the tuning arguments and the console texts of the driver.
#include "driver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Tests the driver's choices that depend on its command line, then the text it prints. Table rows
// feed names to IsCompressedName and argument lists to ParseTuningArguments, which works on an
// options struct already holding the defaults. The banner and usage tests capture stdout, cut it
// into lines with SplitLines and compare mostly by position, so an added or removed line shifts
// the expected indexes. The picture tests check the arrays themselves, which the later tests then
// use as expected output.
std::vector<std::string> SplitLines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline drops the newline and gives no extra line after a final one: a text ending in two
    // newlines yields one empty line at the end, which the banner test relies on.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// ---- input name ----

struct NameCase {
    const char *name;
    bool compressed;
};

class CompressedName : public testing::TestWithParam<NameCase> {};

TEST_P(CompressedName, ChoosesDecompressionOnlyForTheExactExtension)
{
    EXPECT_EQ(IsCompressedName(GetParam().name), GetParam().compressed) << GetParam().name;
}

// The extension counts only at the very end of the name, with its dot and its exact case; a
// directory called dir.Tessivane does not count, and .Tessivane with nothing before it does.
INSTANTIATE_TEST_SUITE_P(Names, CompressedName,
                         testing::Values(NameCase{"big.txt.Tessivane", true}, NameCase{".Tessivane", true},
                                         NameCase{"dir.Tessivane/x.Tessivane", true},
                                         NameCase{"dir.Tessivane/x", false}, NameCase{"big.txt", false},
                                         NameCase{"x.TESSIVANE", false}, NameCase{"x.tessivane", false},
                                         NameCase{"Tessivane", false}, NameCase{"xTessivane", false},
                                         NameCase{"x.Tessivane.txt", false}, NameCase{"x.Tessivan", false},
                                         NameCase{"", false}));

// ---- tuning arguments ----

struct TuningCase {
    std::vector<const char *> args; // after the program name
    // The values expected after the call; external_trees is 1 for external and 0 for internal
    // trees.
    int32_t hash_bits, pool, external_trees;
    // Whether the call prints its notice, which goes with the number of arguments and not with
    // their values.
    bool announced;
};

class TuningArguments : public testing::TestWithParam<TuningCase> {};

TEST_P(TuningArguments, SetTheOptionsOnlyWithFiveArguments)
{
    const TuningCase &c = GetParam();
    tessivane_options options; // the program's defaults: 24, 5120, internal
    // The defaults must be set first, since rows with another argument count expect to find them
    // unchanged after the call.
    tessivane_options_init(&options);
    // The casts only fit the argv type of main; the literals behind them must not be written to.
    std::vector<char *> argv = {const_cast<char *>("Tessivane")};
    for (const char *a : c.args)
        argv.push_back(const_cast<char *>(a));
    // C ends argv with a null pointer that argc does not count, hence size() - 1 below: a program
    // name and five arguments give argc 6 in a vector of 7.
    argv.push_back(nullptr);

    testing::internal::CaptureStdout();
    ParseTuningArguments((int)argv.size() - 1, argv.data(), &options);
    // Capture ends before the checks so that their failure messages reach the console.
    std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(options.hash_bits, c.hash_bits);
    EXPECT_EQ(options.pool_mb, c.pool);
    EXPECT_EQ(options.external_trees, c.external_trees);
    EXPECT_EQ(out, c.announced ? "This compile uses B-trees only, no memmem() invocations - it compresses worse but "
                                 "much faster.\n"
                               : "");
}

// The first letter of the last argument decides, in either case: ext gives 1 and internal gives 0.
// Numbers are expected back without a range check, so -3 and the int32 limits come through
// unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, TuningArguments,
    testing::Values(TuningCase{{"in", "out", "12", "64", "e"}, 12, 64, 1, true},
                    TuningCase{{"in", "out", "12", "64", "E"}, 12, 64, 1, true},
                    TuningCase{{"in", "out", "16", "32", "ext"}, 16, 32, 1, true},
                    TuningCase{{"in", "out", "8", "16", "I"}, 8, 16, 0, true},
                    TuningCase{{"in", "out", "8", "16", "internal"}, 8, 16, 0, true},
                    // another first letter leaves the default, internal
                    TuningCase{{"in", "out", "8", "16", "x"}, 8, 16, 0, true},
                    TuningCase{{"in", "out", "8", "16", ""}, 8, 16, 0, true},
                    // decimal numbers with a sign or leading zeros; the index judges their range
                    TuningCase{{"in", "out", "+20", "007", "e"}, 20, 7, 1, true},
                    TuningCase{{"in", "out", "-3", "49000", "i"}, -3, 49000, 0, true},
                    TuningCase{{"in", "out", "-2147483648", "2147483647", "i"}, INT32_MIN, INT32_MAX,
                               0, true},
                    // any other count: nothing is read, the defaults stay
                    TuningCase{{"in", "out", "12", "64"}, 24, 5120, 0, false},
                    TuningCase{{"in", "out", "12", "64", "e", "extra"}, 24, 5120, 0, false},
                    TuningCase{{"in"}, 24, 5120, 0, false}));

// ---- pictures and texts ----

TEST(Pictures, TitleIs32LinesOf161WithBlankFirstAndLast)
{
    for (int i = 0; i < TITLE_PICTURE_LINES; i++)
        EXPECT_EQ(strlen(TitlePicture[i]), 161u) << "line " << i + 1;
    EXPECT_EQ(std::string(TitlePicture[0]), std::string(161, ' '));
    EXPECT_EQ(std::string(TitlePicture[31]), std::string(161, ' '));
    // A line of another width would also differ from 161 spaces, so this check needs the width
    // loop above to mean that something is drawn.
    for (int i = 1; i < 31; i++)
        EXPECT_NE(std::string(TitlePicture[i]), std::string(161, ' ')) << "line " << i + 1 << " draws nothing";
}

TEST(Pictures, SecondIs98LinesOf162)
{
    // These lines are one column wider than the title's, so the two pictures cannot share a width.
    for (int i = 0; i < SECOND_PICTURE_LINES; i++)
        EXPECT_EQ(strlen(SecondPicture[i]), 162u) << "line " << i + 1;
}

TEST(Pictures, ArePrintableAscii)
{
    auto printable = [](const char *line) {
        // Control characters, tabs included, and bytes above 126 fail whether char is signed or
        // not: a negative value is below the space.
        for (const char *p = line; *p; p++)
            if (*p < ' ' || *p > '~')
                return false;
        return true;
    };
    for (int i = 0; i < TITLE_PICTURE_LINES; i++)
        EXPECT_TRUE(printable(TitlePicture[i])) << "title line " << i + 1;
    for (int i = 0; i < SECOND_PICTURE_LINES; i++)
        EXPECT_TRUE(printable(SecondPicture[i])) << "second picture line " << i + 1;
}

// The lines of the banner whose wording is fixed, in the order they appear.
const char *const kFixedBannerLines[] = {
    "- The first Lempel-Ziv-Storer-Szymanski (LZSS) compressor using 1TB sliding window;",
    "- It targets superfast decompression of huge/tera corpora of textual data;",
    "",
    "- LITE means no memmem() (Skalder) invocations are to be made;",
    "- Compressing at Linear Rate due to Matchfinding based on B-trees only;",
    "- Ability to deduplicate (as little as) 64 bytes long chunks 1TB backwards;",
    "- Ability to deduplicate 256[+] bytes long chunks 1TB backwards - when SHA3 enabled;",
    "",
    "- CHUNKABLE! Since there are no headers/metadata in .Tessivane files, arbitrary chunks/blocks can be "
    "compressed-n-concatenated;",
    "",
    "- SCALABLE! Gets faster when more Physical or/and External RAM is available;",
    "- Dynamical (as command line parameters) selection of HASH & B-trees memory blocks;",
    "- AUTO-RESETTING PASSES (when TargetBuffer is filled then automaticaly restart building by doubling the passes);",
    "- DEFRAGMENTED B-trees are in use during compression stage, their leaves contain only BBs appearing 2[+] times;",
    "",
    "- Compileable under Windows and Linux, most suitable to run on 3TB machines;",
    "- The B-trees form the second layer, the first being HASH table handled by FNV1A-Tikka - the fastest lookup-hash;",
    "- Hashpot a.k.a. hashpools (residing in Physical RAM) could be tuned via command line parameter, thus lessening "
    "the B-trees heights;",
    "- The building of B-trees is done dynamically-n-automatically in PASSES, thus LOCALITY/LOCALIZATION leads to "
    "cache-friendliness, for example, instead of confusing/blinding",
    "  the SSD controller with building 2^27 ~= 128M B-trees at a time, 'PASSES' revision lowers the "
    "\"noise/mayhem\" 128 times by processing e.g. (20bit) 1M B-trees at a time;",
    "",
    "- For so long, the main goal was to throw it in battle, thus to forge one battle-ready *nix/windows tool with "
    "superb hash/search/decompress capabilities.",
    "- Through the years, such a transparent decompressor (load booster) has been losing momentum and kinda became "
    "unnecessary, but not for me, when HDDs had 40MB/s sequential read speeds it was ...",
    "",
    "- Currently, having 16 (4,6,8,10,12,14,16,18,36,64,24,28,48,56,128,256) MatchLens being hashed (plus 1 being "
    "phantomic/temporary), 29bit hashtable results in: (16+1)*8*(2^29) = (16+1)*8*(1<<29) =",
    "  69632MB hashpot (the cluster of all hashpools), each slot houses a QWORD (being an offset/address of a B-tree "
    "root).",
    "- In near future, wanna see a machine (256GB RAM) crunching the 77,265,813,300 bytes file with this command line "
    "(it requires 2x72GB + 68GB + 2930GB = 212GB physical RAM + 2.9TB SSD RAM):",
    "- In not so far future, wanna see a machine (4096GB RAM) crunching the 72GB file with this command line (it "
    "requires 2x72GB + 272GB + 2930GB = 3.3TB physical RAM):",
    "",
    "Q: - HOW TO BOOST [BUILDING/COMPRESSION] SPEED?",
    "A: - Now, the name of the game is \"RAM in spades\", if we have a lot then speed is going to jump a lot. How?",
    "- Second, by lowering passes in building the B-trees - the trick is to increase the number in compile-time "
    "parameter -DSpeedUpBuilding=32 - (didn't make it as an execute-time parameter, lazy).",
    "",
    "Enfun!",
    "",
};

TEST(Banner, IsTheTitleThenTheTextLinesEndingInEnfun)
{
    testing::internal::CaptureStdout();
    PrintBanner();
    std::vector<std::string> lines = SplitLines(testing::internal::GetCapturedStdout());

    // the title picture, then 60 lines of text
    ASSERT_EQ(lines.size(), 32u + 60u);
    // Indexes 0 to 31 are the picture, 32 the credit line, 33 the line checked for 'LITE', and 90
    // and 91 the closing Enfun! and an empty line.
    for (int i = 0; i < TITLE_PICTURE_LINES; i++)
        EXPECT_EQ(lines[(size_t)i], TitlePicture[i]);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(lines[32].rfind("Tessivane", 0), 0u) << "the credit line names the product";
    EXPECT_NE(lines[33].find("2020-Jul-19"), std::string::npos);
    EXPECT_NE(lines[33].find("'LITE'"), std::string::npos);
    EXPECT_EQ(lines[lines.size() - 2], "Enfun!");
    EXPECT_EQ(lines.back(), "");

    // The fixed lines are sought in order from behind the picture; lines between them may have any
    // wording.
    size_t at = 32;
    for (const char *fixed : kFixedBannerLines) {
        // The search stops at the end when the line is not found, and the assertion then leaves
        // the test instead of stepping on.
        while (at < lines.size() && lines[at] != fixed)
            at++;
        ASSERT_LT(at, lines.size()) << "missing or out of order: " << fixed;
        // Stepping past the match makes each repeated empty entry use up a line of its own instead
        // of matching the same one again.
        at++;
    }
}

TEST(Usage, IsAnEmptyLineThePictureAnEmptyLineAndTheSyntax)
{
    testing::internal::CaptureStdout();
    PrintUsage();
    std::vector<std::string> lines = SplitLines(testing::internal::GetCapturedStdout());

    // Adjacent literals join, so Note3 and Note4 are one line each and the list has 11 entries.
    const std::vector<std::string> syntax = {
        "Syntax: Tessivane infile [outfile hashsize treesize treetype]",
        "        hashsize - hash pool in bits, 0..32, 0 meaning 2^0=1 B-tree per keysize",
        "        treesize - B-trees pool in MB",
        "        treetype - i|e or I|E, meaning (Internal|External)",
        "Example1: Tessivane VEXA.TXT",
        "Example2: Tessivane VEXA.TXT.Tessivane > VEXA.TXT",
        "Example3: Tessivane VEXA.TXT VEXA.TXT.Tessivane 24 49000 i",
        "Note1: Example above uses (8x2^24)x(16+1) bytes for hash, 2N+32~=400+32 and ~48GB for B-trees of physical RAM.",
        "Note2: The bigger the hash pool, the lesser B-tree tiering, i.e. significantly faster the compression is.",
        "Note3: The 'outfile' name is a dummy, it always is 'infile'+'.Tessivane', not a bug, just enforcing avoidance "
        "of filename mayhem.",
        "Note4: Since 2020-Jan-13, above is deprecated and the 'outfile' name is NOT dummy, also, when decompressing, "
        "the 'stdout' is used instead.",
    };
    // This is an assertion because the indexes below would run past a shorter vector. The 111
    // lines are an empty one at 0, the picture at 1 to 98, an empty one at 99 and the syntax at
    // 100 to 110.
    ASSERT_EQ(lines.size(), 1u + 98u + 1u + syntax.size());
    EXPECT_EQ(lines[0], "");
    for (int i = 0; i < SECOND_PICTURE_LINES; i++)
        EXPECT_EQ(lines[1 + (size_t)i], SecondPicture[i]);
    EXPECT_EQ(lines[99], "");
    for (size_t i = 0; i < syntax.size(); i++)
        EXPECT_EQ(lines[100 + i], syntax[i]);
}

} // namespace
