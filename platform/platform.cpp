// platform.cpp - the POSIX layer of Tessivane, tess and the library under them: priority, affinity, clocks, file I/O, shared file mappings, terminals, memory and signals.
#include "platform.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <mutex>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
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
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, 0);
    return errno == 0 && nice <= kHighNice;
}

// The processor the caller runs on, if it is one of allowed; else the
// first of allowed (-1 for an empty set).
static int ProcessorToKeep(const cpu_set_t &allowed)
{
    int current = sched_getcpu();
    if (current >= 0 && current < CPU_SETSIZE && CPU_ISSET(current, &allowed))
        return current;
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
        if (CPU_ISSET(cpu, &allowed))
            return cpu;
    }
    return -1;
}

void Platform_ConfineToProcessors(uint32_t count)
{
    if (count == 0)
        return;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return;
    int first = ProcessorToKeep(allowed);
    if (first < 0)
        return;
    cpu_set_t kept;
    CPU_ZERO(&kept);
    uint32_t taken = 0;
    for (int step = 0; step < CPU_SETSIZE && taken < count; step++) {
        int cpu = (first + step) % CPU_SETSIZE;
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &kept);
            taken++;
        }
    }
    (void)sched_setaffinity(0, sizeof kept, &kept);
}

uint32_t Platform_AllowedProcessorCount()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return 1;
    int count = CPU_COUNT(&allowed);
    return count > 0 ? (uint32_t)count : 1;
}

// Transparent huge pages on x86-64.
static constexpr uint64_t kHugePage = 2u << 20;

void Platform_AdviseHugePages(void *start, uint64_t bytes)
{
    const uintptr_t first = ((uintptr_t)start + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t end = ((uintptr_t)start + bytes) & ~(kHugePage - 1);
    if (end > first)
        (void)madvise((void *)first, end - first, MADV_HUGEPAGE);
}

void Platform_IgnoreBrokenPipe() { signal(SIGPIPE, SIG_IGN); }

unsigned Platform_OccupyClosedStandardDescriptors()
{
    unsigned occupied = 0;
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free number: fd itself, as every one below it is open.
        int root = open("/", O_RDONLY | O_DIRECTORY);
        if (root >= 0 && root != fd) {
            dup2(root, fd);
            close(root);
        }
        occupied |= 1u << fd;
    }
    return occupied;
}

int64_t Platform_CalendarSeconds() { return (int64_t)time(nullptr); }

int32_t Platform_Milliseconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ms = (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
    return (int32_t)(uint32_t)ms;
}

void Platform_SleepUntil(int32_t start, int32_t ms)
{
    for (;;) {
        int32_t elapsed = (int32_t)((uint32_t)Platform_Milliseconds() - (uint32_t)start);
        if (elapsed >= ms)
            return;
        int32_t left = ms - elapsed;
        struct timespec ts = {left / 1000, (long)(left % 1000) * 1000000L};
        nanosleep(&ts, nullptr);
    }
}

bool Platform_FileSize(FILE *file, uint64_t *size)
{
    int fd = fileno(file);
    // A directory opens for reading here, but the end it seeks to is no size.
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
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
        size_t chunk = n > (1u << 30) ? (1u << 30) : (size_t)n;
        ssize_t got = read(fd, p, chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        p += got;
        n -= (uint64_t)got;
    }
    return true;
}

int Platform_DescriptorOf(FILE *file) { return fileno(file); }

bool Platform_WriteAll(int fd, const void *buffer, uint64_t n)
{
    const uint8_t *p = (const uint8_t *)buffer;
    while (n > 0) {
        size_t chunk = n > (1u << 30) ? (1u << 30) : (size_t)n;
        ssize_t put = write(fd, p, chunk);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        p += put;
        n -= (uint64_t)put;
    }
    return true;
}

namespace {

// ---- Removal on signals: the registry (see platform.h) ----
struct SignalSlot {
    volatile sig_atomic_t armed;
    char path[PATH_MAX + 32];
};
SignalSlot g_signal_slots[PLATFORM_SIGNAL_SLOTS];
// The terminal line to blank (Platform_BlankLineOnSignal): none while columns is 0.
struct BlankLine {
    volatile sig_atomic_t fd;
    volatile sig_atomic_t columns;
};
BlankLine g_blank_line = {2, 0};

// Holds SIGINT, SIGTERM and SIGHUP back in the calling thread for its
// lifetime; one that arrives meanwhile is handled once it ends.
class TerminationHeld {
  public:
    TerminationHeld()
    {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : {SIGINT, SIGTERM, SIGHUP})
            sigaddset(&set, sig);
        pthread_sigmask(SIG_BLOCK, &set, &previous_);
    }
    TerminationHeld(const TerminationHeld &) = delete;
    TerminationHeld &operator=(const TerminationHeld &) = delete;
    ~TerminationHeld() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

