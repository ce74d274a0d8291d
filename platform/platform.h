// platform.h - the operating-system calls of Tessivane, in one place.
//
// Everything else, the library and the index under it as well as the two
// command lines (Tessivane and tess), is portable C++ over byte buffers; what
// needs POSIX (priority, affinity, clocks, 64-bit file sizes, positioned and
// locked file I/O, atomic replacement of an output file, file mappings, huge
// pages, signals) is reached through these functions, and this layer uses
// nothing else of ours. Unless its comment says otherwise, each returns
// false (or -1, or nullptr) on failure and leaves errno set.
#pragma once

#include <cstdint>
#include <cstdio>

// Process. The raise asks for the highest priority an unprivileged process
// can get (nothing beyond the normal time-sharing class is ever requested);
// failures are ignored. Platform_PriorityIsHigh tells whether it took effect.
void Platform_RaisePriority();
bool Platform_PriorityIsHigh();
// Confines the process to count processors of its allowed set (all of them
// when it has fewer, or when count is 0, one thread per processor): first
// the one it is running on, which the scheduler has just chosen among the
// idle ones, so that runs started side by side stay apart (the first of the
// set where the current one cannot be read), then the next ones of the set
// in order, wrapping around. Failures are ignored.
void Platform_ConfineToProcessors(uint32_t count);
// The number of processors the process may run on (1 where it cannot be read).
uint32_t Platform_AllowedProcessorCount();
// Memory. Asks for [start, start + bytes) to be backed by huge pages where
// the system gives them on request (transparent huge pages), for the whole
// 2 MiB pages inside the range. Random accesses into blocks of gigabytes
// (the hash pot, the B-tree pool, the temporary trees) then walk page
// tables far less often, and a first touch faults once per 2 MiB instead
// of once per 4 KiB. Untouched pages still cost nothing. Failures are
// ignored: the memory then stays in small pages.
void Platform_AdviseHugePages(void *start, uint64_t bytes);
// A write to a closed pipe reports EPIPE instead of killing the process.
void Platform_IgnoreBrokenPipe();
// Gives each closed standard descriptor (0, 1, 2) a read-only descriptor of
// the root directory. Reads and writes fail on it as on a closed one, but no
// file opened later takes its number (console lines would land in it), and
// a path through it (/dev/stdout) names a directory, which takes no output.
// Returns the descriptors that were closed, as bits (1 << fd).
unsigned Platform_OccupyClosedStandardDescriptors();

// Clocks. Calendar seconds (for the printed speeds) and a monotonic
// millisecond tick, 32-bit and wrapping, for the benchmark.
int64_t Platform_CalendarSeconds();
int32_t Platform_Milliseconds();
// Sleeps until Platform_Milliseconds() - start >= ms (wrap-safe).
void Platform_SleepUntil(int32_t start, int32_t ms);

// Files.
// Size of an open stream by a 64-bit seek to its end; the stream is left at
// its start. Fails for a directory and for a stream that cannot seek.
bool Platform_FileSize(FILE *file, uint64_t *size);
// Reads exactly n bytes (a short count is a failure).
bool Platform_ReadExact(FILE *file, void *buffer, uint64_t n);
// The descriptor an open stream reads and writes through.
int Platform_DescriptorOf(FILE *file);
// Writes all n bytes to a descriptor, continuing partial writes.
bool Platform_WriteAll(int fd, const void *buffer, uint64_t n);
// Puts an output file in place so that it is never seen half-written. A
// regular file, or a name not yet taken, receives the bytes in a temporary
// file beside it (".Tessivane-XXXXXX", removed again if the process is
// ended by a signal meanwhile, see Platform_RemoveOnSignal), which is
// flushed and renamed over it only once write has put every byte out; a
// replaced file's permissions are kept. A symbolic link counts for what it
// leads to, and only when that exists: it keeps naming the file it named,
// and one that leads nowhere is refused, its target not created. A device
// or a pipe is written in place, never created. write(fd, context) writes
// the bytes to fd and returns false on failure. Returns false with errno
// set and path left as it was when anything failed.
typedef bool (*Platform_Writer)(int fd, void *context);
bool Platform_WriteOutputFile(const char *path, Platform_Writer write, void *context);
// The same in two steps, for a run that puts several files in place and
// wants none of them to take its name unless all were written: the stage
// writes the bytes into the temporary file (a device or a pipe is written
// at once, and nothing then waits), the commit renames it over its name,
// and a discard removes it (also when the process ends by a signal
// meanwhile). A failed stage leaves nothing to discard.
struct PlatformStagedOutput {
    char path[4096];        // the file the temporary one goes over, links resolved
    char temp_name[4128];   // "" when nothing waits
    int handle;             // its registration for removal on a signal
};
bool Platform_StageOutputFile(const char *path, Platform_Writer write, void *context, PlatformStagedOutput *staged);
bool Platform_CommitOutputFile(PlatformStagedOutput *staged);
void Platform_DiscardOutputFile(PlatformStagedOutput *staged);
// Appends n bytes to the file at path, created if it does not exist.
bool Platform_AppendFile(const char *path, const void *bytes, uint64_t n);
// Whether the file at path could be appended to (created, where it does not
// exist) by this process, without touching it: false (errno set) for a
// folder, a file it may not write, or a folder that does not take new files.
bool Platform_MayAppendTo(const char *path);

