// pool_test.cpp - the B-tree pool in RAM and in the swap file, the temporary store, node I/O and the swap-file failures.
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

class PoolTest : public ScratchDirTest {};

// Makes every write from offset `limit` on fail with EFBIG, as a full disk would.
void LimitFileSize(rlim_t limit)
{
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit r = {limit, limit};
    setrlimit(RLIMIT_FSIZE, &r);
}

// Creates the swap file with its messages going where they go; for death tests.
void CreateExternal(int32_t mb)
{
    BSTorBtree = BTREES_EXTERNAL;
    RAMpoolInKB_GLOBAL = mb;
    CreatePool();
}

TEST_F(PoolTest, PoolSizeLineCountsMB)
{
    RAMpoolInKB_GLOBAL = 5120;
    EXPECT_EQ(CapturedStdout(PrintPoolSizeLine), "Marrowkind: Memory pool for B-trees is 5,120 MB.\n");
    RAMpoolInKB_GLOBAL = 0;
    EXPECT_EQ(CapturedStdout(PrintPoolSizeLine), "Marrowkind: Memory pool for B-trees is 0 MB.\n");
}

TEST_F(PoolTest, InternalCreationLineShowsOneMBMore)
{
    BSTorBtree = BTREES_INTERNAL;
    RAMpoolInKB_GLOBAL = 3;
    EXPECT_EQ(CapturedStdout(CreatePool), "Marrowkind: Allocating memory for B-trees 4 MB ... OK\n");
    EXPECT_EQ(Pool_Store(), STORE_MEMORY);
    EXPECT_EQ(Pool_UsedBytes(), 0u);
    EXPECT_EQ(Pool_FreeBytes(), 3u * 1048576 + 79);
    EXPECT_EQ(Pool_Pointer() % 64, 0u);
    EXPECT_FALSE(FileExists(SWAP_FILE));
}

// Pool size 79 bytes with MB 0: a node needs strictly more free bytes than
// its size, and the zero bytes behind the pool are really there.
TEST_F(PoolTest, InternalFreeSpaceEdge)
{
    FreshPool(BTREES_INTERNAL, 0);
    uint64_t base = Pool_Pointer();
    EXPECT_EQ(Pool_Allocate(79), 0u);
    EXPECT_EQ(Pool_Pointer(), base);
    EXPECT_EQ(Pool_Allocate(78), base);
    EXPECT_EQ(Pool_FreeBytes(), 1u);
    EXPECT_EQ(Pool_UsedBytes(), 78u);
    EXPECT_EQ(Pool_Allocate(1), 0u);
    const uint8_t *p = (const uint8_t *)(uintptr_t)base;
    for (int i = 0; i < 79 + 64; i++)
        ASSERT_EQ(p[i], 0) << "pool byte " << i;
}

TEST_F(PoolTest, ExternalSwapFileOfOneMB)
{
    BSTorBtree = BTREES_EXTERNAL;
    RAMpoolInKB_GLOBAL = 1;
    EXPECT_EQ(CapturedStdout(CreatePool), "Marrowkind: Allocating/ZEROing 1,048,590 bytes swap file ... OK\n");
    EXPECT_EQ(Pool_Store(), STORE_SWAP);
    EXPECT_EQ(Pool_FreeBytes(), 1048590u); // the pool size; used bytes count from offset 14
    EXPECT_EQ(Pool_UsedBytes(), 0u);
    EXPECT_EQ(Pool_Allocate(50), 14u);
    EXPECT_EQ(Pool_Allocate(50), 64u);
    std::string file = ReadFileBytes(SWAP_FILE);
    ASSERT_EQ(file.size(), 1048590u);
    EXPECT_EQ(file.substr(0, 14), std::string("MARROWKINDISH\x1a", 14));
    EXPECT_EQ(file.find_first_not_of('\0', 14), std::string::npos);
    EXPECT_NE(fp_outRG, -1);
}

TEST_F(PoolTest, ExternalFreeSpaceEdge)
{
    FreshPool(BTREES_EXTERNAL, 0);
    EXPECT_EQ(Pool_FreeBytes(), 14u);
    EXPECT_EQ(Pool_Allocate(14), 0u);
    EXPECT_EQ(Pool_Allocate(13), 14u);
    EXPECT_EQ(Pool_FreeBytes(), 1u);
}

