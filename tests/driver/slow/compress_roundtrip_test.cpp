// compress_roundtrip_test.cpp - long round trips through the real program: tens of MB of text, long runs, blocks at the wide window widths.
#include "../compress_support.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

// Enough slots and pool for inputs of tens of MB of text.
const std::vector<std::string> kLargeTuning = {"20", "3072", "i"};

void ExpectRoundTrip(const std::string &bytes, const char *what, const std::vector<std::string> &tuning = kLargeTuning)
{
    const std::string dir = MakeScratchDir();
    const std::string stream = CompressBytes(dir, bytes, tuning);
    EXPECT_TRUE(DecompressFile(dir, "in.txt.Tessivane") == bytes) << what << ", " << bytes.size() << " bytes";
}

TEST(CompressionRoundTrip, TwentyMegabytesOfRealText)
{
    const std::string text = SystemHeaderText(20u << 20);
    if (text.size() < (20u << 20))
        GTEST_SKIP() << "fewer than 20 MB of headers under /usr/include";
    ExpectRoundTrip(text, "system headers");
}

TEST(CompressionRoundTrip, TextOfManySizes)
{
    for (size_t size : {1u << 20, (1u << 20) + 1, 3u << 20, (8u << 20) - 1})
        ExpectRoundTrip(WordText(size, (uint32_t)size), "word text");
}

TEST(CompressionRoundTrip, LongRunsAndRandomData)
{
    ExpectRoundTrip(std::string(16u << 20, '\0'), "16 MB of zeros");
    std::string runs;
    for (int k = 0; runs.size() < (6u << 20); k++)
        runs += std::string(1 + (k * 7919) % 300000, (char)('a' + k % 26)) + RandomBytes(100, (uint32_t)k);
    ExpectRoundTrip(runs, "runs of many lengths");
    ExpectRoundTrip(RandomBytes(4u << 20, 77), "random bytes", {"16", "256", "i"});
}

// Blocks of 300 random bytes, each repeated once at a distance on either
// side of the 20-, 21- and 24-bit widths, over a filler of one byte value
// (the 12- to 17-bit widths are in the quick tests).
TEST(CompressionRoundTrip, BlocksRepeatedAroundTheWideWindowWidths)
{
    const size_t distances[] = {(1u << 20) - 1, 1u << 20, (1u << 21) - 1, 1u << 21, (1u << 24) - 1, 1u << 24};
    std::string bytes((1u << 24) + 8192, 'x');
    for (size_t i = 0; i < sizeof distances / sizeof *distances; i++) {
        const std::string block = RandomBytes(300, (uint32_t)i);
        bytes.replace(1000 * i, 300, block);
        bytes.replace(1000 * i + distances[i], 300, block);
    }
    ExpectRoundTrip(bytes, "blocks at wide distances", {"16", "256", "i"});
}

TEST(CompressionRoundTrip, LargeConcatenatedStreams)
{
    const std::string dir = MakeScratchDir();
    const std::string parts[] = {WordText(3u << 20, 1), std::string(2u << 20, 'z'), RandomBytes(1u << 20, 2)};
    std::string streams, inputs;
    for (const std::string &part : parts) {
        streams += CompressBytes(dir, part, {"18", "1024", "i"});
        inputs += part;
    }
    WriteFileBytes(dir + "/all.Tessivane", streams);
    EXPECT_TRUE(DecompressFile(dir, "all.Tessivane") == inputs);
}

} // namespace