// Swap file: created (or opened) without truncation, locked exclusively
// until it is closed, and only then cut to length 0.
// A symbolic link is never followed, and anything but a regular file is
// refused untouched (SWAP_NOT_REGULAR).
enum SwapOpenResult { SWAP_OPENED, SWAP_CANNOT_CREATE, SWAP_LOCKED, SWAP_NOT_REGULAR };
SwapOpenResult Platform_OpenLockedSwap(const char *path, int *fd);
// Closes the swap file, which releases its lock; the file stays on disk.
void Platform_CloseSwap(int fd);
// Gives the file the given length, its new bytes reading as zero; reserves the space where the file system can.
bool Platform_Reserve(int fd, uint64_t length);
// Makes the file at least length bytes long, never shorter, its new bytes
// reading as zero and reserved where the file system can.
bool Platform_GrowTo(int fd, uint64_t length);
// Positioned reads and writes of exactly n bytes. A read past the end of
// the file yields zero bytes there.
bool Platform_ReadAt(int fd, void *buffer, uint64_t n, uint64_t offset);
bool Platform_WriteAt(int fd, const void *buffer, uint64_t n, uint64_t offset);

// ---- Files by name and by descriptor, terminals, the memory left to use ----
// What a path names, following symbolic links.
enum PlatformFileKind { PLATFORM_ABSENT, PLATFORM_REGULAR, PLATFORM_DIRECTORY, PLATFORM_OTHER };
PlatformFileKind Platform_FileKind(const char *path);
// True when the name is taken by anything, a dangling symbolic link included.
bool Platform_NameTaken(const char *path);
// Whether path names the regular file or the pipe open at fd (a device,
// which many may share, never counts).
bool Platform_NamesFileOf(const char *path, int fd);
// True when the name itself is a symbolic link, whatever it leads to.
bool Platform_IsSymbolicLink(const char *path);
// The device and inode of the file a path names: whether a path still
// names the file that was read.
struct PlatformFileId {
    uint64_t device, inode;
};
bool Platform_FileIdOf(const char *path, PlatformFileId *id);
bool Platform_Remove(const char *path);
// Opens path for reading (a directory is refused with EISDIR); -1 on failure.
int Platform_OpenForReading(const char *path);
bool Platform_Close(int fd);
// The size of the regular file open at fd; false for anything else.
bool Platform_RegularFileSize(int fd, uint64_t *size);
// The owner, permissions and times of the file open at fd, which an output
// made from it takes over, as zstd, xz and gzip give theirs (a private
// input keeps a private output).
struct PlatformFileStamp {
    uint32_t permissions;
    uint32_t owner, group;
    int64_t access_seconds, access_nanoseconds, modify_seconds, modify_nanoseconds;
};
bool Platform_FileStampOf(int fd, PlatformFileStamp *stamp);
// Give the regular file open at fd the owner and permissions, or the
// times, of a stamp; a device or a pipe is left as it is (true). The owner
// is given where the process may (as root; its own group otherwise), and
// a group that cannot be given gets no permissions, so that no one reads
// what the stamp's group alone could. The times go last, once every byte
// is written, since a write moves them.
bool Platform_StampPermissions(int fd, const PlatformFileStamp &stamp);
bool Platform_StampTimes(int fd, const PlatformFileStamp &stamp);
// Reads fd to its end into a block from malloc (free it with free); a
// regular file is read into a block of its size, anything else into one
// that grows.
bool Platform_ReadToEnd(int fd, uint8_t **data, uint64_t *size);
// The same for at most `most` bytes: false with errno EFBIG as soon as more
// arrive (a regular file larger than that is refused before any read).
bool Platform_ReadToEndWithin(int fd, uint64_t most, uint8_t **data, uint64_t *size);
// Creates a new empty file, readable and writable by its owner only, named
// dir/stem-XXXXXX (the name goes to name, of name_size bytes), and returns
// its descriptor, or -1.
int Platform_CreateTempIn(const char *dir, const char *stem, char *name, uint64_t name_size);
// $TMPDIR, or /tmp when it is unset or empty.
const char *Platform_TemporaryDirectory();
// Bytes a file system holding dir can still give an unprivileged user.
bool Platform_FreeDiskSpace(const char *dir, uint64_t *bytes);

