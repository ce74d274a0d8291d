// pool_test.cpp - the B-tree pool in RAM and in the swap file, the temporary store, node I/O and the swap-file failures.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <vector>

#include "index_test_util.h"
#include "run_program.h"

namespace {

class PoolTest : public ScratchDirTest {
protected:
    // Creates the pool of a new index, with what it prints in *out.
    TvStatus Create(int32_t treetype, int32_t mb, std::string *out, Index **created = nullptr)
    {
        Index *index = NewIndex();
        SettingsOf(index).BSTorBtree = treetype;
        SettingsOf(index).RAMpoolInKB_GLOBAL = mb;
        TvStatus status = TV_OK;
        *out = CapturedStdout([&] { status = CreatePool(index, scratch_); });
        if (created != nullptr)
            *created = index;
        return status;
    }
    void ExpectFailure(const TvFailure &expected)
    {
        EXPECT_EQ(scratch_->failure.bytes, expected.bytes);
        EXPECT_EQ(scratch_->failure.offset, expected.offset);
        EXPECT_EQ(scratch_->failure.error_number, expected.error_number);
    }
};

// Makes every write from offset `limit` on fail with EFBIG, as a full disk
// would, until the limit object goes.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t limit)
    {
        old_handler_ = signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old_);
        rlimit r = {limit, old_.rlim_max};
        setrlimit(RLIMIT_FSIZE, &r);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &old_);
        signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit old_{};
    sighandler_t old_handler_;
};

TEST_F(PoolTest, PoolSizeLineCountsMB)
{
    CompressionSettings settings;
    settings.console = stdout;
    settings.RAMpoolInKB_GLOBAL = 5120;
    EXPECT_EQ(CapturedStdout([&] { PrintPoolSizeLine(&settings); }), "Marrowkind: Memory pool for B-trees is 5,120 MB.\n");
    settings.RAMpoolInKB_GLOBAL = 0;
    EXPECT_EQ(CapturedStdout([&] { PrintPoolSizeLine(&settings); }), "Marrowkind: Memory pool for B-trees is 0 MB.\n");
}

TEST_F(PoolTest, InternalCreationLineShowsOneMBMore)
{
    std::string out;
    Index *index;
    ASSERT_EQ(Create(BTREES_INTERNAL, 3, &out, &index), TV_OK);
    EXPECT_EQ(out, "Marrowkind: Allocating memory for B-trees 4 MB ... OK\n");
    EXPECT_EQ(index->store, STORE_MEMORY);
    EXPECT_EQ(Pool_UsedBytes(index), 0u);
    EXPECT_EQ(Pool_FreeBytes(index), 3u * 1048576 + 79);
    EXPECT_EQ(index->pool_pointer % 64, 0u);
    EXPECT_FALSE(FileExists(SWAP_FILE));
}

// Pool size 79 bytes with MB 0: a node needs strictly more free bytes than
// its size, and the zero bytes behind the pool are really there.
TEST_F(PoolTest, InternalFreeSpaceEdge)
{
    Index *index = FreshPool(BTREES_INTERNAL, 0);
    uint64_t base = index->pool_pointer;
    EXPECT_EQ(Pool_Allocate(index, nullptr, 79), 0u);
    EXPECT_EQ(index->pool_pointer, base);
    EXPECT_EQ(Pool_Allocate(index, nullptr, 78), base);
    EXPECT_EQ(Pool_FreeBytes(index), 1u);
    EXPECT_EQ(Pool_UsedBytes(index), 78u);
    EXPECT_EQ(Pool_Allocate(index, nullptr, 1), 0u);
    const uint8_t *p = (const uint8_t *)(uintptr_t)base;
    for (int i = 0; i < 79 + 64; i++)
        ASSERT_EQ(p[i], 0) << "pool byte " << i;
}

