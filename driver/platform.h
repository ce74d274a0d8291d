// platform.h - the operating-system calls of Tessivane, in one place.
//
// Everything else in the program is portable C++ over byte buffers; what
// needs POSIX (priority, affinity, clocks, 64-bit file sizes, positioned and
// locked file I/O, atomic replacement of an output file) is reached through
// these functions. Each returns false (or -1) on failure and leaves errno set.
#pragma once

#include <cstdint>
#include <cstdio>

// Process. The raise asks for the highest priority an unprivileged process
// can get (nothing beyond the normal time-sharing class is ever requested);
// failures are ignored. Platform_PriorityIsHigh tells whether it took effect.
void Platform_RaisePriority();
bool Platform_PriorityIsHigh();
// Pins the process to one processor of its allowed set: the one it is
// running on, which the scheduler has just chosen among the idle ones, so
// that runs started side by side stay apart (the first of the set where the
// current one cannot be read). Failures are ignored.
void Platform_PinToCurrentProcessor();
// A write to a closed pipe reports EPIPE instead of killing the process.
void Platform_IgnoreBrokenPipe();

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
// Writes all n bytes to a descriptor, continuing partial writes.
bool Platform_WriteAll(int fd, const void *buffer, uint64_t n);
// True when path names an existing regular file, or nothing at all.
bool Platform_IsRegularOrAbsent(const char *path);
// Creates a new, empty temporary file in the directory of path and returns
// its descriptor; its name goes to temp_name (of temp_size bytes). It gets
// the permissions of the file at path, if there is one.
int Platform_CreateTempBeside(const char *path, char *temp_name, uint64_t temp_size);
// The file a symbolic link names (into resolved, PATH_MAX bytes), so that
// replacing it keeps the link; any other path as it is.
const char *Platform_ResolveLink(const char *path, char *resolved);
// Flushes and closes fd, then renames temp_name over path.
bool Platform_CommitTemp(int fd, const char *temp_name, const char *path);
// Closes fd (if not -1) and removes temp_name; used after a failed write.
void Platform_DiscardTemp(int fd, const char *temp_name);
int Platform_OpenForWriting(const char *path); // create or truncate
bool Platform_Close(int fd);

// Swap file: created (or opened) without truncation, locked exclusively for
// the life of the process, and only then cut to length 0.
enum SwapOpenResult { SWAP_OPENED, SWAP_CANNOT_CREATE, SWAP_LOCKED };
SwapOpenResult Platform_OpenLockedSwap(const char *path, int *fd);
// Gives the file the given length, its new bytes reading as zero; reserves the space where the file system can.
bool Platform_Reserve(int fd, uint64_t length);
// Positioned reads and writes of exactly n bytes. A read past the end of
// the file yields zero bytes there.
bool Platform_ReadAt(int fd, void *buffer, uint64_t n, uint64_t offset);
bool Platform_WriteAt(int fd, const void *buffer, uint64_t n, uint64_t offset);
