// failures_test.cpp - the table from the failures of a compression to Tessivane's messages and exit codes.
#include "driver.h"
#include "program_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>

namespace {

// A failure as the library reports it.
tessivane_failure Failed(tessivane_error_code code, tessivane_cause cause = TESSIVANE_CAUSE_NONE, uint64_t bytes = 0,
                         uint64_t offset = 0, int error_number = 0)
{
    // The empty braces zero the whole struct first, so a field that is not assigned below cannot
    // carry stray values into a message.
    tessivane_failure failure = {};
    failure.code = code;
    failure.cause = cause;
    failure.bytes = bytes;
    failure.offset = offset;
    // The parameter is called error_number because errno is a macro and cannot serve as a
    // parameter name.
    failure.system_error = error_number;
    return failure;
}

// hashsize and treesize are the option values in force when the failure occurs. The two range
// messages quote them; the other rows carry plain in-range values.
struct FailureCase {
    const char *name;
    tessivane_failure failure; // code, cause, bytes, offset, errno
    int32_t hashsize, treesize;
    const char *text;
    int exit_code;
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of FailureCase.
// Without it a failing case would be printed as raw bytes, pointers included.
void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

class FailureMessages : public testing::TestWithParam<FailureCase> {};

TEST_P(FailureMessages, HaveTheirTextAndCode)
{
    const FailureCase &c = GetParam();
    // The two tuning values replace those from ProgramOptions, since a range message takes its
    // number from the options and not from the failure: hash_bits 33 gives "hashsize 33 is out of
    // range".
    tessivane_options options = ProgramOptions("in.txt");
    options.hash_bits = c.hashsize;
    options.pool_mb = c.treesize;
    EXPECT_EQ(FailureText(c.failure, options), c.text);
    EXPECT_EQ(FailureExitCode(c.failure), c.exit_code);
}

// Shared by two rows, because a full pool and a full scratch area without a restart left are told
// to the user in the same words. The leading newline ends a progress line that may still be open.
const char kPoolFull[] = "\nMarrowkind: Failure! Increment 'Memory for B-trees'!";

// The exit code does not follow the "Marrowkind:" prefix: most such rows end with 7, but the two
// corrupt index rows end with 13, as do the ratio graph and target rows, and a short source ends
// with 15. For swap file errors the numbers are bytes, then offset, then the system error, whose
// text closes the message; a system error of 0 reads "short count" instead. The lowest treesize is
// written -2147483647 - 1 because 2147483648 does not fit an int.
INSTANTIATE_TEST_SUITE_P(
    Table, FailureMessages,
    testing::Values(
        FailureCase{"ShortSource", Failed(TESSIVANE_ERROR_SRC_TOO_SMALL), 24, 5120,
                    "Tessivane: The file being compressed should be 4 bytes or longer due to Building-Blocks being "
                    "in range 4..!",
                    15},
        FailureCase{"HashsizeAbove", Failed(TESSIVANE_ERROR_BAD_PARAMETER, TESSIVANE_CAUSE_HASH_BITS), 33, 16,
                    "Marrowkind: hashsize 33 is out of range, admitted are 0..32.", 7},
        FailureCase{"HashsizeBelow", Failed(TESSIVANE_ERROR_BAD_PARAMETER, TESSIVANE_CAUSE_HASH_BITS), -1, 16,
                    "Marrowkind: hashsize -1 is out of range, admitted are 0..32.", 7},
        FailureCase{"HashsizeSaturated", Failed(TESSIVANE_ERROR_BAD_PARAMETER, TESSIVANE_CAUSE_HASH_BITS),
                    2147483647, 16,
                    "Marrowkind: hashsize 2147483647 is out of range, admitted are 0..32.", 7},
        FailureCase{"Treesize", Failed(TESSIVANE_ERROR_BAD_PARAMETER, TESSIVANE_CAUSE_POOL_MB), 24, -1,
                    "Marrowkind: treesize -1 is out of range, admitted are 0..2147483647 (MB).", 7},
        FailureCase{"TreesizeLowest", Failed(TESSIVANE_ERROR_BAD_PARAMETER, TESSIVANE_CAUSE_POOL_MB),
                    24, -2147483647 - 1,
                    "Marrowkind: treesize -2147483648 is out of range, admitted are 0..2147483647 (MB).", 7},
        FailureCase{"MemoryDenied", Failed(TESSIVANE_ERROR_MEMORY),
                    24, 5120, "\nMarrowkind: Needed memory allocation denied!\n",
                    7},
        FailureCase{"PoolFull", Failed(TESSIVANE_ERROR_POOL_FULL), 24, 5120, kPoolFull, 7},
        FailureCase{"NoRestartLeft", Failed(TESSIVANE_ERROR_SCRATCH_FULL), 24, 5120, kPoolFull, 7},
        FailureCase{"SwapNotCreated", Failed(TESSIVANE_ERROR_SWAP_CREATE), 24, 5120,
                    "Marrowkind: Can't create file 'Marrowkind_64bit.swp'.", 7},
        FailureCase{"SwapLocked", Failed(TESSIVANE_ERROR_SWAP_LOCKED), 24, 5120,
                    "Marrowkind: Can't use file 'Marrowkind_64bit.swp': another process holds it locked.", 7},
        FailureCase{"SwapNotRegular", Failed(TESSIVANE_ERROR_SWAP_CREATE, TESSIVANE_CAUSE_SWAP_NOT_REGULAR), 24, 5120,
                    "Marrowkind: Can't use file 'Marrowkind_64bit.swp': it is a symbolic link or not a regular file.",
                    7},
        FailureCase{"SwapNotReserved", Failed(TESSIVANE_ERROR_SWAP_IO, TESSIVANE_CAUSE_SWAP_RESERVE, 1048590, 0, EFBIG),
                    24, 5120,
                    "\nMarrowkind: Failure! Can't reserve 1048590 bytes at offset 0 of the swap file "
                    "'Marrowkind_64bit.swp': File too large.",
                    7},
        FailureCase{"SwapNotWritten", Failed(TESSIVANE_ERROR_SWAP_IO, TESSIVANE_CAUSE_SWAP_WRITE, 13, 2024, EFBIG),
                    24, 5120,
                    "\nMarrowkind: Failure! Can't write 13 bytes at offset 2024 of the swap file "
                    "'Marrowkind_64bit.swp': File too large.",
                    7},
        FailureCase{"SwapNotRead", Failed(TESSIVANE_ERROR_SWAP_IO, TESSIVANE_CAUSE_SWAP_READ, 298, 14, EBADF), 24, 5120,
                    "\nMarrowkind: Failure! Can't read 298 bytes at offset 14 of the swap file "
                    "'Marrowkind_64bit.swp': Bad file descriptor.",
                    7},
        FailureCase{"SwapShortCount", Failed(TESSIVANE_ERROR_SWAP_IO, TESSIVANE_CAUSE_SWAP_WRITE, 50, 990, 0), 24, 5120,
                    "\nMarrowkind: Failure! Can't write 50 bytes at offset 990 of the swap file "
                    "'Marrowkind_64bit.swp': short count.",
                    7},
        FailureCase{"SwapPageLost", Failed(TESSIVANE_ERROR_SWAP_IO, TESSIVANE_CAUSE_SWAP_PAGE_LOST, 4096, 73728, EIO),
                    24, 5120,
                    "\nMarrowkind: Failure! Can't keep 4096 bytes at offset 73728 of the swap file "
                    "'Marrowkind_64bit.swp': Input/output error.",
                    7},
        FailureCase{"DescentTooDeep", Failed(TESSIVANE_ERROR_CORRUPT_INDEX, TESSIVANE_CAUSE_DESCENT_DEPTH), 24, 5120,
                    "\nMarrowkind: Failure! 'B-tree order 3' simulated stack overflow!", 13},
        FailureCase{"MoveTooDeep", Failed(TESSIVANE_ERROR_CORRUPT_INDEX, TESSIVANE_CAUSE_TRAVERSAL_DEPTH), 24, 5120,
                    "\nMarrowkind: Failure! B-tree simulated stack overflow, too high B-tree!", 13},
        FailureCase{"RatioGraph", Failed(TESSIVANE_ERROR_RATIO_GRAPH), 24, 5120,
                    "Tessivane: Can't write 'Tessivane.ratio-graph.csv' file.", 13},
        FailureCase{"TargetTooSmall", Failed(TESSIVANE_ERROR_DST_TOO_SMALL), 24, 5120,
                    "Tessivane: The stream does not fit into the Target Buffer.", 13}),
    [](const testing::TestParamInfo<FailureCase> &i) { return std::string(i.param.name); });

// The messages name the files the options name.
TEST(FailureMessagesOfOtherPaths, NameTheOptionsFiles)
{
    tessivane_options options = ProgramOptions("in.txt");
    // Both paths differ from the names in the table above, so a message with a built-in file name
    // would fail here.
    options.swap_path = "/var/tmp/trees.swp";
    options.ratio_graph_path = "graphs/ratio.csv";
    EXPECT_EQ(FailureText(Failed(TESSIVANE_ERROR_SWAP_LOCKED), options),
              "Marrowkind: Can't use file '/var/tmp/trees.swp': another process holds it locked.");
    EXPECT_EQ(FailureText(Failed(TESSIVANE_ERROR_RATIO_GRAPH), options),
              "Tessivane: Can't write 'graphs/ratio.csv' file.");
}

// Every code of the library has a message and a failing exit code; what the
// program's options never cause gets the library's own text.
TEST(FailureMessagesOfOtherPaths, EveryCodeHasAMessage)
{
    const tessivane_options options = ProgramOptions("in.txt");
    // The loop counts through the enumeration, so it relies on consecutive values with
    // SCRATCH_FULL as the last one. A code added after that must become the new upper bound, or it
    // goes untested.
    for (int code = TESSIVANE_ERROR_GENERIC; code <= TESSIVANE_ERROR_SCRATCH_FULL; code++) {
        // The cause stays TESSIVANE_CAUSE_NONE, so codes that normally come with a cause must have
        // a message without one too.
        const tessivane_failure failure = Failed((tessivane_error_code)code);
        EXPECT_NE(FailureText(failure, options), "") << code;
        EXPECT_NE(FailureExitCode(failure), 0) << code;
    }
    // The same code with a hash_bits or pool_mb cause ends with 7, so the exit code depends on the
    // cause as well as on the code.
    const tessivane_failure threads = Failed(TESSIVANE_ERROR_BAD_PARAMETER, TESSIVANE_CAUSE_THREADS);
    EXPECT_EQ(FailureText(threads, options), "Tessivane: option out of range.");
    EXPECT_EQ(FailureExitCode(threads), 13);
}

// The program prints the message as its last line on standard output, with
// everything printed before it, and ends with the code.
TEST(FailCompression, PrintsTheMessageOnStandardOutputAndExits)
{
    Scratch scratch;
    const std::string out_path = scratch.dir + "/out.txt";
    // Output still buffered at the fork would be copied into the child and flushed into out.txt
    // there, spoiling the exact comparison below.
    fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Descriptor 1 is replaced beneath stdio, so printf and FailCompression both write to the
        // file without knowing it.
        dup2(fd, 1);
        // The line has no newline and standard output is now a file, so the text normally waits in
        // the stdio buffer. It reaches the file in order only if FailCompression sends it out
        // along with its message.
        printf("Marrowkind: Allocating HASH memory 193 bytes = 8*(15+1)*2^(0) ... ");
        // This call has to end the child; if it returned, the child would carry on with the
        // parent's wait and checks below.
        FailCompression(Failed(TESSIVANE_ERROR_MEMORY), ProgramOptions("in.txt"));
    }
    int status = 0;
    waitpid(child, &status, 0);
    // The exit status has a meaning just for a normal exit, so a child killed by a signal stops
    // the test here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    // The first newline is the message's own and closes the open progress line. Of the two at the
    // end, one belongs to the message text and the other is added when it is printed.
    EXPECT_EQ(ReadFileBytes(out_path), "Marrowkind: Allocating HASH memory 193 bytes = 8*(15+1)*2^(0) ... \n"
                                       "Marrowkind: Needed memory allocation denied!\n\n");
}

} // namespace