TEST_F(PoolTest, ExternalSwapFileOfOneMB)
{
    std::string out;
    Index *index;
    ASSERT_EQ(Create(BTREES_EXTERNAL, 1, &out, &index), TV_OK);
    EXPECT_EQ(out, "Marrowkind: Allocating/ZEROing 1,048,590 bytes swap file ... OK\n");
    EXPECT_EQ(index->store, STORE_MAPPED);
    ASSERT_NE(index->swap_map, nullptr);
    EXPECT_EQ(std::string((const char *)index->swap_map, 14), std::string("MARROWKINDISH\x1a", 14));
    EXPECT_EQ(Pool_FreeBytes(index), 1048590u); // the pool size; used bytes count from offset 14
    EXPECT_EQ(Pool_UsedBytes(index), 0u);
    EXPECT_EQ(Pool_Allocate(index, nullptr, 50), 14u);
    EXPECT_EQ(Pool_Allocate(index, nullptr, 50), 64u);
    std::string file = ReadFileBytes(SWAP_FILE);
    ASSERT_EQ(file.size(), 1048590u);
    EXPECT_EQ(file.substr(0, 14), std::string("MARROWKINDISH\x1a", 14));
    EXPECT_EQ(file.find_first_not_of('\0', 14), std::string::npos);
    EXPECT_NE(index->fp_outRG, -1);
}

// The swap file goes where the settings say, and the end of the index
// closes it (releasing its lock) and leaves it on disk.
TEST_F(PoolTest, SwapFileAtTheSettingsPathOutlivesTheIndex)
{
    Index *index = NewIndex();
    SettingsOf(index).BSTorBtree = BTREES_EXTERNAL;
    SettingsOf(index).RAMpoolInKB_GLOBAL = 0;
    SettingsOf(index).swap_path = "other.swp";
    ASSERT_EQ(CapturedStdout([&] { EXPECT_EQ(CreatePool(index, scratch_), TV_OK); }),
              "Marrowkind: Allocating/ZEROing 14 bytes swap file ... OK\n");
    EXPECT_FALSE(FileExists(SWAP_FILE));
    const int fd = index->fp_outRG;
    Index_Free(index);
    EXPECT_EQ(index->fp_outRG, -1);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the descriptor is closed";
    EXPECT_EQ(ReadFileBytes("other.swp"), std::string("MARROWKINDISH\x1a", 14));
    int other = open("other.swp", O_RDWR);
    ASSERT_GE(other, 0);
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    close(other);
}

TEST_F(PoolTest, ExternalFreeSpaceEdge)
{
    Index *index = FreshPool(BTREES_EXTERNAL, 0);
    EXPECT_EQ(Pool_FreeBytes(index), 14u);
    EXPECT_EQ(Pool_Allocate(index, nullptr, 14), 0u);
    EXPECT_EQ(Pool_Allocate(index, nullptr, 13), 14u);
    EXPECT_EQ(Pool_FreeBytes(index), 1u);
}

// Through the mapping or by positioned I/O, a node extent written is in the
// file, a node read is exactly its 2L + 42 bytes, and each is counted once.
TEST_F(PoolTest, SwapNodeIoIsCountedAndReachesTheFileEitherWay)
{
    for (bool mapped : {true, false}) {
        Index *index = mapped ? FreshPool(BTREES_EXTERNAL, 1) : FreshPositionedPool(1);
        const NodeStore store = mapped ? STORE_MAPPED : STORE_SWAP;
        uint8_t bytes[50];
        for (int i = 0; i < 50; i++)
            bytes[i] = (uint8_t)(i + 1);
        ASSERT_EQ(Node_Write(index, scratch_, store, 64, 24, bytes + 24, 13), TV_OK);
        ASSERT_EQ(Node_Write(index, scratch_, store, 64, 0, bytes, 8), TV_OK);
        EXPECT_EQ(scratch_->Node_FwriteCount, 2u);
        const std::string file = ReadFileBytes(SWAP_FILE);
        EXPECT_EQ(file.size(), 1048590u);
        EXPECT_EQ(file.substr(64, 37),
                  std::string((const char *)bytes, 8) + std::string(16, '\0') + std::string((const char *)bytes + 24, 13));
        memset(scratch_->LEAF, 0xEE, sizeof scratch_->LEAF);
        ASSERT_EQ(Node_Read(index, scratch_, store, 64, 4), TV_OK);
        EXPECT_EQ(scratch_->Node_FreadCount, 1u);
        EXPECT_EQ(std::string((const char *)scratch_->LEAF, 50), file.substr(64, 50)) << (mapped ? "mapped" : "positioned");
        EXPECT_EQ(scratch_->LEAF[50], 0xEE); // a node of L 4 is 50 bytes, no more is read
        Index_Free(index); // the next pool takes the same swap file
    }
}

