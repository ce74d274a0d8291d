// platform.cpp - the POSIX layer of Tessivane: priority, affinity, clocks and file I/O.
#include "platform.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

// The nice value that stands for the "high" priority class.
static constexpr int kHighNice = -10;

void Platform_RaisePriority()
{
    // Real-time scheduling is never requested: a CPU-bound run or a spinning
    // wait in a real-time class can starve the machine. The best granted is
    // a lowered nice value.
    (void)setpriority(PRIO_PROCESS, 0, kHighNice);
}

bool Platform_PriorityIsHigh()
{
    // A nice value may itself be -1, the same as getpriority's failure return, so only errno,
    // cleared first, tells the two apart.
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, 0);
    return errno == 0 && nice <= kHighNice;
}

// The processor the caller runs on, if it is one of allowed; else the
// first of allowed (-1 for an empty set).
static int ProcessorToKeep(const cpu_set_t &allowed)
{
    int current = sched_getcpu();
    // The range test comes before CPU_ISSET, because sched_getcpu returns -1 on failure and the
    // set has only CPU_SETSIZE bits.
    if (current >= 0 && current < CPU_SETSIZE && CPU_ISSET(current, &allowed))
        return current;
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
        if (CPU_ISSET(cpu, &allowed))
            return cpu;
    }
    return -1;
}

void Platform_PinToCurrentProcessor()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // On failure the affinity stays as it was.
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return;
    int cpu = ProcessorToKeep(allowed);
    if (cpu < 0)
        return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    (void)sched_setaffinity(0, sizeof one, &one);
}

void Platform_IgnoreBrokenPipe() { signal(SIGPIPE, SIG_IGN); }

int64_t Platform_CalendarSeconds() { return (int64_t)time(nullptr); }

int32_t Platform_Milliseconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // 5 s and 250,000,000 ns give 5250. The result keeps only the low 32 bits and can be negative,
    // so a single tick means nothing; only differences do.
    uint64_t ms = (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
    return (int32_t)(uint32_t)ms;
}

void Platform_SleepUntil(int32_t start, int32_t ms)
{
    for (;;) {
        // Subtracting as unsigned makes the wrap harmless: from start 2147483647 to a tick of
        // -2147483648 the elapsed time is 1 ms. The span must stay below 2^31 ms, about 24 days.
        int32_t elapsed = (int32_t)((uint32_t)Platform_Milliseconds() - (uint32_t)start);
        if (elapsed >= ms)
            return;
        int32_t left = ms - elapsed;
        // 1500 ms left becomes 1 s and 500,000,000 ns. A signal can end nanosleep early, so each
        // round measures the clock again instead of trusting the sleep.
        struct timespec ts = {left / 1000, (long)(left % 1000) * 1000000L};
        nanosleep(&ts, nullptr);
    }
}

bool Platform_FileSize(FILE *file, uint64_t *size)
{
    // The size and the reads use the descriptor beneath the stream, bypassing stdio's buffer, so
    // the stream must not have been read through stdio before.
    int fd = fileno(file);
    // A directory opens for reading here, but the end it seeks to is no size.
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    // A pipe fails here with ESPIPE, which Tessivane_Main tests for to accept compressed input of
    // unknown size.
    off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0)
        return false;
    if (lseek(fd, 0, SEEK_SET) < 0)
        return false;
    *size = (uint64_t)end;
    return true;
}

bool Platform_ReadExact(FILE *file, void *buffer, uint64_t n)
{
    int fd = fileno(file);
    uint8_t *p = (uint8_t *)buffer;
    while (n > 0) {
        // A single read is capped at 1 GiB, since Linux transfers less than 2 GiB per call; the
        // loop collects the rest.
        size_t chunk = n > (1u << 30) ? (1u << 30) : (size_t)n;
        ssize_t got = read(fd, p, chunk);
        // An interrupted call transferred nothing, so p and n still hold and the same read is
        // repeated.
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        p += got;
        n -= (uint64_t)got;
    }
    return true;
}

bool Platform_WriteAll(int fd, const void *buffer, uint64_t n)
{
    const uint8_t *p = (const uint8_t *)buffer;
    while (n > 0) {
        size_t chunk = n > (1u << 30) ? (1u << 30) : (size_t)n;
        ssize_t put = write(fd, p, chunk);
        if (put < 0 && errno == EINTR)
            continue;
        // A return of 0 counts as failure too, otherwise the loop could spin without progress.
        if (put <= 0)
            return false;
        p += put;
        n -= (uint64_t)put;
    }
    return true;
}

bool Platform_IsRegularOrAbsent(const char *path)
{
    struct stat st;
    // stat follows symbolic links, so a link to a regular file passes and a dangling one counts as
    // absent. Other errors, such as a denied directory, give false.
    if (stat(path, &st) != 0)
        return errno == ENOENT;
    return S_ISREG(st.st_mode);
}