bool Platform_IsTerminal(int fd);
// Whether path names a terminal (/dev/tty, /dev/pts/N, or a link to one):
// a character device that answers as a terminal once opened, without
// becoming the process's controlling terminal. No other file is opened.
bool Platform_NamesTerminal(const char *path);
// The width of the terminal at fd in columns, or 0 when it does not say.
int Platform_TerminalColumns(int fd);
// The memory the system can give a new process without swapping (MemAvailable),
// or less where the process's memory control group has a limit: the limit
// less the group's anonymous memory (its page cache can be reclaimed).
bool Platform_AvailableMemory(uint64_t *bytes);

// A write beyond the file-size limit fails with EFBIG instead of killing the process.
void Platform_IgnoreFileSizeSignal();

// ---- Removal of temporary files when the process is ended ----
// Once Platform_TrapTermination has run, SIGINT, SIGTERM and SIGHUP (unless
// they were ignored when the program started) blank the terminal line
// registered below, remove every file registered below and then end the
// process with the signal's own status, as though it had not been caught.
// A file is registered from just after its creation until it is renamed or
// removed. The registry is the one piece of process-wide state of the
// layer: a signal handler can reach nothing else.
enum { PLATFORM_SIGNAL_SLOTS = 8 };
void Platform_TrapTermination();
// Registers path (copied); returns a handle for Platform_ForgetOnSignal, or
// -1 when all PLATFORM_SIGNAL_SLOTS slots are taken or the path is too long.
int Platform_RemoveOnSignal(const char *path);
void Platform_ForgetOnSignal(int handle);
// Removes path, registered under handle, and forgets it in one step: a
// signal meanwhile is held back until both are done, so that the handler
// never removes the name after it was freed (another process may have
// taken it for a temporary file of its own). False (errno set) when the
// removal failed; the registration is forgotten all the same.
bool Platform_RemoveRegistered(const char *path, int handle);
// The line being shown on the terminal at fd, of columns characters from
// its start, which the handler blanks ("\r", spaces, "\r") before the
// process ends, so that no progress line stays behind; 0 columns: none.
void Platform_BlankLineOnSignal(int fd, uint32_t columns);

// Large buffers. Address space for up to `most` bytes, mapped private and
// anonymous without reserving swap, so that only the pages a run touches
// take memory; backed by transparent huge pages where the system allows
// them (one fault maps 2 MiB instead of 4 KiB), by normal pages otherwise,
// silently. Where `most` is refused (an address-space limit, strict
// overcommit), the largest size of at least `least` bytes that is granted.
// Returns nullptr (errno set) when not even `least` bytes are granted, and
// the size granted in *granted otherwise (a multiple of the huge-page size,
// at least the size asked for, rounded up).
uint8_t *Platform_ReserveLarge(uint64_t most, uint64_t least, uint64_t *granted);
void Platform_ReleaseLarge(uint8_t *buffer, uint64_t granted);

