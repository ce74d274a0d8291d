// tuning_rejection_test.cpp - tuning arguments the real program refuses with exit code 7: typos at once, numbers out of range when the index starts.
#include "compress_support.h"
#include "program_support.h"

#include <gtest/gtest.h>

namespace {

// The late cases expect this line straight after ConsolePrefix(). An early refusal is compared as
// a whole, so the test fails if the line turns up there.
const std::string kTuningLine =
    "This compile uses B-trees only, no memmem() invocations - it compresses worse but much faster.\n";

// Decides how strictly a case is checked: the entire output and directory for the first, the start
// and end of the output for the second.
enum When { AT_ONCE, WHEN_THE_INDEX_STARTS };

struct BadTuning {
    // Becomes the suffix of the generated test's name, so it must be unique in the list and made
    // of letters, digits or underscores.
    const char *name;
    // Kept as text and passed on unchanged, since many cases are not numbers at all. Each case
    // spoils one of the two, so the message can only be about that one.
    const char *hashsize, *treesize;
    When when;
    // Ends with its newline, because both branches match it up to the last byte of the output.
    const char *message;
};

class BadTuningArgument : public testing::TestWithParam<BadTuning> {};

// Text that is not a plain decimal number, or a number beyond 32 bits, is
// rejected before anything is allocated, read or written. A number of 32
// bits outside the admitted range is the index's to refuse, when it starts.
TEST_P(BadTuningArgument, EndsTheRunWithCode7AndAMessageQuotingIt)
{
    const BadTuning &c = GetParam();
    Scratch scratch;
    scratch.Put("in.txt", WordText(3000, 21));
    RunResult r = scratch.Run({"in.txt", "out.Tessivane", c.hashsize, c.treesize, "i"});
    EXPECT_EQ(r.exit_code, 7);
    // The refusal is reported on standard output, so standard error must stay empty in both kinds
    // of case.
    EXPECT_EQ(r.err, "");
    if (c.when == AT_ONCE) {
        EXPECT_EQ(r.out, ConsolePrefix() + c.message);
        EXPECT_EQ(OtherFiles(scratch.dir, {"in.txt"}), std::vector<std::string>{});
    } else {
        // With a start position of 0, rfind can match only at the beginning, so this is a prefix
        // test. What is printed between this line and the final message is left open.
        EXPECT_EQ(r.out.rfind(ConsolePrefix() + kTuningLine, 0), 0u);
        EXPECT_TRUE(EndsWith(r.out, c.message)) << r.out;
        EXPECT_FALSE(FileExists(scratch.dir + "/out.Tessivane"));
    }
}

// The 32 bits are signed: 2147483648 is one above the largest such number and is refused at once,
// while 33 and -1 fit and get as far as the index. A minus sign is read as part of a number, so
// "-1" is out of range but "-" alone is not a number.
INSTANTIATE_TEST_SUITE_P(
    Arguments, BadTuningArgument,
    testing::Values(
        BadTuning{"Letters", "abc", "64", AT_ONCE,
                  "Marrowkind: hashsize 'abc' is not a decimal number, admitted are 0..32.\n"},
        BadTuning{"Hexadecimal", "0x10", "64", AT_ONCE,
                  "Marrowkind: hashsize '0x10' is not a decimal number, admitted are 0..32.\n"},
        BadTuning{"TrailingLetter", "24x", "64", AT_ONCE,
                  "Marrowkind: hashsize '24x' is not a decimal number, admitted are 0..32.\n"},
        BadTuning{"Fraction", "12.9", "64", AT_ONCE,
                  "Marrowkind: hashsize '12.9' is not a decimal number, admitted are 0..32.\n"},
        BadTuning{"LeadingBlank", " 12", "64", AT_ONCE,
                  "Marrowkind: hashsize ' 12' is not a decimal number, admitted are 0..32.\n"},
        BadTuning{"Empty", "", "64", AT_ONCE, "Marrowkind: hashsize '' is not a decimal number, admitted are 0..32.\n"},
        BadTuning{"SignAlone", "-", "64", AT_ONCE,
                  "Marrowkind: hashsize '-' is not a decimal number, admitted are 0..32.\n"},
        BadTuning{"HashBeyond32Bits", "999999999999", "64", AT_ONCE,
                  "Marrowkind: hashsize 999999999999 is out of range, admitted are 0..32.\n"},
        BadTuning{"NegativeHashBeyond64Bits", "-99999999999999999999999", "64", AT_ONCE,
                  "Marrowkind: hashsize -99999999999999999999999 is out of range, admitted are 0..32.\n"},
        BadTuning{"PoolWithUnit", "12", "64MB", AT_ONCE,
                  "Marrowkind: treesize '64MB' is not a decimal number, admitted are 0..2147483647 (MB).\n"},
        BadTuning{"PoolInExponentForm", "12", "1e3", AT_ONCE,
                  "Marrowkind: treesize '1e3' is not a decimal number, admitted are 0..2147483647 (MB).\n"},
        BadTuning{"PoolBeyond32Bits", "12", "2147483648", AT_ONCE,
                  "Marrowkind: treesize 2147483648 is out of range, admitted are 0..2147483647 (MB).\n"},
        BadTuning{"HashAbove32", "33", "64", WHEN_THE_INDEX_STARTS,
                  "Marrowkind: hashsize 33 is out of range, admitted are 0..32.\n"},
        BadTuning{"NegativeHash", "-1", "64", WHEN_THE_INDEX_STARTS,
                  "Marrowkind: hashsize -1 is out of range, admitted are 0..32.\n"},
        BadTuning{"NegativePool", "12", "-1", WHEN_THE_INDEX_STARTS,
                  "Marrowkind: treesize -1 is out of range, admitted are 0..2147483647 (MB).\n"}),
    [](const testing::TestParamInfo<BadTuning> &i) { return std::string(i.param.name); });

} // namespace