TEST_F(PoolTest, SwapNodeIoIsCountedAndReadsZeroPastTheEnd)
{
    FreshPool(BTREES_EXTERNAL, 0); // the file is 14 bytes long
    uint8_t bytes[50];
    for (int i = 0; i < 50; i++)
        bytes[i] = (uint8_t)(i + 1);
    Node_Write(STORE_SWAP, 14, 24, bytes + 24, 13);
    Node_Write(STORE_SWAP, 14, 0, bytes, 8);
    EXPECT_EQ(Node_FwriteCount, 2u);
    memset(LEAF, 0xEE, sizeof LEAF);
    Node_Read(STORE_SWAP, 14, 4);
    EXPECT_EQ(Node_FreadCount, 1u);
    for (int i = 0; i < 50; i++) {
        uint8_t expected = (i < 8 || (i >= 24 && i < 37)) ? (uint8_t)(i + 1) : 0;
        EXPECT_EQ(LEAF[i], expected) << "byte " << i;
    }
    EXPECT_EQ(LEAF[50], 0xEE); // a node of L 4 is 50 bytes, no more is read
    Node_Read(STORE_SWAP, 1 << 20, 4);
    for (int i = 0; i < 50; i++)
        EXPECT_EQ(LEAF[i], 0) << "byte " << i;
    EXPECT_EQ(Node_FreadCount, 2u);
}