TEST_F(PoolTest, PositionedReadPastTheEndGivesZeros)
{
    Index *index = FreshPositionedPool(0); // the file is 14 bytes long
    memset(scratch_->LEAF, 0xEE, sizeof scratch_->LEAF);
    ASSERT_EQ(Node_Read(index, scratch_, STORE_SWAP, 1 << 20, 4), TV_OK);
    for (int i = 0; i < 50; i++)
        EXPECT_EQ(scratch_->LEAF[i], 0) << "byte " << i;
    EXPECT_EQ(scratch_->Node_FreadCount, 1u);
}

// The last node admitted may end up to 13 bytes behind the file's end; the
// file grows to hold what is written there, as a positioned write makes it
// grow, and never shrinks for a later write that ends before that.
TEST_F(PoolTest, MappedNodeBehindTheFilesEndGrowsTheFile)
{
    Index *index = FreshPool(BTREES_EXTERNAL, 0); // the file is 14 bytes long
    ASSERT_EQ(Pool_Allocate(index, nullptr, 13), 14u);
    const uint8_t record[9] = {4, 'a', 'b', 'c', 'd', 2, 0, 0, 0};
    ASSERT_EQ(Node_Write(index, scratch_, STORE_MAPPED, 14, 4, record, 9), TV_OK);
    EXPECT_EQ(ReadFileBytes(SWAP_FILE), std::string("MARROWKINDISH\x1a\0\0\0\0", 18) + std::string((const char *)record, 9));
    ASSERT_EQ(Node_Write(index, scratch_, STORE_MAPPED, 14, 0, record, 2), TV_OK);
    EXPECT_EQ(ReadFileBytes(SWAP_FILE).size(), 27u);
}

// A page the mapping loses (here: the file is cut short under it) reads as
// zeros and is reported, with the page, the next time the pool is asked.
TEST_F(PoolTest, LostMappedPageIsReturned)
{
    Index *index = FreshPool(BTREES_EXTERNAL, 1);
    EXPECT_EQ(Pool_CheckPages(index, scratch_), TV_OK);
    const uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE);
    ASSERT_EQ(ftruncate(index->fp_outRG, (off_t)page), 0);
    ASSERT_EQ(Node_Read(index, scratch_, STORE_MAPPED, 3 * page + 100, 128), TV_OK);
    EXPECT_EQ(scratch_->LEAF[0] | scratch_->LEAF[297], 0);
    EXPECT_EQ(Pool_CheckPages(index, scratch_), TV_SWAP_PAGE_LOST);
    ExpectFailure({page, 3 * page, EIO});
}

