// swap_file_test.cpp - external trees through the real program: the mapped swap file, its fallback to positioned I/O, and the failures of the file under it.
#include "compress_support.h"
#include "program_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <regex>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

const std::string kSwapFile = "Marrowkind_64bit.swp";

// The console of a run with what depends on the clock taken out: speeds,
// seconds and the time left.
std::string Masked(const std::string &console)
{
    static const std::regex clock_figures("[0-9,]+ (SNIPS|IOPS|B/s)|in [0-9,]+ seconds|ETA: [0-9.]+ hours|"
                                          "RAM-to-RAM performance: [0-9]+");
    return std::regex_replace(console, clock_figures, "#");
}

// The first bytes of a file: the header and the trees of a small input, without
// reading the untouched rest of a large pool.
std::string Head(const std::string &path, size_t bytes)
{
    std::string head(bytes, '\0');
    const int fd = open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << path;
    head.resize((size_t)std::max<ssize_t>(0, pread(fd, head.data(), bytes, 0)));
    close(fd);
    return head;
}

uint64_t FileSize(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (uint64_t)st.st_size : 0;
}

// A swap file the program cannot map still holds the same trees, through
// positioned reads and writes, and the run prints the same lines, node
// counts included: they count what the trees do, not how the file is
// reached; on threads as well. The mapping is refused
// in two ways: the address space left is smaller than the pool while
// everything else of the run fits (ENOMEM), or the kernel answers every
// shared mapping of a file as a file system without mappings does (ENODEV).
struct Refusal {
    const char *name;
    RunOptions options;
};

class RefusedMapping : public testing::TestWithParam<Refusal> {
protected:
    static inline const std::string text_ = WordText(120000, 31) + RandomBytes(3000, 32) + WordText(60000, 33);
    static inline const std::vector<std::string> args_ = {"in.txt", "in.txt.Tessivane", "16", "512", "e"};
    // The run with its file mapped, made once for all refusals.
    struct Mapped {
        RunResult run;
        std::string stream, trees;
    };
    static const Mapped &MappedRun()
    {
        static const Mapped mapped = [] {
            Scratch scratch;
            scratch.Put("in.txt", text_);
            Mapped m{scratch.Run(args_), ReadFileBytes(scratch.dir + "/in.txt.Tessivane"),
                     Head(scratch.dir + "/" + kSwapFile, 32 << 20)};
            EXPECT_EQ(FileSize(scratch.dir + "/" + kSwapFile), (512ull << 20) + 14);
            EXPECT_TRUE(m.stream == CompressBytes(scratch.dir, text_, {"16", "512", "i"}));
            return m;
        }();
        return mapped;
    }
};

TEST_P(RefusedMapping, FallsBackToPositionedIo)
{
    if (UnderAddressSanitizer() && GetParam().options.address_space_limit >= 0)
        GTEST_SKIP() << "the sanitizer needs more address space than the limit leaves";
    const Mapped &a = MappedRun();
    ASSERT_EQ(a.run.exit_code, 0) << a.run.out;
    for (const char *threads : {"TESSIVANE_THREADS", "TESSIVANE_THREADS=2", "TESSIVANE_THREADS=4", "TESSIVANE_THREADS=0"}) {
        Scratch refused;
        refused.Put("in.txt", text_);
        RunOptions options = GetParam().options;
        options.environment = {threads};
        const RunResult b = refused.Run(args_, options);
        if (b.exit_code == kNoMappingFilter)
            GTEST_SKIP() << b.err;
        ASSERT_EQ(b.exit_code, 0) << threads << "\n" << b.out;
        EXPECT_EQ(Masked(a.run.out), Masked(b.out)) << threads;
        EXPECT_TRUE(a.stream == ReadFileBytes(refused.dir + "/in.txt.Tessivane")) << threads;
        EXPECT_EQ(FileSize(refused.dir + "/" + kSwapFile), (512ull << 20) + 14) << threads;
        EXPECT_TRUE(a.trees == Head(refused.dir + "/" + kSwapFile, 32 << 20)) << threads;
    }
}

RunOptions AddressSpaceOf(long bytes)
{
    RunOptions options;
    options.address_space_limit = bytes;
    return options;
}

RunOptions WithoutSharedFileMappings()
{
    RunOptions options;
    options.refuse_shared_file_mappings = true;
    return options;
}

INSTANTIATE_TEST_SUITE_P(Ways, RefusedMapping,
                         testing::Values(
                             // the 320 MB Target Buffer fits, a 512 MB mapping cannot
                             Refusal{"AddressSpaceTooSmall", AddressSpaceOf(480l << 20)},
                             Refusal{"FileSystemWithoutMappings", WithoutSharedFileMappings()}),
                         [](const testing::TestParamInfo<Refusal> &i) { return std::string(i.param.name); });

// A small file system mounted for the test (as root; skipped elsewhere), so
// that the swap file meets a full disk. Unmounted at the end.
struct SmallFileSystem {
    std::string dir;
    bool mounted = false;
    explicit SmallFileSystem(const std::string &parent, const char *size)
    {
        dir = parent + "/small";
        mkdir(dir.c_str(), 0755);
        mounted = mount("tmpfs", dir.c_str(), "tmpfs", 0, size) == 0;
    }
    ~SmallFileSystem()
    {
        if (mounted)
            umount2(dir.c_str(), MNT_DETACH);
    }
};