  private:
    sigset_t previous_;
};

// "<dir_len bytes of dir><stem>XXXXXX" made unique by mkstemp.
int CreateTempNamed(const char *dir, int dir_len, const char *stem, char *name, uint64_t name_size)
{
    int n = snprintf(name, name_size, "%.*s%sXXXXXX", dir_len, dir, stem);
    if (n < 0 || (uint64_t)n >= name_size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return mkstemp(name);
}

// What an output path names, a symbolic link counting for what it leads to.
enum OutputKind {
    OUTPUT_NEW,     // nothing, and no link: a new file goes there
    OUTPUT_REGULAR, // a regular file, directly or through links
    OUTPUT_OTHER,   // a device, pipe, socket or directory, directly or through links
    OUTPUT_NOWHERE, // a link that leads to nothing, or a path that cannot be looked at (errno set)
};

// For OUTPUT_REGULAR, real_path (PATH_MAX bytes) receives the file's own
// path, every link resolved, so that replacing the file keeps the links.
OutputKind ClassifyOutput(const char *path, char *real_path)
{
    struct stat st;
    if (lstat(path, &st) != 0)
        return errno == ENOENT ? OUTPUT_NEW : OUTPUT_NOWHERE;
    if (S_ISLNK(st.st_mode) && stat(path, &st) != 0)
        return OUTPUT_NOWHERE;
    if (!S_ISREG(st.st_mode))
        return OUTPUT_OTHER;
    return realpath(path, real_path) ? OUTPUT_REGULAR : OUTPUT_NOWHERE;
}

// A new, empty temporary file in the directory of path, with the permissions
// of the file at path if there is one.
int CreateTempBeside(const char *path, char *temp_name, uint64_t temp_size)
{
    const char *slash = strrchr(path, '/');
    int dir_len = slash ? (int)(slash - path + 1) : 0;
    int fd = CreateTempNamed(path, dir_len, ".Tessivane-", temp_name, temp_size);
    if (fd < 0)
        return -1;
    // mkstemp makes the file private. A file that replaces another keeps the
    // other's permissions; a new one gets those a new file gets.
    struct stat existing;
    mode_t mode;
    if (stat(path, &existing) == 0) {
        mode = existing.st_mode & 07777;
    } else {
        mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    (void)fchmod(fd, mode);
    return fd;
}

// Writes to what path names in place: it exists, and nothing is created.
bool WriteDevice(const char *path, Platform_Writer write, void *context)
{
    int fd = open(path, O_WRONLY | O_NOCTTY);
    if (fd < 0)
        return false;
    bool written = write(fd, context);
    int saved = errno;
    bool closed = close(fd) == 0;
    if (!written)
        errno = saved;
    return written && closed;
}

} // namespace

static_assert(sizeof(PlatformStagedOutput::path) >= PATH_MAX, "realpath writes up to PATH_MAX bytes");
static_assert(sizeof(PlatformStagedOutput::temp_name) >= PATH_MAX + 32, "room for the path and the temporary suffix");

bool Platform_StageOutputFile(const char *path, Platform_Writer write, void *context, PlatformStagedOutput *staged)
{
    staged->temp_name[0] = '\0';
    staged->handle = -1;
    const char *file = path;
    switch (ClassifyOutput(path, staged->path)) {
    case OUTPUT_NEW:
        break;
    case OUTPUT_REGULAR:
        file = staged->path;
        break;
    case OUTPUT_OTHER:
        return WriteDevice(path, write, context);
    case OUTPUT_NOWHERE:
        return false;
    }
    if (file == path && snprintf(staged->path, sizeof staged->path, "%s", path) >= (int)sizeof staged->path) {
        errno = ENAMETOOLONG;
        return false;
    }
    int fd = CreateTempBeside(staged->path, staged->temp_name, sizeof staged->temp_name);
    if (fd < 0) {
        staged->temp_name[0] = '\0';
        return false;
    }
    staged->handle = Platform_RemoveOnSignal(staged->temp_name);
    // Flushed and closed before it may be renamed; removed when any step fails.
    bool ok = write(fd, context) && fsync(fd) == 0;
    if (ok) {
        ok = close(fd) == 0;
    } else {
        int saved = errno;
        close(fd);
        errno = saved;
    }
    if (!ok)
        Platform_DiscardOutputFile(staged);
    return ok;
}

bool Platform_CommitOutputFile(PlatformStagedOutput *staged)
{
    if (staged->temp_name[0] == '\0')
        return true;
    // Renamed and forgotten for the signal handler in one step, so that the
    // handler never removes the name once it is another file's.
    bool renamed;
    {
        TerminationHeld held;
        renamed = rename(staged->temp_name, staged->path) == 0;
        if (renamed)
            Platform_ForgetOnSignal(staged->handle);
    }
    if (renamed)
        staged->temp_name[0] = '\0';
    else
        Platform_DiscardOutputFile(staged);
    return renamed;
}

void Platform_DiscardOutputFile(PlatformStagedOutput *staged)
{
    if (staged->temp_name[0] == '\0')
        return;
    int saved = errno;
    (void)Platform_RemoveRegistered(staged->temp_name, staged->handle);
    staged->temp_name[0] = '\0';
    errno = saved;
}

bool Platform_WriteOutputFile(const char *path, Platform_Writer write, void *context)
{
    PlatformStagedOutput staged;
    return Platform_StageOutputFile(path, write, context, &staged) && Platform_CommitOutputFile(&staged);
}

bool Platform_AppendFile(const char *path, const void *bytes, uint64_t n)
{
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY, 0666);
    if (fd < 0)
        return false;
    bool written = Platform_WriteAll(fd, bytes, n);
    int saved = errno;
    bool closed = close(fd) == 0;
    if (!written)
        errno = saved;
    return written && closed;
}