TEST_F(PoolTest, MemoryNodeIoIsNotCounted)
{
    uint8_t node[298] = {};
    uint8_t field[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    Index *index = NewIndex();
    ASSERT_EQ(Node_Write(index, scratch_, STORE_MEMORY, (uint64_t)(uintptr_t)node, 290, field, 8), TV_OK);
    ASSERT_EQ(Node_Read(index, scratch_, STORE_MEMORY, (uint64_t)(uintptr_t)node, 128), TV_OK);
    EXPECT_EQ(memcmp(scratch_->LEAF + 290, field, 8), 0);
    EXPECT_EQ(scratch_->Node_FreadCount + scratch_->Node_FwriteCount, 0u);
}

TEST_F(PoolTest, InternalRewindZeroesWhatTheOrderUsed)
{
    Index *index = FreshPool(BTREES_INTERNAL, 1);
    uint64_t first = Pool_Allocate(index, nullptr, 100);
    memset((void *)(uintptr_t)first, 0x11, 100);
    uint64_t mark = index->pool_pointer;
    uint64_t free_at_mark = Pool_FreeBytes(index);
    for (int i = 0; i < 5; i++)
        memset((void *)(uintptr_t)Pool_Allocate(index, nullptr, 298), 0x22, 298);
    ASSERT_EQ(Pool_RewindTo(index, scratch_, mark), TV_OK);
    EXPECT_EQ(index->pool_pointer, mark);
    EXPECT_EQ(Pool_FreeBytes(index), free_at_mark);
    const uint8_t *p = (const uint8_t *)(uintptr_t)first;
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(p[i], 0x11) << "byte " << i << " before the mark";
    for (int i = 100; i < 100 + 5 * 298 + 64; i++)
        ASSERT_EQ(p[i], 0) << "byte " << i << " beyond the pointer";
}

TEST_F(PoolTest, ExternalRewindZeroesWhatTheOrderUsedUncounted)
{
    for (bool mapped : {true, false}) {
        Index *index = mapped ? FreshPool(BTREES_EXTERNAL, 1) : FreshPositionedPool(1);
        const NodeStore store = mapped ? STORE_MAPPED : STORE_SWAP;
        std::vector<uint8_t> ones(70000, 0x33);
        uint64_t mark = Pool_Allocate(index, nullptr, 10);
        ASSERT_EQ(Node_Write(index, scratch_, store, mark, 0, ones.data(), 10), TV_OK);
        mark = index->pool_pointer;
        uint64_t big = Pool_Allocate(index, nullptr, 70000); // more than one chunk of zeros
        ASSERT_EQ(Node_Write(index, scratch_, store, big, 0, ones.data(), 70000), TV_OK);
        scratch_->Node_FwriteCount = 0;
        ASSERT_EQ(Pool_RewindTo(index, scratch_, mark), TV_OK);
        EXPECT_EQ(scratch_->Node_FwriteCount, 0u);
        EXPECT_EQ(index->pool_pointer, mark);
        std::string file = ReadFileBytes(SWAP_FILE);
        ASSERT_EQ(file.size(), 1048590u);
        EXPECT_EQ(file.substr(14, 10), std::string(10, '\x33'));
        EXPECT_EQ(file.find_first_not_of('\0', mark), std::string::npos) << (mapped ? "mapped" : "positioned");
        Index_Free(index); // the next pool takes the same swap file
    }
}

TEST_F(PoolTest, TemporaryStoreEdgeAndHighWater)
{
    std::vector<uint8_t> buffer(200, 0);
    TempStore temp = {buffer.data(), 100, buffer.data(), buffer.data(), false};
    EXPECT_EQ(Temp_Allocate(&temp, 100), nullptr);
    EXPECT_EQ(Temp_Allocate(&temp, 50), buffer.data());
    EXPECT_EQ(Temp_Allocate(&temp, 50), nullptr);
    EXPECT_EQ(Temp_Allocate(&temp, 49), buffer.data() + 50);
    EXPECT_EQ(temp.next, buffer.data() + 99);
    EXPECT_EQ(temp.high_water, buffer.data() + 99);
}

// A reset clears what was dirtied and nothing beyond the high-water mark,
// and makes the store usable again after it was found full.
TEST_F(PoolTest, TemporaryResetClearsOnlyUpToTheHighWater)
{
    std::vector<uint8_t> buffer(1000, 0);
    TempStore temp = {buffer.data(), 1000, buffer.data(), buffer.data(), false};
    memset(Temp_Allocate(&temp, 300), 0x44, 300);
    memset(buffer.data() + 300, 0x55, 700); // stands for bytes the reset must not touch
    temp.full = true;
    Temp_Reset(&temp);
    EXPECT_EQ(temp.next, buffer.data());
    EXPECT_EQ(temp.high_water, buffer.data());
    EXPECT_FALSE(temp.full);
    for (int i = 0; i < 300; i++)
        ASSERT_EQ(buffer[i], 0) << "byte " << i;
    for (int i = 300; i < 1000; i++)
        ASSERT_EQ(buffer[i], 0x55) << "byte " << i;
}

// Scratch written into the store (Temp_MarkWritten) is cleared only as
// nodes reach it, a step of a megabyte beyond them at a time, or by
// Temp_ClearFor: every node handed out reads as zero, the scratch beyond
// the step and the bytes after the marked ones are left as they are, and
// so are nodes' dirt below the mark, which a reset clears.
TEST_F(PoolTest, TemporaryScratchIsClearedWhereNodesReachIt)
{
    const size_t MB = 1 << 20, size = 4 * MB;
    std::vector<uint8_t> buffer(size, 0);
    TempStore temp = {buffer.data(), size, buffer.data(), buffer.data(), false};
    memset(Temp_Allocate(&temp, 100), 0x44, 100); // a node's dirt, below the scratch's end
    memset(buffer.data(), 0x66, 3 * MB);          // the scratch, over it
    Temp_MarkWritten(&temp, 3 * MB);
    EXPECT_EQ(temp.next, buffer.data());
    EXPECT_EQ(temp.high_water, buffer.data());
    const uint32_t sizes[] = {298, 50, 298, 4000};
    for (uint32_t ns : sizes) {
        uint8_t *node = Temp_Allocate(&temp, ns);
        ASSERT_NE(node, nullptr);
        EXPECT_TRUE(std::all_of(node, node + ns, [](uint8_t b) { return b == 0; })) << ns;
        memset(node, 0x44, ns);
    }
    // The first node reached the scratch and cleared a step beyond itself; the others lay within.
    const size_t cleared = 298 + MB;
    EXPECT_EQ(buffer[cleared - 1], 0);
    EXPECT_EQ(buffer[cleared], 0x66) << "cleared a step beyond the node, not more";
    Temp_Reset(&temp);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.begin() + cleared, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(buffer[cleared], 0x66) << "a reset leaves the scratch beyond the nodes";
    // Nodes that outgrow the scratch: it is cleared to its end and no further.
    buffer[3 * MB] = 0x77; // stands for bytes after the scratch, which are the nodes' to dirty
    while (temp.next < buffer.data() + 3 * MB + 50)
        ASSERT_NE(Temp_Allocate(&temp, 298), nullptr);
    EXPECT_EQ(buffer[3 * MB], 0x77);
    EXPECT_TRUE(std::all_of(buffer.begin() + cleared, buffer.begin() + 3 * MB, [](uint8_t b) { return b == 0; }));
    // Cleared for a use other than nodes: the bytes asked for, and whatever scratch is left.
    memset(buffer.data(), 0x66, 2 * MB);
    Temp_MarkWritten(&temp, 2 * MB);
    Temp_ClearFor(&temp, MB / 2);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.begin() + MB / 2, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(buffer[2 * MB - 1], 0x66);
    Temp_ClearFor(&temp, size);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.begin() + 3 * MB, [](uint8_t b) { return b == 0; }));
}