TEST(SwapFile, AFullFileSystemEndsTheRunWithCode7BeforeAnyTreeIsBuilt)
{
    Scratch scratch;
    SmallFileSystem small(scratch.dir, "size=4m");
    if (!small.mounted)
        GTEST_SKIP() << "no file system can be mounted here: " << strerror(errno);
    scratch.Put("in.txt", WordText(50000, 41));
    RunOptions options;
    options.cwd = small.dir; // the swap file is made in the working directory
    RunResult r = RunProgram({TESSIVANE_BIN, scratch.dir + "/in.txt", scratch.dir + "/out.Tessivane", "10", "16", "e"},
                             options);
    EXPECT_EQ(r.exit_code, 7);
    EXPECT_NE(r.out.find("Marrowkind: Allocating/ZEROing 16,777,230 bytes swap file ... \n"
                         "Marrowkind: Failure! Can't reserve 16777230 bytes at offset 0 of the swap file "
                         "'Marrowkind_64bit.swp': No space left on device.\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Inserting keys"), std::string::npos);
    EXPECT_FALSE(FileExists(scratch.dir + "/out.Tessivane"));
}

// A run ended by a page its mapping lost: code 7, the swap file's failure
// as the last line with the reason given (a regular expression), no stream.
void ExpectLostPage(const RunResult &r, const std::string &reason, const std::string &out)
{
    const std::string tail = r.out.substr(r.out.size() > 3000 ? r.out.size() - 3000 : 0);
    EXPECT_EQ(r.exit_code, 7) << tail;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\nMarrowkind: Failure! Can't keep [0-9]+ bytes at offset [0-9]+ of "
                                                    "the swap file 'Marrowkind_64bit\\.swp': " +
                                                    reason + "\\.\n$")))
        << tail;
    EXPECT_EQ(r.out.find("Compressed to"), std::string::npos);
    EXPECT_FALSE(FileExists(out));
}

// The file system fills up under the mapped trees: the swap file's blocks
// were reserved, but someone else punches them out again (the file is then
// as sparse as on a file system that cannot reserve) and takes the space.
// The next page the trees touch has no room; the kernel's bus error must
// end the run with the swap file's failure, the full disk named, and code 7,
// leaving no stream and the input as it was.
TEST(SwapFile, AFileSystemThatFillsUnderTheMappedTreesEndsTheRunWithCode7)
{
    Scratch scratch;
    SmallFileSystem small(scratch.dir, "size=66m");
    if (!small.mounted)
        GTEST_SKIP() << "no file system can be mounted here: " << strerror(errno);
    const std::string text = WordText(500000, 42);
    scratch.Put("in.txt", text);
    const std::string swap = small.dir + "/" + kSwapFile;
    const uint64_t full = (64ull << 20) + 14;
    const uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE);
    std::atomic<bool> filled{false}, done{false};
    std::thread filler([&] {
        while (!done && FileSize(swap) != full)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        const int fd = open(swap.c_str(), O_RDWR);
        const int fill = open((small.dir + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
        if (done || fd < 0 || fill < 0 ||
            fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, (off_t)page, (off_t)(full - page)) != 0)
            return;
        static const char block[1 << 16] = {};
        while (write(fill, block, sizeof block) > 0) {
        }
        filled = errno == ENOSPC;
        close(fill);
        close(fd);
    });
    RunOptions options;
    options.cwd = small.dir;
    RunResult r = RunProgram({TESSIVANE_BIN, scratch.dir + "/in.txt", scratch.dir + "/out.Tessivane", "16", "64", "e"},
                             options);
    done = true;
    filler.join();
    ASSERT_TRUE(filled) << "the file system was not filled while the run went on";
    ExpectLostPage(r, "No space left on device", scratch.dir + "/out.Tessivane");
    EXPECT_TRUE(ReadFileBytes(scratch.dir + "/in.txt") == text);
}

// The swap file is cut short by someone else under the run: while the trees
// are being built in it, or while the encoder's lanes walk them (the first
// ratio of the encoding is in the ratio-graph file), on one thread or four.
// The pages the mapping loses must end the run with the swap file's failure
// and code 7, not with a bus error, and no stream is written.
struct CutCase {
    const char *name;
    bool encoding; // cut once the encoding has begun, else once the file has its length
    const char *threads;
};

class CutShort : public testing::TestWithParam<CutCase> {};

TEST_P(CutShort, EndsTheRunWithCode7)
{
    Scratch scratch;
    scratch.Put("in.txt", WordText(2000000, 51));
    const std::string swap = scratch.dir + "/" + kSwapFile;
    const std::string graph = scratch.dir + "/" RATIO_GRAPH_FILE;
    const uint64_t full = (512ull << 20) + 14;
    std::atomic<bool> cut{false}, done{false};
    std::thread cutter([&] {
        while (!done) {
            const bool now = GetParam().encoding ? ReadFileBytes(graph).find(',') != std::string::npos
                                                 : FileSize(swap) == full;
            if (now && truncate(swap.c_str(), 14) == 0) {
                cut = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    RunOptions options;
    options.environment = {GetParam().threads};
    RunResult r = scratch.Run({"in.txt", "out.Tessivane", "16", "512", "e"}, options);
    done = true;
    cutter.join();
    ASSERT_TRUE(cut) << "the run ended before its swap file could be cut";
    ExpectLostPage(r, ".*", scratch.dir + "/out.Tessivane");
}

INSTANTIATE_TEST_SUITE_P(Moments, CutShort,
                         testing::Values(CutCase{"WhileBuilding", false, "TESSIVANE_THREADS"},
                                         CutCase{"WhileEncoding", true, "TESSIVANE_THREADS"},
                                         CutCase{"WhileEncodingOnFourThreads", true, "TESSIVANE_THREADS=4"}),
                         [](const testing::TestParamInfo<CutCase> &i) { return std::string(i.param.name); });

} // namespace
