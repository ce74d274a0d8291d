// failures_test.cpp - the table from the failures of a compression to Tessivane's messages and exit codes.
#include "driver.h"
#include "program_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>

namespace {

struct FailureCase {
    const char *name;
    TvStatus status;
    TvFailure failure;
    int32_t hashsize, treesize;
    const char *text;
    int exit_code;
};

void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

class FailureMessages : public testing::TestWithParam<FailureCase> {};

TEST_P(FailureMessages, HaveTheirTextAndCode)
{
    const FailureCase &c = GetParam();
    CompressionSettings settings; // the program's paths
    settings.HashInBITS_GLOBAL = c.hashsize;
    settings.RAMpoolInKB_GLOBAL = c.treesize;
    EXPECT_EQ(FailureText(c.status, c.failure, settings), c.text);
    EXPECT_EQ(FailureExitCode(c.status), c.exit_code);
}

const char kPoolFull[] = "\nMarrowkind: Failure! Increment 'Memory for B-trees'!";

INSTANTIATE_TEST_SUITE_P(
    Table, FailureMessages,
    testing::Values(
        FailureCase{"ShortSource", TV_SOURCE_TOO_SHORT, {}, 24, 5120,
                    "Tessivane: The file being compressed should be 4 bytes or longer due to Building-Blocks being "
                    "in range 4..!",
                    15},
        FailureCase{"HashsizeAbove", TV_HASHSIZE_OUT_OF_RANGE, {}, 33, 16,
                    "Marrowkind: hashsize 33 is out of range, admitted are 0..32.", 7},
        FailureCase{"HashsizeBelow", TV_HASHSIZE_OUT_OF_RANGE, {}, -1, 16,
                    "Marrowkind: hashsize -1 is out of range, admitted are 0..32.", 7},
        FailureCase{"HashsizeSaturated", TV_HASHSIZE_OUT_OF_RANGE, {}, 2147483647, 16,
                    "Marrowkind: hashsize 2147483647 is out of range, admitted are 0..32.", 7},
        FailureCase{"Treesize", TV_TREESIZE_OUT_OF_RANGE, {}, 24, -1,
                    "Marrowkind: treesize -1 is out of range, admitted are 0..2147483647 (MB).", 7},
        FailureCase{"TreesizeLowest", TV_TREESIZE_OUT_OF_RANGE, {}, 24, -2147483647 - 1,
                    "Marrowkind: treesize -2147483648 is out of range, admitted are 0..2147483647 (MB).", 7},
        FailureCase{"MemoryDenied", TV_MEMORY_DENIED, {}, 24, 5120, "\nMarrowkind: Needed memory allocation denied!\n",
                    7},
        FailureCase{"PoolFull", TV_POOL_FULL, {}, 24, 5120, kPoolFull, 7},
        FailureCase{"NoRestartLeft", TV_TARGET_BUFFER_FULL, {}, 24, 5120, kPoolFull, 7},
        FailureCase{"SwapNotCreated", TV_SWAP_CANNOT_CREATE, {}, 24, 5120,
                    "Marrowkind: Can't create file 'Marrowkind_64bit.swp'.", 7},
        FailureCase{"SwapLocked", TV_SWAP_LOCKED, {}, 24, 5120,
                    "Marrowkind: Can't use file 'Marrowkind_64bit.swp': another process holds it locked.", 7},
        FailureCase{"SwapNotReserved", TV_SWAP_RESERVE_FAILED, {1048590, 0, EFBIG}, 24, 5120,
                    "\nMarrowkind: Failure! Can't reserve 1048590 bytes at offset 0 of the swap file "
                    "'Marrowkind_64bit.swp': File too large.",
                    7},
        FailureCase{"SwapNotWritten", TV_SWAP_WRITE_FAILED, {13, 2024, EFBIG}, 24, 5120,
                    "\nMarrowkind: Failure! Can't write 13 bytes at offset 2024 of the swap file "
                    "'Marrowkind_64bit.swp': File too large.",
                    7},
        FailureCase{"SwapNotRead", TV_SWAP_READ_FAILED, {298, 14, EBADF}, 24, 5120,
                    "\nMarrowkind: Failure! Can't read 298 bytes at offset 14 of the swap file "
                    "'Marrowkind_64bit.swp': Bad file descriptor.",
                    7},
        FailureCase{"SwapShortCount", TV_SWAP_WRITE_FAILED, {50, 990, 0}, 24, 5120,
                    "\nMarrowkind: Failure! Can't write 50 bytes at offset 990 of the swap file "
                    "'Marrowkind_64bit.swp': short count.",
                    7},
        FailureCase{"DescentTooDeep", TV_DESCENT_STACK_OVERFLOW, {}, 24, 5120,
                    "\nMarrowkind: Failure! 'B-tree order 3' simulated stack overflow!", 13},
        FailureCase{"MoveTooDeep", TV_TRAVERSAL_STACK_OVERFLOW, {}, 24, 5120,
                    "\nMarrowkind: Failure! B-tree simulated stack overflow, too high B-tree!", 13},
        FailureCase{"RatioGraph", TV_RATIO_GRAPH_UNWRITABLE, {}, 24, 5120,
                    "Tessivane: Can't write 'Tessivane.ratio-graph.csv' file.", 13},
        FailureCase{"TargetTooSmall", TV_TARGET_TOO_SMALL, {}, 24, 5120,
                    "Tessivane: The stream does not fit into the Target Buffer.", 13}),
    [](const testing::TestParamInfo<FailureCase> &i) { return std::string(i.param.name); });

// The messages name the files the settings name.
TEST(FailureMessagesOfOtherPaths, NameTheSettingsFiles)
{
    CompressionSettings settings;
    settings.swap_path = "/var/tmp/trees.swp";
    settings.ratio_graph_path = "graphs/ratio.csv";
    EXPECT_EQ(FailureText(TV_SWAP_LOCKED, {}, settings),
              "Marrowkind: Can't use file '/var/tmp/trees.swp': another process holds it locked.");
    EXPECT_EQ(FailureText(TV_RATIO_GRAPH_UNWRITABLE, {}, settings), "Tessivane: Can't write 'graphs/ratio.csv' file.");
}

// Every failure the index and the encoder can return has its row.
TEST(FailureMessagesOfOtherPaths, EveryStatusHasAMessage)
{
    for (int status = TV_SOURCE_TOO_SHORT; status <= TV_TARGET_TOO_SMALL; status++) {
        EXPECT_NE(FailureText((TvStatus)status, {}, CompressionSettings{}), "") << status;
        EXPECT_NE(FailureExitCode((TvStatus)status), 0) << status;
    }
}

// The program prints the message as its last line on standard output, with
// everything printed before it, and ends with the code.
TEST(FailCompression, PrintsTheMessageOnStandardOutputAndExits)
{
    Scratch scratch;
    const std::string out_path = scratch.dir + "/out.txt";
    fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        printf("Marrowkind: Allocating HASH memory 193 bytes = 8*(15+1)*2^(0) ... ");
        FailCompression(TV_MEMORY_DENIED, {}, CompressionSettings{});
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    EXPECT_EQ(ReadFileBytes(out_path), "Marrowkind: Allocating HASH memory 193 bytes = 8*(15+1)*2^(0) ... \n"
                                       "Marrowkind: Needed memory allocation denied!\n\n");
}

} // namespace
