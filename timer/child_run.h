// child_run.h - what the timer learns about one run of its child: the record the platform fills and the report prints.
#pragma once

#include <cstdint>

// Times are counts of 100-nanosecond units, the unit the report is written in.
inline constexpr uint64_t kUnitsPerSecond = 10000000;

struct ChildRun {
    // False when the child could not be started; start_error is then the errno
    // of the failed fork or exec (2 for a program not found on PATH).
    bool started = false;
    int start_error = 0;

    // True when the wait returned the child's end. The exit code and the
    // kernel and user times come from that one wait, so they are known or
    // unknown together.
    bool collected = false;
    // A normal exit gives its status; a child killed by a signal gives 128 +
    // the signal number, the way shells report it.
    int exit_code = 0;
    uint64_t kernel_time = 0;
    uint64_t user_time = 0;

    // Wall-clock time from just before the start to just after the wait, on
    // a monotonic clock; known whenever the child was started.
    uint64_t global_time = 0;

    // True when both peaks were read while the child's memory still
    // existed. Without it the report shows no memory figures at all, rather
    // than one real figure beside a guessed one.
    bool memory_known = false;
    uint64_t peak_virtual_bytes = 0;
    uint64_t peak_resident_bytes = 0;
};