// Each failure below returns its status, prints nothing beyond what came
// before it, and names its detail; the program's message for it is checked
// with the program's table of failures.
TEST_F(PoolTest, SwapFileThatCannotBeCreated)
{
    Index *index = NewIndex();
    SettingsOf(index).BSTorBtree = BTREES_EXTERNAL;
    SettingsOf(index).swap_path = "no/such/directory/" SWAP_FILE;
    std::string out = CapturedStdout([&] { EXPECT_EQ(CreatePool(index, scratch_), TV_SWAP_CANNOT_CREATE); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(index->fp_outRG, -1);
}

// Something other than a regular file at the swap path is left alone.
TEST_F(PoolTest, SwapPathOfADirectoryIsRefused)
{
    mkdir(SWAP_FILE, 0777);
    std::string out;
    EXPECT_EQ(Create(BTREES_EXTERNAL, 1, &out), TV_SWAP_NOT_REGULAR);
    EXPECT_EQ(out, "");
    struct stat st;
    ASSERT_EQ(lstat(SWAP_FILE, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(PoolTest, SwapFileHeldByAnotherRunIsLeftAlone)
{
    WriteFileBytes(SWAP_FILE, "another run's trees");
    int other = open(SWAP_FILE, O_RDWR);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    std::string out;
    Index *index;
    EXPECT_EQ(Create(BTREES_EXTERNAL, 1, &out, &index), TV_SWAP_LOCKED);
    EXPECT_EQ(out, "");
    EXPECT_EQ(index->fp_outRG, -1);
    close(other);
    EXPECT_EQ(ReadFileBytes(SWAP_FILE), "another run's trees");
}

TEST_F(PoolTest, SwapFileStaysLockedWhileThePoolLives)
{
    FreshPool(BTREES_EXTERNAL, 0);
    int other = open(SWAP_FILE, O_RDWR);
    ASSERT_GE(other, 0);
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    close(other);
}

TEST_F(PoolTest, SwapFileThatCannotBeFilled)
{
    std::string out;
    {
        FileSizeLimit limit(4096);
        EXPECT_EQ(Create(BTREES_EXTERNAL, 1, &out), TV_SWAP_RESERVE_FAILED);
    }
    EXPECT_EQ(out, "Marrowkind: Allocating/ZEROing 1,048,590 bytes swap file ... ");
    ExpectFailure({1048590, 0, EFBIG});
}

TEST_F(PoolTest, FailedNodeWriteIsReturned)
{
    Index *index = FreshPositionedPool(1);
    uint8_t node[50] = {1};
    FileSizeLimit limit(1000);
    EXPECT_EQ(Node_Write(index, scratch_, STORE_SWAP, 2000, 24, node, 13), TV_SWAP_WRITE_FAILED);
    ExpectFailure({13, 2024, EFBIG});
    // A write cut short by the limit: the first 10 bytes go, the rest fails.
    EXPECT_EQ(Node_Write(index, scratch_, STORE_SWAP, 990, 0, node, 50), TV_SWAP_WRITE_FAILED);
    ExpectFailure({50, 990, EFBIG});
    EXPECT_EQ(scratch_->Node_FwriteCount, 0u);
}

TEST_F(PoolTest, MappedNodeBehindAFileThatCannotGrowIsReturned)
{
    Index *index = FreshPool(BTREES_EXTERNAL, 0); // the file is 14 bytes long
    ASSERT_EQ(Pool_Allocate(index, nullptr, 13), 14u);
    const uint8_t record[9] = {4, 'a', 'b', 'c', 'd', 2, 0, 0, 0};
    FileSizeLimit limit(20);
    EXPECT_EQ(Node_Write(index, scratch_, STORE_MAPPED, 14, 4, record, 9), TV_SWAP_WRITE_FAILED);
    ExpectFailure({9, 18, EFBIG});
    EXPECT_EQ(scratch_->Node_FwriteCount, 0u);
}

TEST_F(PoolTest, FailedNodeReadIsReturned)
{
    Index *index = FreshPositionedPool(1);
    int write_only = open(SWAP_FILE, O_WRONLY);
    ASSERT_GE(write_only, 0);
    ASSERT_GE(dup2(write_only, index->fp_outRG), 0);
    close(write_only);
    EXPECT_EQ(Node_Read(index, scratch_, STORE_SWAP, 14, 128), TV_SWAP_READ_FAILED);
    ExpectFailure({298, 14, EBADF});
    EXPECT_EQ(scratch_->Node_FreadCount, 0u);
}

TEST_F(PoolTest, FailedRewindIsReturned)
{
    Index *index = FreshPositionedPool(1);
    Pool_Allocate(index, nullptr, 5000);
    FileSizeLimit limit(1000);
    EXPECT_EQ(Pool_RewindTo(index, scratch_, 14), TV_SWAP_WRITE_FAILED);
    ExpectFailure({5000, 14, EFBIG});
}

TEST_F(PoolTest, DeniedInternalPoolIsReturned)
{
    if (UnderAddressSanitizer())
        GTEST_SKIP() << "the sanitizer needs more address space than the limit leaves";
    std::string out;
    Index *index;
    const rlimit old = LimitAddressSpace(1ull << 30);
    const TvStatus status = Create(BTREES_INTERNAL, 4096, &out, &index);
    RestoreAddressSpace(old);
    EXPECT_EQ(status, TV_MEMORY_DENIED);
    EXPECT_EQ(out, "Marrowkind: Allocating memory for B-trees 4097 MB ... ");
    EXPECT_EQ(index->pool_block, nullptr);
}

} // namespace