bool Platform_MayAppendTo(const char *path)
{
    struct stat st;
    if (stat(path, &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return false;
        }
        return access(path, W_OK) == 0;
    }
    if (errno != ENOENT)
        return false;
    // A new file: its folder must take it.
    const char *slash = strrchr(path, '/');
    std::string folder = slash == nullptr ? "." : slash == path ? "/" : std::string(path, (size_t)(slash - path));
    return access(folder.c_str(), W_OK | X_OK) == 0;
}

SwapOpenResult Platform_OpenLockedSwap(const char *path, int *fd)
{
    // O_NONBLOCK keeps the open of a fifo or a device from waiting; it means
    // nothing for a regular file.
    int f = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0666);
    if (f < 0)
        return errno == ELOOP || errno == EISDIR ? SWAP_NOT_REGULAR : SWAP_CANNOT_CREATE;
    struct stat st;
    if (fstat(f, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(f);
        return SWAP_NOT_REGULAR;
    }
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

void Platform_CloseSwap(int fd) { close(fd); }

bool Platform_Reserve(int fd, uint64_t length)
{
    if (ftruncate(fd, (off_t)length) != 0)
        return false;
    int err = posix_fallocate(fd, 0, (off_t)length);
    if (err == 0 || err == EOPNOTSUPP || err == EINVAL)
        return true;
    errno = err;
    return false;
}

bool Platform_GrowTo(int fd, uint64_t length)
{
    // posix_fallocate never shortens a file; where the file system cannot
    // reserve, the length alone is set, and only upwards.
    int err = posix_fallocate(fd, 0, (off_t)length);
    if (err == 0)
        return true;
    if (err != EOPNOTSUPP && err != EINVAL) {
        errno = err;
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    return (uint64_t)st.st_size >= length || ftruncate(fd, (off_t)length) == 0;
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

PlatformFileKind Platform_FileKind(const char *path)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return PLATFORM_ABSENT;
    if (S_ISREG(st.st_mode))
        return PLATFORM_REGULAR;
    return S_ISDIR(st.st_mode) ? PLATFORM_DIRECTORY : PLATFORM_OTHER;
}

bool Platform_NameTaken(const char *path)
{
    struct stat st;
    return lstat(path, &st) == 0;
}

bool Platform_NamesFileOf(const char *path, int fd)
{
    struct stat open_file, named;
    if (fstat(fd, &open_file) != 0 || stat(path, &named) != 0)
        return false;
    return (S_ISREG(open_file.st_mode) || S_ISFIFO(open_file.st_mode)) && open_file.st_dev == named.st_dev &&
           open_file.st_ino == named.st_ino;
}

bool Platform_IsSymbolicLink(const char *path)
{
    struct stat st;
    return lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

bool Platform_FileIdOf(const char *path, PlatformFileId *id)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return false;
    *id = {(uint64_t)st.st_dev, (uint64_t)st.st_ino};
    return true;
}

bool Platform_Remove(const char *path) { return unlink(path) == 0; }

int Platform_OpenForReading(const char *path)
{
    int fd = open(path, O_RDONLY | O_NOCTTY);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        errno = EISDIR;
        return -1;
    }
    return fd;
}

bool Platform_Close(int fd) { return close(fd) == 0; }

bool Platform_RegularFileSize(int fd, uint64_t *size)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    *size = (uint64_t)st.st_size;
    return true;
}

bool Platform_FileStampOf(int fd, PlatformFileStamp *stamp)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    stamp->permissions = (uint32_t)(st.st_mode & 07777);
    stamp->owner = (uint32_t)st.st_uid;
    stamp->group = (uint32_t)st.st_gid;
    stamp->access_seconds = (int64_t)st.st_atim.tv_sec;
    stamp->access_nanoseconds = (int64_t)st.st_atim.tv_nsec;
    stamp->modify_seconds = (int64_t)st.st_mtim.tv_sec;
    stamp->modify_nanoseconds = (int64_t)st.st_mtim.tv_nsec;
    return true;
}

