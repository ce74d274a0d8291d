// mapping_test.cpp - file mappings of the platform layer: they reach the file, and a page the file loses under them costs a mark, not the process.
#include "platform.h"
#include "run_program.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <string>
#include <unistd.h>

namespace {

constexpr uint64_t kLength = 4 * 65536; // whole pages on every page size up to 64 KiB

// A file of kLength zero bytes in a fresh scratch directory, open for reading and writing.
int ZeroFile()
{
    const std::string path = MakeScratchDir() + "/mapped";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, (off_t)kLength), 0);
    return fd;
}

// The file open at fd, opened once more with flags (through /proc).
int Reopened(int fd, int flags)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    return open(path, flags);
}

TEST(SharedMapping, WritesReachTheFileAndTheFileReachesTheMapping)
{
    const int fd = ZeroFile();
    uint8_t *map = Platform_MapShared(fd, kLength);
    ASSERT_NE(map, nullptr);
    memcpy(map + kLength - 5, "tail", 4);
    char back[4] = {};
    ASSERT_EQ(pread(fd, back, 4, (off_t)kLength - 5), 4);
    EXPECT_EQ(std::string(back, 4), "tail");
    ASSERT_EQ(pwrite(fd, "head", 4, 3), 4);
    EXPECT_EQ(std::string((const char *)map + 3, 4), "head");
    uint64_t offset = 0, bytes = 0;
    EXPECT_FALSE(Platform_MappingLostPage(map, &offset, &bytes));
    Platform_Unmap(map, kLength);
    close(fd);
}

TEST(SharedMapping, PagesOfAFileCutShortReadAsZeroAndTheFirstLostOneIsReported)
{
    const int fd = ZeroFile();
    uint8_t *map = Platform_MapShared(fd, kLength);
    ASSERT_NE(map, nullptr);
    const uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE);
    memset(map, 0x5a, kLength);
    ASSERT_EQ(ftruncate(fd, (off_t)page), 0); // every page from the second on is gone
    EXPECT_EQ(map[page - 1], 0x5a);           // the first page is still the file's
    EXPECT_EQ(map[3 * page + 7], 0);          // a lost page reads as zeros...
    map[3 * page + 7] = 1;                    // ...and takes writes
    EXPECT_EQ(map[3 * page + 7], 1);
    EXPECT_EQ(map[2 * page], 0);
    uint64_t offset = 0, bytes = 0;
    ASSERT_TRUE(Platform_MappingLostPage(map, &offset, &bytes));
    EXPECT_EQ(offset, 3 * page); // the first page touched after the cut
    EXPECT_EQ(bytes, page);
    Platform_Unmap(map, kLength);

    // A new mapping starts without a mark, also where it reuses the old one's place.
    ASSERT_EQ(ftruncate(fd, (off_t)kLength), 0);
    map = Platform_MapShared(fd, kLength);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map[3 * page + 7], 0);
    EXPECT_FALSE(Platform_MappingLostPage(map, &offset, &bytes));
    Platform_Unmap(map, kLength);
    close(fd);
}

// The action a bus error outside the guarded mappings is passed on to: the
// default (death by SIGBUS), or under AddressSanitizer its own handler,
// which reports the fault and exits with 1.
bool EndedByThePreviousBusErrorAction(int status)
{
    if (UnderAddressSanitizer())
        return WIFEXITED(status) && WEXITSTATUS(status) == 1;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS;
}

TEST(SharedMapping, ABusErrorOutsideTheMappingsStillEndsTheProcess)
{
    const int fd = ZeroFile();
    uint8_t *guarded = Platform_MapShared(fd, kLength); // the handler is installed from here on
    ASSERT_NE(guarded, nullptr);
    EXPECT_EXIT(
        {
            // A mapping the platform layer did not make, of a file cut short under it.
            auto *other = (volatile uint8_t *)mmap(nullptr, kLength, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (ftruncate(fd, 0) == 0)
                (void)other[kLength - 1];
            _exit(0);
        },
        EndedByThePreviousBusErrorAction, "");
    EXPECT_EXIT(
        {
            raise(SIGBUS); // sent, not a fault, although a guarded mapping exists
            _exit(0);
        },
        EndedByThePreviousBusErrorAction, "");
    Platform_Unmap(guarded, kLength);
    close(fd);
}

TEST(SharedMapping, AFileOpenForReadingOnlyIsRefused)
{
    const int fd = ZeroFile();
    const int read_only = Reopened(fd, O_RDONLY);
    ASSERT_GE(read_only, 0);
    errno = 0;
    EXPECT_EQ(Platform_MapShared(read_only, kLength), nullptr);
    EXPECT_EQ(errno, EACCES);
    close(read_only);
    close(fd);
}

TEST(MappedInput, ReadsTheFileAndAPageItLosesReadsAsZerosAndIsReported)
{
    const uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE);
    const std::string path = MakeScratchDir() + "/input";
    // Three pages and a bit: the mapping's last page is only partly the file's.
    std::string bytes(3 * page + 100, '\x5a');
    bytes[3 * page + 99] = 'z';
    WriteFileBytes(path, bytes);
    const int fd = open(path.c_str(), O_RDONLY); // read-only is enough
    ASSERT_GE(fd, 0);
    uint8_t *map = Platform_MapForReading(fd, bytes.size());
    ASSERT_NE(map, nullptr);
    close(fd); // the mapping outlives the descriptor
    EXPECT_EQ(std::string((const char *)map, bytes.size()), bytes);
    uint64_t offset = 0, size = 0;
    EXPECT_FALSE(Platform_MappingLostPage(map, &offset, &size));

    ASSERT_EQ(truncate(path.c_str(), (off_t)page), 0);
    EXPECT_EQ(map[page - 1], 0x5a); // still the file's
    EXPECT_EQ(map[2 * page + 5], 0); // lost: zeros, no bus error
    EXPECT_EQ(map[3 * page + 99], 0);
    ASSERT_TRUE(Platform_MappingLostPage(map, &offset, &size));
    EXPECT_EQ(offset, 2 * page);
    EXPECT_EQ(size, page);
    Platform_Unmap(map, bytes.size());
}