TEST_F(PoolTest, MemoryNodeIoIsNotCounted)
{
    uint8_t node[298] = {};
    uint8_t field[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    Node_FreadCount = Node_FwriteCount = 0;
    Node_Write(STORE_MEMORY, (uint64_t)(uintptr_t)node, 290, field, 8);
    Node_Read(STORE_MEMORY, (uint64_t)(uintptr_t)node, 128);
    EXPECT_EQ(memcmp(LEAF + 290, field, 8), 0);
    EXPECT_EQ(Node_FreadCount + Node_FwriteCount, 0u);
}

TEST_F(PoolTest, InternalRewindZeroesWhatTheOrderUsed)
{
    FreshPool(BTREES_INTERNAL, 1);
    uint64_t first = Pool_Allocate(100);
    memset((void *)(uintptr_t)first, 0x11, 100);
    uint64_t mark = Pool_Pointer();
    uint64_t free_at_mark = Pool_FreeBytes();
    for (int i = 0; i < 5; i++)
        memset((void *)(uintptr_t)Pool_Allocate(298), 0x22, 298);
    Pool_RewindTo(mark);
    EXPECT_EQ(Pool_Pointer(), mark);
    EXPECT_EQ(Pool_FreeBytes(), free_at_mark);
    const uint8_t *p = (const uint8_t *)(uintptr_t)first;
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(p[i], 0x11) << "byte " << i << " before the mark";
    for (int i = 100; i < 100 + 5 * 298 + 64; i++)
        ASSERT_EQ(p[i], 0) << "byte " << i << " beyond the pointer";
}

TEST_F(PoolTest, ExternalRewindZeroesWhatTheOrderUsedUncounted)
{
    FreshPool(BTREES_EXTERNAL, 1);
    std::vector<uint8_t> ones(70000, 0x33);
    uint64_t mark = Pool_Allocate(10);
    Node_Write(STORE_SWAP, mark, 0, ones.data(), 10);
    mark = Pool_Pointer();
    uint64_t big = Pool_Allocate(70000); // more than one chunk of zeros
    Node_Write(STORE_SWAP, big, 0, ones.data(), 70000);
    Node_FwriteCount = 0;
    Pool_RewindTo(mark);
    EXPECT_EQ(Node_FwriteCount, 0u);
    EXPECT_EQ(Pool_Pointer(), mark);
    std::string file = ReadFileBytes(SWAP_FILE);
    ASSERT_EQ(file.size(), 1048590u);
    EXPECT_EQ(file.substr(14, 10), std::string(10, '\x33'));
    EXPECT_EQ(file.find_first_not_of('\0', mark), std::string::npos);
}

TEST_F(PoolTest, TemporaryStoreEdgeAndHighWater)
{
    std::vector<uint8_t> buffer(200, 0);
    TempStore temp = {buffer.data(), 100, buffer.data(), buffer.data()};
    EXPECT_EQ(Temp_Allocate(&temp, 100), nullptr);
    EXPECT_EQ(Temp_Allocate(&temp, 50), buffer.data());
    EXPECT_EQ(Temp_Allocate(&temp, 50), nullptr);
    EXPECT_EQ(Temp_Allocate(&temp, 49), buffer.data() + 50);
    EXPECT_EQ(temp.next, buffer.data() + 99);
    EXPECT_EQ(temp.high_water, buffer.data() + 99);
}

// A reset clears what was dirtied and nothing beyond the high-water mark.
TEST_F(PoolTest, TemporaryResetClearsOnlyUpToTheHighWater)
{
    std::vector<uint8_t> buffer(1000, 0);
    TempStore temp = {buffer.data(), 1000, buffer.data(), buffer.data()};
    memset(Temp_Allocate(&temp, 300), 0x44, 300);
    memset(buffer.data() + 300, 0x55, 700); // stands for bytes the reset must not touch
    Temp_Reset(&temp);
    EXPECT_EQ(temp.next, buffer.data());
    EXPECT_EQ(temp.high_water, buffer.data());
    for (int i = 0; i < 300; i++)
        ASSERT_EQ(buffer[i], 0) << "byte " << i;
    for (int i = 300; i < 1000; i++)
        ASSERT_EQ(buffer[i], 0x55) << "byte " << i;
}

// Makes every open fail with EMFILE: no descriptor number is left below the limit.
void LeaveNoDescriptor()
{
    struct rlimit r = {0, 0};
    setrlimit(RLIMIT_NOFILE, &r);
}

TEST_F(PoolTest, SwapFileThatCannotBeCreated)
{
    EXPECT_INDEX_EXIT((LeaveNoDescriptor(), CreateExternal(1)), 7,
                      "^Marrowkind: Can't create file 'Marrowkind_64bit\\.swp'\\.\n$");
}

TEST_F(PoolTest, SwapFileHeldByAnotherRunIsLeftAlone)
{
    WriteFileBytes(SWAP_FILE, "another run's trees");
    int other = open(SWAP_FILE, O_RDWR);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_INDEX_EXIT(CreateExternal(1), 7,
                      "^Marrowkind: Can't use file 'Marrowkind_64bit\\.swp': another process holds it locked\\.\n$");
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
    EXPECT_INDEX_EXIT(
        {
            LimitFileSize(4096);
            CreateExternal(1);
        },
        7,
        "^Marrowkind: Allocating/ZEROing 1,048,590 bytes swap file ... \nMarrowkind: Failure! Can't reserve 1048590 "
        "bytes at offset 0 of the swap file 'Marrowkind_64bit\\.swp': File too large\\.\n$");
}

TEST_F(PoolTest, FailedNodeWriteEndsTheRun)
{
    FreshPool(BTREES_EXTERNAL, 1);
    uint8_t node[50] = {1};
    EXPECT_INDEX_EXIT(
        {
            LimitFileSize(1000);
            Node_Write(STORE_SWAP, 2000, 24, node, 13);
        },
        7, "^\nMarrowkind: Failure! Can't write 13 bytes at offset 2024 of the swap file 'Marrowkind_64bit\\.swp': File too large\\.\n$");
    // A write cut short by the limit: the first 10 bytes go, the rest fails.
    EXPECT_INDEX_EXIT(
        {
            LimitFileSize(1000);
            Node_Write(STORE_SWAP, 990, 0, node, 50);
        },
        7, "Can't write 50 bytes at offset 990 of the swap file");
}

TEST_F(PoolTest, FailedNodeReadEndsTheRun)
{
    FreshPool(BTREES_EXTERNAL, 1);
    EXPECT_INDEX_EXIT(
        {
            int write_only = open(SWAP_FILE, O_WRONLY);
            dup2(write_only, fp_outRG);
            Node_Read(STORE_SWAP, 14, 128);
        },
        7, "^\nMarrowkind: Failure! Can't read 298 bytes at offset 14 of the swap file 'Marrowkind_64bit\\.swp': Bad file descriptor\\.\n$");
}

TEST_F(PoolTest, FailedRewindEndsTheRun)
{
    FreshPool(BTREES_EXTERNAL, 1);
    Pool_Allocate(5000);
    EXPECT_INDEX_EXIT(
        {
            LimitFileSize(1000);
            Pool_RewindTo(14);
        },
        7, "Can't write 5000 bytes at offset 14 of the swap file");
}

#ifndef INDEX_TEST_ASAN
TEST_F(PoolTest, DeniedInternalPoolEndsWithCode7)
{
    EXPECT_INDEX_EXIT(
        {
            LimitAddressSpace(1ull << 30);
            BSTorBtree = BTREES_INTERNAL;
            RAMpoolInKB_GLOBAL = 4096;
            CreatePool();
        },
        7, "^Marrowkind: Allocating memory for B-trees 4097 MB ... \nMarrowkind: Needed memory allocation denied!\n\n$");
}
#endif

} // namespace