namespace {

bool IsRegularFile(int fd)
{
    uint64_t size;
    return Platform_RegularFileSize(fd, &size);
}

} // namespace

bool Platform_StampPermissions(int fd, const PlatformFileStamp &stamp)
{
    if (!IsRegularFile(fd))
        return true;
    // The owner first: a change of owner clears the set-id bits.
    mode_t permissions = (mode_t)stamp.permissions;
    if (fchown(fd, (uid_t)stamp.owner, (gid_t)stamp.group) != 0 && fchown(fd, (uid_t)-1, (gid_t)stamp.group) != 0)
        permissions &= ~(mode_t)(S_ISGID | S_IRWXG);
    return fchmod(fd, permissions) == 0;
}

bool Platform_StampTimes(int fd, const PlatformFileStamp &stamp)
{
    const struct timespec times[2] = {{(time_t)stamp.access_seconds, (long)stamp.access_nanoseconds},
                                      {(time_t)stamp.modify_seconds, (long)stamp.modify_nanoseconds}};
    return !IsRegularFile(fd) || futimens(fd, times) == 0;
}

bool Platform_ReadToEnd(int fd, uint8_t **data, uint64_t *size)
{
    return Platform_ReadToEndWithin(fd, UINT64_MAX, data, size);
}

bool Platform_ReadToEndWithin(int fd, uint64_t most, uint8_t **data, uint64_t *size)
{
    // Room for one byte beyond the most, so that the read that finds the
    // end (or the byte too many) needs no growth.
    const uint64_t room_most = most == UINT64_MAX ? UINT64_MAX : most + 1;
    // A regular file is read into a block one byte larger than it.
    struct stat st;
    uint64_t capacity = 1 << 16;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        if ((uint64_t)st.st_size > most) {
            errno = EFBIG;
            return false;
        }
        capacity = (uint64_t)st.st_size + 1;
    }
    capacity = std::min(capacity, room_most);
    uint8_t *block = (uint8_t *)malloc((size_t)capacity);
    if (!block)
        return false;
    uint64_t have = 0;
    for (;;) {
        if (have > most) {
            free(block);
            errno = EFBIG;
            return false;
        }
        if (have == capacity) {
            uint64_t larger = std::min(capacity * 2, room_most);
            uint8_t *grown = (uint8_t *)realloc(block, (size_t)larger);
            if (!grown) {
                free(block);
                errno = ENOMEM;
                return false;
            }
            block = grown;
            capacity = larger;
        }
        uint64_t room = capacity - have;
        ssize_t got = read(fd, block + have, room > (1u << 30) ? (1u << 30) : (size_t)room);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            int saved = errno;
            free(block);
            errno = saved;
            return false;
        }
        if (got == 0)
            break;
        have += (uint64_t)got;
    }
    *data = block;
    *size = have;
    return true;
}

int Platform_CreateTempIn(const char *dir, const char *stem, char *name, uint64_t name_size)
{
    size_t dir_len = strlen(dir);
    bool slash = dir_len > 0 && dir[dir_len - 1] == '/';
    char prefix[PATH_MAX];
    int n = snprintf(prefix, sizeof prefix, "%s%s%s-", dir, slash ? "" : "/", stem);
    if (n < 0 || (size_t)n >= sizeof prefix) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return CreateTempNamed(prefix, n, "", name, name_size);
}

const char *Platform_TemporaryDirectory()
{
    const char *dir = getenv("TMPDIR");
    return dir && *dir ? dir : "/tmp";
}

bool Platform_FreeDiskSpace(const char *dir, uint64_t *bytes)
{
    struct statvfs fs;
    if (statvfs(dir, &fs) != 0)
        return false;
    *bytes = (uint64_t)fs.f_bavail * (uint64_t)fs.f_frsize;
    return true;
}

bool Platform_IsTerminal(int fd) { return isatty(fd) == 1; }

bool Platform_NamesTerminal(const char *path)
{
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    int fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return false;
    bool terminal = isatty(fd) == 1;
    close(fd);
    return terminal;
}

int Platform_TerminalColumns(int fd)
{
    struct winsize size;
    if (ioctl(fd, TIOCGWINSZ, &size) != 0)
        return 0;
    return size.ws_col;
}

// The first number behind `key` on a line of the file at path (key
// includes its separator), or false.
static bool NumberInFile(const char *path, const char *key, uint64_t *value)
{
    FILE *file = fopen(path, "r");
    if (!file)
        return false;
    char line[512];
    bool found = false;
    const size_t length = strlen(key);
    while (!found && fgets(line, sizeof line, file)) {
        unsigned long long number;
        if (strncmp(line, key, length) == 0 && sscanf(line + length, "%llu", &number) == 1) {
            *value = (uint64_t)number;
            found = true;
        }
    }
    fclose(file);
    return found;
}

