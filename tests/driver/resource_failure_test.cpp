// resource_failure_test.cpp - exit code 7 through the real program: a swap file the index must not use, one held by another run, a pool too small.
#include "compress_support.h"
#include "index.h"
#include "program_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// ---- the swap file and the pool ----

const std::string kNotRegular =
    "Marrowkind: Can't use file '" SWAP_FILE "': it is a symbolic link or not a regular file.\n";

// One thing put in the swap file's place: plant creates it before the run, and expect_unchanged
// checks afterwards that the run neither replaced it nor wrote through it.
struct PlantedSwap {
    const char *name;
    std::function<void(const std::string &dir)> plant;
    std::function<void(const std::string &dir)> expect_unchanged;
};

class PlantedSwapFile : public testing::TestWithParam<PlantedSwap> {};

// A swap file is only ever a regular file of its own: a link is not
// followed, and anything else in its place is left alone.
TEST_P(PlantedSwapFile, IsRefusedAndLeftAsItWas)
{
    Scratch scratch;
    scratch.Put("in.txt", WordText(3000, 23));
    // A failed assertion inside plant returns from that function only; the test then goes on and
    // reports the run's results as well.
    GetParam().plant(scratch.dir);
    RunResult r = CompressFile(scratch.dir, "in.txt", "out.Tessivane", {"12", "16", "e"});
    EXPECT_EQ(r.exit_code, 7);
    // Matching the end of the output also shows that the run printed nothing after the refusal.
    EXPECT_TRUE(EndsWith(r.out, kNotRegular)) << r.out.substr(r.out.size() > 500 ? r.out.size() - 500 : 0);
    GetParam().expect_unchanged(scratch.dir);
    EXPECT_FALSE(FileExists(scratch.dir + "/out.Tessivane"));
}

// Known, non-empty contents, so that truncating or overwriting the link's target would show.
const std::string kPrecious = "precious\n";

// The dangling link covers creation: opening it with the create flag and following it would bring
// the file "gone" into being.
INSTANTIATE_TEST_SUITE_P(
    Plants, PlantedSwapFile,
    testing::Values(
        PlantedSwap{"LinkToAFile",
                    [](const std::string &dir) {
                        WriteFileBytes(dir + "/p", kPrecious);
                        // The target is relative, so it resolves in the directory that holds the
                        // link, where p was just written.
                        ASSERT_EQ(symlink("p", (dir + "/" SWAP_FILE).c_str()), 0);
                    },
                    [](const std::string &dir) {
                        EXPECT_EQ(ReadFileBytes(dir + "/p"), kPrecious);
                        // lstat describes the link itself. stat would follow it and report the
                        // regular file p, hiding whether the link is still there.
                        struct stat st;
                        ASSERT_EQ(lstat((dir + "/" SWAP_FILE).c_str(), &st), 0);
                        EXPECT_TRUE(S_ISLNK(st.st_mode));
                    }},
        PlantedSwap{"DanglingLink",
                    [](const std::string &dir) { ASSERT_EQ(symlink("gone", (dir + "/" SWAP_FILE).c_str()), 0); },
                    [](const std::string &dir) { EXPECT_FALSE(FileExists(dir + "/gone")); }},
        PlantedSwap{"Directory",
                    [](const std::string &dir) { ASSERT_EQ(mkdir((dir + "/" SWAP_FILE).c_str(), 0755), 0); },
                    [](const std::string &dir) {
                        struct stat st;
                        ASSERT_EQ(lstat((dir + "/" SWAP_FILE).c_str(), &st), 0);
                        EXPECT_TRUE(S_ISDIR(st.st_mode));
                    }},
        PlantedSwap{"Fifo",
                    [](const std::string &dir) { ASSERT_EQ(mkfifo((dir + "/" SWAP_FILE).c_str(), 0644), 0); },
                    [](const std::string &dir) {
                        // A plain one-way open of a FIFO waits for the other end, and no one opens
                        // it here, so the refusal must come without such a wait.
                        struct stat st;
                        ASSERT_EQ(lstat((dir + "/" SWAP_FILE).c_str(), &st), 0);
                        EXPECT_TRUE(S_ISFIFO(st.st_mode));
                    }}),
    [](const testing::TestParamInfo<PlantedSwap> &i) { return std::string(i.param.name); });

TEST(IndexResources, ASwapFileLockedByAnotherProcessExits7)
{
    Scratch scratch;
    scratch.Put("in.txt", WordText(3000, 24));
    // This creates an empty regular file, so the run gets past the file-type refusal and meets the
    // lock.
    int held = open((scratch.dir + "/" SWAP_FILE).c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    RunResult r = CompressFile(scratch.dir, "in.txt", "out.Tessivane", {"12", "16", "e"});
    // Closing the descriptor gives up the lock, so it has to come after the run.
    close(held);
    EXPECT_EQ(r.exit_code, 7);
    EXPECT_TRUE(
        EndsWith(r.out, "Marrowkind: Can't use file '" SWAP_FILE "': another process holds it locked.\n"))
        << r.out;
    EXPECT_FALSE(FileExists(scratch.dir + "/out.Tessivane"));
}

TEST(IndexResources, APoolTooSmallForTheTreesExits7)
{
    Scratch scratch;
    scratch.Put("in.txt", WordText(3000, 25));
    // The "0" stands where the other runs pass "16"; it leaves too little memory for the trees,
    // and the run must stop with a message instead of writing a stream.
    RunResult r = CompressFile(scratch.dir, "in.txt", "out.Tessivane", {"12", "0", "i"});
    EXPECT_EQ(r.exit_code, 7);
    EXPECT_TRUE(EndsWith(r.out, "\nMarrowkind: Failure! Increment 'Memory for B-trees'!\n")) << r.out;
    EXPECT_FALSE(FileExists(scratch.dir + "/out.Tessivane"));
}

} // namespace
