// format_test.cpp - the three number formatters against their tables of values.
#include "console.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

// Formats numbers into 27-byte buffers and compares the text, the place it starts and the tails
// read from fixed offsets. The comma formatter right-aligns a text of varying length, so its
// returned pointer must be used; the two zero-padded ones fill the buffer from index 0, which lets
// callers cut a tail with a constant offset. The last tests use the buffer llTOaDigits2, which
// successive calls share and overwrite.
struct CommaCase {
    uint64_t value;
    const char *text;
    int first_index;
};

class CommaTest : public ::testing::TestWithParam<CommaCase> {};

TEST_P(CommaTest, RightAlignedWithSeparators)
{
    char buffer[27];
    // The filler makes sure that the terminator checked at index 26 was written by the formatter
    // and was not there before.
    memset(buffer, 'x', sizeof buffer);
    const CommaCase &c = GetParam();
    char *text = _ui64toaTAVUcomma(c.value, buffer, 10);
    EXPECT_STREQ(text, c.text);
    // The text ends just before index 26, so it starts at 26 minus its length: 1,234,567 has 9
    // characters and starts at 17.
    EXPECT_EQ(text - buffer, c.first_index);
    EXPECT_EQ(buffer[26], '\0');
}

// The largest 64-bit value needs the whole buffer: 20 digits, 6 commas and the terminator take all
// 27 bytes.
INSTANTIATE_TEST_SUITE_P(Table, CommaTest,
                         ::testing::Values(CommaCase{0, "0", 25}, CommaCase{7, "7", 25}, CommaCase{12, "12", 24},
                                           CommaCase{999, "999", 23}, CommaCase{1000, "1,000", 21},
                                           CommaCase{999999, "999,999", 19}, CommaCase{1000000, "1,000,000", 17},
                                           CommaCase{1234567, "1,234,567", 17},
                                           CommaCase{4294967295u, "4,294,967,295", 13},
                                           CommaCase{18446744073709551615u, "18,446,744,073,709,551,615", 0}));

struct ZeroCase {
    uint64_t value;
    const char *whole;
    const char *from17;
    const char *from23;
};

class ZeroCommaTest : public ::testing::TestWithParam<ZeroCase> {};

TEST_P(ZeroCommaTest, FixedWidthAndTails)
{
    char buffer[27];
    const ZeroCase &c = GetParam();
    char *text = _ui64toaTAVUzerocomma(c.value, buffer, 10);
    EXPECT_EQ(text, buffer);
    EXPECT_STREQ(text, c.whole);
    // A tail drops the higher digits without a sign of it: 4294967295 from index 17 reads
    // 4,967,295.
    EXPECT_STREQ(text + 17, c.from17);
    EXPECT_STREQ(text + 23, c.from23);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ZeroCommaTest,
    ::testing::Values(ZeroCase{0, "00,000,000,000,000,000,000", "0,000,000", "000"},
                      ZeroCase{7, "00,000,000,000,000,000,007", "0,000,007", "007"},
                      ZeroCase{999, "00,000,000,000,000,000,999", "0,000,999", "999"},
                      ZeroCase{1000, "00,000,000,000,000,001,000", "0,001,000", "000"},
                      ZeroCase{1234567, "00,000,000,000,001,234,567", "1,234,567", "567"},
                      ZeroCase{4294967295u, "00,000,000,004,294,967,295", "4,967,295", "295"},
                      ZeroCase{18446744073709551615u, "18,446,744,073,709,551,615", "9,551,615", "615"}));

TEST(ZeroCommaTails, FixedIndexesUsedByTheMessages)
{
    char buffer[27];
    _ui64toaTAVUzerocomma(1, buffer, 10);
    EXPECT_STREQ(buffer + 12, "00,000,000,001");
    EXPECT_STREQ(buffer + 16, "00,000,001");
    EXPECT_STREQ(buffer + 19, "000,001");
    // Ten million has eight digits, but index 17 leaves room for seven, so the leading 1 is cut
    // off.
    _ui64toaTAVUzerocomma(10000000, buffer, 10);
    EXPECT_STREQ(buffer + 17, "0,000,000"); // only the low-order digits
}

struct Zero4Case {
    uint64_t value;
    const char *whole;
    const char *from17;
};

class ZeroComma4Test : public ::testing::TestWithParam<Zero4Case> {};

// Five groups of four and one leading digit make 21 places, while 64 bits need at most 16 hex
// digits, so the text starts with 0,0000, even for the largest value.
TEST_P(ZeroComma4Test, HexGroupsOfFour)
{
    char buffer[27];
    const Zero4Case &c = GetParam();
    char *text = _ui64toaTAVUzerocomma4(c.value, buffer, 16);
    EXPECT_EQ(text, buffer);
    EXPECT_STREQ(text, c.whole);
    EXPECT_STREQ(text + 17, c.from17);
}

INSTANTIATE_TEST_SUITE_P(Table, ZeroComma4Test,
                         ::testing::Values(Zero4Case{0, "0,0000,0000,0000,0000,0000", "0000,0000"},
                                           Zero4Case{0xABC, "0,0000,0000,0000,0000,0abc", "0000,0abc"},
                                           Zero4Case{0x811C9DC5, "0,0000,0000,0000,811c,9dc5", "811c,9dc5"},
                                           Zero4Case{0xFFFFFFFF, "0,0000,0000,0000,ffff,ffff", "ffff,ffff"},
                                           Zero4Case{18446744073709551615u, "0,0000,ffff,ffff,ffff,ffff",
                                                     "ffff,ffff"}));

TEST(SharedBuffer, SecondCallOverwritesTheFirstResult)
{
    char *first = _ui64toaTAVUcomma(1234567, llTOaDigits2, 10);
    // The copy must be made before the next call, because first points into the shared buffer and
    // does not keep its text.
    std::string before = first;
    _ui64toaTAVUcomma(98, llTOaDigits2, 10);
    EXPECT_EQ(before, "1,234,567");
    EXPECT_NE(std::string(first), before);
}

TEST(SharedBuffer, ChecksumLineShape)
{
    char line[128];
    // Offset 17 leaves nine characters, the low 32 bits, and the 0x comes from the format string.
    snprintf(line, sizeof line, "Source-file-Hash(FNV1A_VorlaineTRIAD) = 0x%s\n",
             _ui64toaTAVUzerocomma4(0x811C9DC5u, llTOaDigits2, 16) + 17);
    EXPECT_STREQ(line, "Source-file-Hash(FNV1A_VorlaineTRIAD) = 0x811c,9dc5\n");
}

} // namespace
