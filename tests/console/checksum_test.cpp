// checksum_test.cpp - FNV1A_Hash_VorlaineTRIAD against its table of known values.
#include "console.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Each table row gives an input, its expected 32-bit hash and the hex text the formatter makes of
// that hash, so one parameterised test pins both steps. Counting and Text build the longer row
// inputs, the first as the bytes 0 to n - 1. A separate test needs no known values: it hashes the
// same bytes from two places in memory and requires equal results.
std::vector<uint8_t> Counting(int n)
{
    std::vector<uint8_t> v((size_t)n);
    for (int i = 0; i < n; i++)
        v[(size_t)i] = (uint8_t)i;
    return v;
}

std::vector<uint8_t> Text(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }

struct ChecksumCase {
    const char *name;
    std::vector<uint8_t> input;
    uint32_t checksum;
    const char *printed;
};

class ChecksumTest : public ::testing::TestWithParam<ChecksumCase> {};

TEST_P(ChecksumTest, KnownValue)
{
    const ChecksumCase &c = GetParam();
    // Copy into an exact-size heap block so that a read past the end is caught by ASan.
    std::vector<uint8_t> exact(c.input);
    // Empty input goes in as a null pointer with length 0 and must still give the row's value,
    // 0x219C1A0F.
    uint32_t h = FNV1A_Hash_VorlaineTRIAD(exact.empty() ? nullptr : exact.data(), exact.size());
    EXPECT_EQ(h, c.checksum) << c.name;
    char buffer[27];
    // The formatter's text is 26 characters long, and skipping 17 drops the digits above the low
    // 32 bits: the byte 0x61 hashes to 0xF2C79453 and prints as f2c7,9453.
    EXPECT_STREQ(_ui64toaTAVUzerocomma4(h, buffer, 16) + 17, c.printed) << c.name;
}

// Lengths 23 to 25 and 47 to 48 lie around 24 and 48, and 0x7F and 0x80 are the two sides of a
// signed byte's sign change.
INSTANTIATE_TEST_SUITE_P(
    Table, ChecksumTest,
    ::testing::Values(ChecksumCase{"empty", {}, 0x219C1A0F, "219c,1a0f"},
                      ChecksumCase{"00", {0x00}, 0x4F6AAAAF, "4f6a,aaaf"},
                      ChecksumCase{"a", {0x61}, 0xF2C79453, "f2c7,9453"},
                      ChecksumCase{"7f", {0x7F}, 0x7431623B, "7431,623b"},
                      ChecksumCase{"80 sign-extended", {0x80}, 0xB2F99BBC, "b2f9,9bbc"},
                      ChecksumCase{"ff sign-extended", {0xFF}, 0x3B72E2F8, "3b72,e2f8"},
                      ChecksumCase{"abc", Text("abc"), 0xA335276A, "a335,276a"},
                      ChecksumCase{"23 bytes", Counting(23), 0xB7F7274F, "b7f7,274f"},
                      ChecksumCase{"24 bytes", Counting(24), 0x34A4D348, "34a4,d348"},
                      ChecksumCase{"25 bytes", Counting(25), 0xF6D55641, "f6d5,5641"},
                      ChecksumCase{"40 bytes", Counting(40), 0xF8FA8BEF, "f8fa,8bef"},
                      ChecksumCase{"47 bytes", Counting(47), 0x8A99E519, "8a99,e519"},
                      ChecksumCase{"48 bytes", Counting(48), 0x33A3930A, "33a3,930a"},
                      ChecksumCase{"100 bytes", Counting(100), 0x513A6801, "513a,6801"},
                      ChecksumCase{"fox", Text("The quick brown fox jumps over the lazy dog"), 0x7ADB29A9,
                                   "7adb,29a9"}));

TEST(Checksum, ReadsNothingOutsideTheBuffer)
{
    // Every length from 0 to 100 at every alignment, in exact-size blocks.
    for (int n = 0; n <= 100; n++) {
        for (int shift = 0; shift < 8; shift++) {
            std::vector<uint8_t> block((size_t)(n + shift));
            // 7 is odd and i stays below 107, so no two bytes of a block are equal and a read at a
            // wrong offset sees different data.
            for (size_t i = 0; i < block.size(); i++)
                block[i] = (uint8_t)(i * 7 + 1);
            std::vector<uint8_t> aligned(block.begin() + shift, block.end());
            EXPECT_EQ(FNV1A_Hash_VorlaineTRIAD(block.data() + shift, (uint64_t)n),
                      FNV1A_Hash_VorlaineTRIAD(aligned.data(), (uint64_t)n));
        }
    }
}

} // namespace