// What the memory control group of the process leaves it: its limit less
// the group's anonymous memory (its page cache can be reclaimed, as
// MemAvailable counts it). Version 1 gives the limit with its ancestors'
// (hierarchical_memory_limit); in version 2 every ancestor's memory.max is
// read. False where the process is in no group with a limit.
static bool GroupAvailableMemory(uint64_t *bytes)
{
    FILE *groups = fopen("/proc/self/cgroup", "r");
    if (!groups)
        return false;
    char line[4096], v1[4096] = "", v2[4096] = "";
    while (fgets(line, sizeof line, groups)) {
        line[strcspn(line, "\n")] = '\0';
        const char *path = strchr(line, ':') ? strchr(strchr(line, ':') + 1, ':') : nullptr;
        if (path == nullptr)
            continue;
        if (strncmp(strchr(line, ':'), ":memory:", 8) == 0)
            snprintf(v1, sizeof v1, "/sys/fs/cgroup/memory%s", path + 1);
        else if (strncmp(line, "0::", 3) == 0)
            snprintf(v2, sizeof v2, "/sys/fs/cgroup%s", path + 1);
    }
    fclose(groups);
    char file[4200];
    uint64_t limit = UINT64_MAX, used = 0, value;
    if (v1[0] != '\0') {
        snprintf(file, sizeof file, "%s/memory.stat", v1);
        if (NumberInFile(file, "hierarchical_memory_limit ", &value))
            limit = value;
        if (NumberInFile(file, "total_rss ", &value))
            used = value;
    } else if (v2[0] != '\0') {
        snprintf(file, sizeof file, "%s/memory.stat", v2);
        if (NumberInFile(file, "anon ", &value))
            used = value;
        // From the group up to the root's child: "max" reads as no number.
        const size_t root = strlen("/sys/fs/cgroup");
        while (strlen(v2) > root) {
            snprintf(file, sizeof file, "%s/memory.max", v2);
            if (NumberInFile(file, "", &value) && value < limit)
                limit = value;
            *strrchr(v2, '/') = '\0';
        }
    }
    if (limit >= (UINT64_MAX >> 2))
        return false;
    *bytes = limit > used ? limit - used : 0;
    return true;
}

bool Platform_AvailableMemory(uint64_t *bytes)
{
    uint64_t kib, group;
    if (!NumberInFile("/proc/meminfo", "MemAvailable:", &kib))
        return false;
    *bytes = kib * 1024u;
    if (GroupAvailableMemory(&group) && group < *bytes)
        *bytes = group;
    return true;
}

void Platform_IgnoreFileSizeSignal() { signal(SIGXFSZ, SIG_IGN); }

// Spaces to blank a line with, a piece at a time.
static const char kBlanks[] = "                                                                ";

static void WriteFromHandler(int fd, const char *text, size_t length)
{
    while (length > 0) {
        ssize_t put = write(fd, text, length);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return;
        text += put;
        length -= (size_t)put;
    }
}

static void BlankLineFromHandler()
{
    const int fd = g_blank_line.fd;
    sig_atomic_t columns = g_blank_line.columns;
    if (columns <= 0)
        return;
    WriteFromHandler(fd, "\r", 1);
    for (; columns > 0; columns -= (sig_atomic_t)(sizeof kBlanks - 1))
        WriteFromHandler(fd, kBlanks, columns < (sig_atomic_t)(sizeof kBlanks - 1) ? (size_t)columns : sizeof kBlanks - 1);
    WriteFromHandler(fd, "\r", 1);
}

static void RemoveRegisteredFilesAndDie(int sig)
{
    const int saved = errno;
    BlankLineFromHandler();
    errno = saved;
    for (SignalSlot &slot : g_signal_slots)
        if (slot.armed)
            unlink(slot.path);
    signal(sig, SIG_DFL);
    raise(sig);
}

void Platform_TrapTermination()
{
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction previous;
        if (sigaction(sig, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN)
            continue;
        struct sigaction action = {};
        action.sa_handler = RemoveRegisteredFilesAndDie;
        sigemptyset(&action.sa_mask);
        for (int blocked : {SIGINT, SIGTERM, SIGHUP})
            sigaddset(&action.sa_mask, blocked);
        sigaction(sig, &action, nullptr);
    }
}

int Platform_RemoveOnSignal(const char *path)
{
    for (int i = 0; i < PLATFORM_SIGNAL_SLOTS; i++) {
        SignalSlot &slot = g_signal_slots[i];
        if (slot.armed)
            continue;
        if (strlen(path) >= sizeof slot.path)
            return -1;
        strcpy(slot.path, path);
        // The handler must see the whole name before it sees the slot armed.
        std::atomic_signal_fence(std::memory_order_seq_cst);
        slot.armed = 1;
        return i;
    }
    return -1;
}