// Shared mappings of a file. A page of such a mapping can fail after the
// mapping was made: the disk is full where the file had no blocks reserved,
// the disk fails, or someone else cuts the file short. The kernel then
// raises SIGBUS in the thread that touched the page. For a mapping made here
// that signal does not end the process: the page is replaced by zero bytes,
// the access goes on, and the mapping remembers the first page it lost.
// The caller must ask Platform_MappingLostPage before it trusts anything
// read through the mapping (and before its run reports success). A SIGBUS
// anywhere else goes to the action that was installed before.
//
// Maps bytes [0, length) of fd, shared, for reading and writing, and returns
// the address; nullptr (errno set) when the system or the file system
// refuses, and then the file can still be used with positioned I/O. The
// kernel reads ahead around a missing page, as for any mapping: the pages
// of a file written front to back (holes or reserved blocks, which read as
// zeros without a disk read) are then made many at a time, in large pages
// of the page cache, instead of one fault each.
uint8_t *Platform_MapShared(int fd, uint64_t length);
// Makes the pages of [address, address + length), inside a shared file
// mapping, present and writable, as a write to each would, without
// changing a byte: the page-cache pages are made here, in one call, rather
// than by a fault at the first write to each. Waits until they are.
// Failures are ignored (a page that cannot be had faults when written).
void Platform_MakePresentForWriting(uint8_t *address, uint64_t length);
// From here on the pages of the shared mapping [map, map + length) are used
// in no particular order: a missing page is read alone, without read-ahead
// around it. Failures are ignored.
void Platform_AdviseRandomMapped(uint8_t *map, uint64_t length);
// Maps bytes [0, length) of the file open at fd, private and read-only, to
// be read from start to end, under the same guard: a page the file loses
// while it is mapped (someone cuts it short) reads as zeros, and
// Platform_MappingLostPage tells. nullptr (errno set) where the file cannot
// be mapped; it can then still be read.
uint8_t *Platform_MapForReading(int fd, uint64_t length);
// Starts reading the pages of [address, address + length), inside a shared
// file mapping, into memory in the background where they are missing, and
// returns at once.
void Platform_PrefetchMapped(const void *address, uint64_t length);
// Gives the whole pages inside bytes [offset, offset + length) of the file
// fd, mapped shared at map, memory of their own for a while: their bytes
// are read from the file in large reads in file order into fresh memory,
// which then takes their place in the mapping, and the file's cached copy
// of them is let go. Until Platform_ReturnPrivateCopy writes to them stay
// in that memory, out of the kernel's write-back of the file. Returns 0,
// or an errno value with the mapping as it was: the read's failure (the
// offset it failed at in *failed_at), or ENOMEM when memory or a mapping
// could not be had.
int Platform_TakePrivateCopy(int fd, uint8_t *map, uint64_t offset, uint64_t length, uint64_t *failed_at);
// Writes the pages that Platform_TakePrivateCopy (called with the same
// offset and length) gave memory of their own back to the file in large
// writes in file order, puts the file's pages back in their place in the
// mapping, and waits for them to reach the disk, a few pieces at a time,
// letting each piece's cached pages go once written.
// Returns 0, or an errno value with the offset of the piece it failed at
// in *failed_at; the pages from there on may then be neither in the file
// nor mapped, and must not be touched again.
int Platform_ReturnPrivateCopy(int fd, uint8_t *map, uint64_t offset, uint64_t length, uint64_t *failed_at);
// Major page faults taken by the calling thread so far: pages it touched
// that were not in memory (read from the disk, or made for a file's hole).
uint64_t Platform_ThreadMajorFaults();
// True when the mapping at base has lost a page since it was made; the
// page's file offset goes to *offset and its size to *bytes.
bool Platform_MappingLostPage(const uint8_t *base, uint64_t *offset, uint64_t *bytes);
// Why the page of fd at [offset, offset + bytes) was lost, as an errno
// value: the file system is asked once more for the page's blocks (the
// file's length stays), and a full disk or quota answers ENOSPC or EDQUOT.
// Anything else (a failing disk, a file cut short, a file system that
// cannot say) is EIO, all the kernel tells a faulting access.
int Platform_LostPageError(int fd, uint64_t offset, uint64_t bytes);
// Ends the mapping at base (of the length it was made with).
void Platform_Unmap(uint8_t *base, uint64_t length);