int Platform_CreateTempBeside(const char *path, char *temp_name, uint64_t temp_size)
{
    const char *slash = strrchr(path, '/');
    // For "out/a.bin" dir_len is 4 and the template "out/.Tessivane-XXXXXX"; without a slash it is
    // 0, the current directory. Sharing the directory lets the later rename stay within one file
    // system.
    int dir_len = slash ? (int)(slash - path + 1) : 0;
    int n = snprintf(temp_name, temp_size, "%.*s.Tessivane-XXXXXX", dir_len, path);
    // snprintf returns the length it needed without the terminator, so n equal to temp_size is
    // already cut short. mkstemp needs the six X's intact at the end.
    if (n < 0 || (uint64_t)n >= temp_size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = mkstemp(temp_name);
    if (fd < 0)
        return -1;
    // mkstemp makes the file private. A file that replaces another keeps the
    // other's permissions; a new one gets those a new file gets.
    struct stat existing;
    mode_t mode;
    if (stat(path, &existing) == 0) {
        mode = existing.st_mode & 07777;
    } else {
        // The mask can only be read by setting it, so it is put back at once. A mask of 022 gives
        // mode 0644.
        mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    (void)fchmod(fd, mode);
    return fd;
}

const char *Platform_ResolveLink(const char *path, char *resolved)
{
    struct stat st;
    if (lstat(path, &st) != 0 || !S_ISLNK(st.st_mode))
        return path;
    // If the link's target cannot be resolved, path itself comes back. The result may point into
    // resolved, which must then outlive its use.
    return realpath(path, resolved) ? resolved : path;
}

bool Platform_CommitTemp(int fd, const char *temp_name, const char *path)
{
    // The data must reach the disk before the rename, or a crash could leave path naming an
    // incomplete file.
    bool ok = fsync(fd) == 0;
    // close stands first in the expression so that it runs even after a failed fsync.
    ok = (close(fd) == 0) && ok;
    if (ok && rename(temp_name, path) == 0)
        return true;
    // unlink may overwrite errno, and the caller needs the reason for the failed commit.
    int saved = errno;
    unlink(temp_name);
    errno = saved;
    return false;
}

void Platform_DiscardTemp(int fd, const char *temp_name)
{
    if (fd >= 0)
        close(fd);
    unlink(temp_name);
}

int Platform_OpenForWriting(const char *path) { return open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666); }

bool Platform_Close(int fd) { return close(fd) == 0; }

SwapOpenResult Platform_OpenLockedSwap(const char *path, int *fd)
{
    int f = open(path, O_RDWR | O_CREAT, 0666);
    if (f < 0)
        return SWAP_CANNOT_CREATE;
    // LOCK_NB returns at once instead of waiting for the holder. Cutting the file before this
    // point would destroy the data of the run that holds it. The lock lasts while the descriptor
    // stays open, so the caller must keep *fd.
    if (flock(f, LOCK_EX | LOCK_NB) != 0) {
        close(f);
        return SWAP_LOCKED;
    }
    if (ftruncate(f, 0) != 0) {
        close(f);
        return SWAP_CANNOT_CREATE;
    }
    *fd = f;
    return SWAP_OPENED;
}

bool Platform_Reserve(int fd, uint64_t length)
{
    if (ftruncate(fd, (off_t)length) != 0)
        return false;
    int err = posix_fallocate(fd, 0, (off_t)length);
    // posix_fallocate returns its error instead of setting errno. The two tolerated codes cover
    // file systems that cannot reserve; the file keeps its length from ftruncate and takes up
    // space as it is written. A full disk still fails.
    if (err == 0 || err == EOPNOTSUPP || err == EINVAL)
        return true;
    errno = err;
    return false;
}

bool Platform_ReadAt(int fd, void *buffer, uint64_t n, uint64_t offset)
{
    uint8_t *p = (uint8_t *)buffer;
    while (n > 0) {
        ssize_t got = pread(fd, p, (size_t)n, (off_t)offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0) { // past the end of the file: zero bytes
            // Reading 64 bytes at offset 80 of a 100-byte file gets 20 bytes, then this fills the
            // other 44.
            memset(p, 0, (size_t)n);
            return true;
        }
        p += got;
        n -= (uint64_t)got;
        offset += (uint64_t)got;
    }
    return true;
}

bool Platform_WriteAt(int fd, const void *buffer, uint64_t n, uint64_t offset)
{
    const uint8_t *p = (const uint8_t *)buffer;
    while (n > 0) {
        // pwrite leaves the file position alone. It may store only part, so p, n and offset
        // advance together by what was written.
        ssize_t put = pwrite(fd, p, (size_t)n, (off_t)offset);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        p += put;
        n -= (uint64_t)put;
        offset += (uint64_t)put;
    }
    return true;
}