void Platform_ForgetOnSignal(int handle)
{
    if (handle >= 0 && handle < PLATFORM_SIGNAL_SLOTS)
        g_signal_slots[handle].armed = 0;
}

bool Platform_RemoveRegistered(const char *path, int handle)
{
    TerminationHeld held;
    bool removed = unlink(path) == 0;
    int saved = errno;
    Platform_ForgetOnSignal(handle);
    errno = saved;
    return removed;
}

void Platform_BlankLineOnSignal(int fd, uint32_t columns)
{
    g_blank_line.columns = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g_blank_line.fd = fd;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g_blank_line.columns = (sig_atomic_t)(columns > (uint32_t)INT_MAX ? INT_MAX : columns);
}

// ---------------------------------------------------------------- large buffers

// The granularity of the search for the largest reservation the system grants.
static constexpr uint64_t kReservationStep = kHugePage;

static uint64_t RoundUpToHugePages(uint64_t n)
{
    return (n + kHugePage - 1) / kHugePage * kHugePage;
}

// Maps size bytes (a multiple of kHugePage) at an address aligned to
// kHugePage, by mapping a huge page more and unmapping the ends.
static uint8_t *MapAligned(uint64_t size)
{
    void *raw = mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                     -1, 0);
    if (raw == MAP_FAILED)
        return nullptr;
    uintptr_t start = (uintptr_t)raw;
    uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
    if (aligned > start)
        munmap(raw, aligned - start);
    uintptr_t tail = start + size + kHugePage - (aligned + size);
    if (tail > 0)
        munmap((void *)(aligned + size), tail);
    return (uint8_t *)aligned;
}

uint8_t *Platform_ReserveLarge(uint64_t most, uint64_t least, uint64_t *granted)
{
    uint64_t high = RoundUpToHugePages(most), low = RoundUpToHugePages(least);
    uint8_t *buffer = MapAligned(high);
    if (!buffer) {
        // Search between the least, which must be granted, and the most,
        // which was refused, for the largest size granted.
        buffer = MapAligned(low);
        if (!buffer)
            return nullptr;
        munmap(buffer, low);
        while (high - low > kReservationStep) {
            uint64_t middle = low + (high - low) / 2 / kReservationStep * kReservationStep;
            uint8_t *trial = MapAligned(middle);
            if (trial) {
                munmap(trial, middle);
                low = middle;
            } else {
                high = middle;
            }
        }
        high = low;
        buffer = MapAligned(high);
        if (!buffer)
            return nullptr;
    }
    // Aligned to huge pages, so that they can back it from its first fault on.
    Platform_AdviseHugePages(buffer, high);
    *granted = high;
    return buffer;
}

void Platform_ReleaseLarge(uint8_t *buffer, uint64_t granted) { munmap(buffer, granted); }

// ---- Shared file mappings ----
//
// The SIGBUS handler must find the mapping a faulting address belongs to
// without taking a lock or allocating, so the live mappings are kept in a
// fixed table of atomic slots. Like the registry of files to remove on
// signals, this table and the previous SIGBUS action are process-wide: a
// signal reaches the process, not one run, so nothing smaller could hold
// them. A slot is free
// while its base is 0. Registration claims a free slot (compare-exchange),
// sets the length, then clears the lost mark; the handler reads a slot only
// through its base and length, so a slot being filled is at worst skipped.