// A private copy of the whole pages inside [offset, offset + length) keeps
// their writes out of the file until it is returned; the partial pages at
// both ends stay shared all along; once returned, the file has every write
// and the pages are the file's again.
TEST(PrivateCopy, HoldsWritesUntilReturnedAndLeavesTheEdgePagesShared)
{
    const int fd = ZeroFile();
    uint8_t *map = Platform_MapShared(fd, kLength);
    ASSERT_NE(map, nullptr);
    const uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE);
    memset(map, 0x11, kLength);
    const uint64_t offset = page / 2, length = 3 * page; // whole pages: [page, 3 page)
    uint64_t failed_at = 0;
    ASSERT_EQ(Platform_TakePrivateCopy(fd, map, offset, length, &failed_at), 0);
    EXPECT_EQ(map[page + 5], 0x11); // the copy holds the file's bytes
    map[page + 5] = 0x22;           // inside: kept in the copy
    map[3 * page - 1] = 0x23;
    map[page - 1] = 0x24;           // the edges: shared, in the file at once
    map[3 * page] = 0x25;
    uint8_t byte = 0;
    ASSERT_EQ(pread(fd, &byte, 1, (off_t)(page + 5)), 1);
    EXPECT_EQ(byte, 0x11);
    ASSERT_EQ(pread(fd, &byte, 1, (off_t)(page - 1)), 1);
    EXPECT_EQ(byte, 0x24);
    ASSERT_EQ(pread(fd, &byte, 1, (off_t)(3 * page)), 1);
    EXPECT_EQ(byte, 0x25);
    ASSERT_EQ(Platform_ReturnPrivateCopy(fd, map, offset, length, &failed_at), 0);
    for (const auto &[at, value] : {std::pair<uint64_t, uint8_t>{page + 5, 0x22}, {3 * page - 1, 0x23}, {2 * page, 0x11}}) {
        ASSERT_EQ(pread(fd, &byte, 1, (off_t)at), 1);
        EXPECT_EQ(byte, value) << "at " << at;
    }
    ASSERT_EQ(pwrite(fd, "x", 1, (off_t)(2 * page)), 1); // shared again: the file reaches the mapping
    EXPECT_EQ(map[2 * page], 'x');
    Platform_Unmap(map, kLength);
    close(fd);
}

// A copy that cannot be read leaves the mapping as it was, and one that
// cannot be written back says where; neither is taken for done.
TEST(PrivateCopy, FailuresAreReportedWithTheOffset)
{
    const int fd = ZeroFile();
    uint8_t *map = Platform_MapShared(fd, kLength);
    ASSERT_NE(map, nullptr);
    const uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE);
    const int write_only = Reopened(fd, O_WRONLY), read_only = Reopened(fd, O_RDONLY);
    ASSERT_GE(write_only, 0);
    ASSERT_GE(read_only, 0);
    uint64_t failed_at = 0;
    EXPECT_EQ(Platform_TakePrivateCopy(write_only, map, page, 2 * page, &failed_at), EBADF);
    EXPECT_EQ(failed_at, page);
    ASSERT_EQ(pwrite(fd, "y", 1, (off_t)page), 1); // still the shared mapping
    EXPECT_EQ(map[page], 'y');
    ASSERT_EQ(ftruncate(fd, (off_t)(2 * page)), 0); // the second page of the copy is gone from the file
    EXPECT_EQ(Platform_TakePrivateCopy(fd, map, page, 2 * page, &failed_at), EIO);
    EXPECT_EQ(failed_at, 2 * page);
    ASSERT_EQ(ftruncate(fd, (off_t)kLength), 0);
    ASSERT_EQ(Platform_TakePrivateCopy(fd, map, page, 2 * page, &failed_at), 0);
    EXPECT_EQ(Platform_ReturnPrivateCopy(read_only, map, page, 2 * page, &failed_at), EBADF);
    EXPECT_EQ(failed_at, page);
    close(write_only);
    close(read_only);
    Platform_Unmap(map, kLength);
    close(fd);
}

} // namespace