namespace {

enum { MAPPING_SLOTS = 64 };

struct MappingSlot {
    std::atomic<uintptr_t> base{0};
    std::atomic<uint64_t> length{0};
    std::atomic<uint64_t> lost{0}; // 0: no page lost; else the offset of the first lost page, plus 1
};

MappingSlot g_mappings[MAPPING_SLOTS];
struct sigaction g_previous_bus_action;
uintptr_t g_page_size;
std::once_flag g_bus_handler_once;

// Runs in the faulting thread with the fault address; only async-signal-safe
// calls (sigaction, mmap) are made. A fault inside a registered mapping gets
// a private zero page mapped over the page it hit, and returning retries the
// access on it. Any other SIGBUS is passed on: to the previous handler if
// there was one, otherwise the default action is put back and the signal
// comes again (a fault by returning to it, a sent signal by raising it, held
// back until the handler returns), which then ends the process as usual.
void OnBusError(int signal_number, siginfo_t *info, void *context)
{
    const uintptr_t address = (uintptr_t)info->si_addr;
    if (info->si_code > 0) { // raised by the kernel for a fault, not sent
        for (MappingSlot &slot : g_mappings) {
            const uintptr_t base = slot.base.load(std::memory_order_acquire);
            if (base == 0 || address < base || address - base >= slot.length.load(std::memory_order_acquire))
                continue;
            const uintptr_t page = address & ~(g_page_size - 1);
            void *zero = mmap((void *)page, g_page_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
            if (zero == MAP_FAILED)
                break;
            uint64_t none = 0;
            slot.lost.compare_exchange_strong(none, (uint64_t)(page - base) + 1);
            return;
        }
    }
    if ((g_previous_bus_action.sa_flags & SA_SIGINFO) != 0 && g_previous_bus_action.sa_sigaction != nullptr) {
        g_previous_bus_action.sa_sigaction(signal_number, info, context);
        return;
    }
    if (g_previous_bus_action.sa_handler != SIG_DFL && g_previous_bus_action.sa_handler != SIG_IGN) {
        g_previous_bus_action.sa_handler(signal_number);
        return;
    }
    struct sigaction fallback;
    memset(&fallback, 0, sizeof fallback);
    fallback.sa_handler = SIG_DFL;
    sigaction(SIGBUS, &fallback, nullptr);
    if (info->si_code <= 0) // a sent signal does not come back by itself: send it again
        raise(signal_number);
}

void InstallBusHandler()
{
    g_page_size = (uintptr_t)sysconf(_SC_PAGESIZE);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = OnBusError;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &g_previous_bus_action);
}

MappingSlot *SlotOf(const uint8_t *base)
{
    for (MappingSlot &slot : g_mappings)
        if (slot.base.load(std::memory_order_acquire) == (uintptr_t)base)
            return &slot;
    return nullptr;
}

// Puts a new mapping of length bytes into the table, so that the handler
// guards it; a mapping the table has no room for is ended (ENOMEM).
uint8_t *GuardMapping(void *map, uint64_t length)
{
    for (MappingSlot &slot : g_mappings) {
        uintptr_t free_base = 0;
        if (!slot.base.compare_exchange_strong(free_base, (uintptr_t)map, std::memory_order_acq_rel))
            continue;
        slot.lost.store(0, std::memory_order_release);
        slot.length.store(length, std::memory_order_release);
        return (uint8_t *)map;
    }
    munmap(map, (size_t)length);
    errno = ENOMEM;
    return nullptr;
}

} // namespace

uint8_t *Platform_MapShared(int fd, uint64_t length)
{
    std::call_once(g_bus_handler_once, InstallBusHandler);
    void *map = mmap(nullptr, (size_t)length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED)
        return nullptr;
    return GuardMapping(map, length);
}

void Platform_MakePresentForWriting(uint8_t *address, uint64_t length)
{
    const uintptr_t first = (uintptr_t)address & ~(g_page_size - 1);
    (void)madvise((void *)first, (size_t)((uintptr_t)address + length - first), MADV_POPULATE_WRITE);
}

void Platform_AdviseRandomMapped(uint8_t *map, uint64_t length)
{
    // Read-ahead around a missing page (megabytes on some devices) would, in
    // a file larger than memory, fill the page cache with pages nobody asked
    // for and push out the ones in use. Advice that is not taken costs nothing.
    (void)madvise(map, (size_t)length, MADV_RANDOM);
}

uint8_t *Platform_MapForReading(int fd, uint64_t length)
{
    std::call_once(g_bus_handler_once, InstallBusHandler);
    // The pages that are in the page cache are mapped at once, in one call,
    // instead of by a fault for every few of them as they are first read.
    void *map = mmap(nullptr, (size_t)length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (map == MAP_FAILED)
        return nullptr;
    return GuardMapping(map, length);
}

void Platform_PrefetchMapped(const void *address, uint64_t length)
{
    // The kernel reads no more than its read-ahead size (a few MiB) per
    // call, and drops the rest of a longer range: one call per 4 MiB.
    enum : uint64_t { CHUNK = 4 << 20 };
    const uintptr_t end = (uintptr_t)address + length;
    for (uintptr_t first = (uintptr_t)address & ~(g_page_size - 1); first < end; first += CHUNK)
        (void)madvise((void *)first, (size_t)(end - first < CHUNK ? end - first : CHUNK), MADV_WILLNEED);
}

// The whole pages inside [offset, offset + length) of a file: [*first, *first + *bytes); false when there are none.
static bool WholePagesOf(uint64_t offset, uint64_t length, uint64_t *first, uint64_t *bytes)
{
    const uint64_t page = g_page_size;
    const uint64_t begin = (offset + page - 1) & ~(page - 1);
    const uint64_t end = (offset + length) & ~(page - 1);
    if (end <= begin)
        return false;
    *first = begin;
    *bytes = end - begin;
    return true;
}

// Private copies move in pieces of this size: large enough for the disk to
// stream, small enough that a piece written back gives its memory up soon.
static constexpr uint64_t COPY_PIECE = 64 << 20;

int Platform_TakePrivateCopy(int fd, uint8_t *map, uint64_t offset, uint64_t length, uint64_t *failed_at)
{
    uint64_t first, bytes;
    if (!WholePagesOf(offset, length, &first, &bytes))
        return 0;
    void *copy = mmap(nullptr, (size_t)bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (copy == MAP_FAILED)
        return ENOMEM;
    for (uint64_t done = 0; done < bytes;) {
        const uint64_t piece = bytes - done < COPY_PIECE ? bytes - done : COPY_PIECE;
        const ssize_t got = pread(fd, (uint8_t *)copy + done, (size_t)piece, (off_t)(first + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            const int error = got < 0 ? errno : EIO; // a file shorter than its trees
            *failed_at = first + done;
            (void)munmap(copy, (size_t)bytes);
            return error;
        }
        done += (uint64_t)got;
    }
    // The fresh pages replace the shared ones in one step: nothing reads
    // the range in between.
    if (mremap(copy, (size_t)bytes, (size_t)bytes, MREMAP_MAYMOVE | MREMAP_FIXED, map + first) == MAP_FAILED) {
        (void)munmap(copy, (size_t)bytes);
        return ENOMEM;
    }
    (void)posix_fadvise(fd, (off_t)first, (off_t)bytes, POSIX_FADV_DONTNEED);
    return 0;
}

// Waits for the write of file bytes [at, at + bytes) to the disk, then lets
// their cached pages go. 0 or the errno value of a failed write.
static int WaitForWrittenPiece(int fd, uint64_t at, uint64_t bytes)
{
    if (sync_file_range(fd, (off_t)at, (off_t)bytes,
                        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0)
        return errno;
    (void)posix_fadvise(fd, (off_t)at, (off_t)bytes, POSIX_FADV_DONTNEED);
    return 0;
}

int Platform_ReturnPrivateCopy(int fd, uint8_t *map, uint64_t offset, uint64_t length, uint64_t *failed_at)
{
    uint64_t first, bytes;
    if (!WholePagesOf(offset, length, &first, &bytes))
        return 0;
    // One piece on its way to the disk while the next is written into the
    // file's pages: the dirty pages stay within two pieces, which the
    // kernel's write-back limits, made for the whole machine, would not
    // bound inside a memory cgroup.
    uint64_t writing = 0, writing_bytes = 0;
    for (uint64_t at = first; at < first + bytes;) {
        const uint64_t piece = first + bytes - at < COPY_PIECE ? first + bytes - at : COPY_PIECE;
        errno = 0;
        if (!Platform_WriteAt(fd, map + at, piece, at)) {
            *failed_at = at;
            return errno != 0 ? errno : EIO;
        }
        (void)sync_file_range(fd, (off_t)at, (off_t)piece, SYNC_FILE_RANGE_WRITE);
        // Mapping the file over the piece frees its private pages.
        if (mmap(map + at, (size_t)piece, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, (off_t)at) == MAP_FAILED) {
            *failed_at = at;
            return errno;
        }
        (void)madvise(map + at, (size_t)piece, MADV_RANDOM);
        if (writing_bytes != 0) {
            const int error = WaitForWrittenPiece(fd, writing, writing_bytes);
            if (error != 0) {
                *failed_at = writing;
                return error;
            }
        }
        writing = at;
        writing_bytes = piece;
        at += piece;
    }
    const int error = WaitForWrittenPiece(fd, writing, writing_bytes);
    if (error != 0)
        *failed_at = writing;
    return error;
}

uint64_t Platform_ThreadMajorFaults()
{
    struct rusage usage;
    if (getrusage(RUSAGE_THREAD, &usage) != 0)
        return 0;
    return (uint64_t)usage.ru_majflt;
}

bool Platform_MappingLostPage(const uint8_t *base, uint64_t *offset, uint64_t *bytes)
{
    MappingSlot *slot = SlotOf(base);
    const uint64_t lost = slot != nullptr ? slot->lost.load(std::memory_order_acquire) : 0;
    if (lost == 0)
        return false;
    *offset = lost - 1;
    *bytes = g_page_size;
    return true;
}

int Platform_LostPageError(int fd, uint64_t offset, uint64_t bytes)
{
    if (fallocate(fd, FALLOC_FL_KEEP_SIZE, (off_t)offset, (off_t)bytes) != 0 && (errno == ENOSPC || errno == EDQUOT))
        return errno;
    return EIO;
}

void Platform_Unmap(uint8_t *base, uint64_t length)
{
    MappingSlot *slot = SlotOf(base);
    if (slot != nullptr) {
        slot->length.store(0, std::memory_order_release);
        slot->base.store(0, std::memory_order_release);
    }
    munmap(base, (size_t)length);
}
