// memory_test.cpp - large reservations of the platform layer under a cap on the address space: the size asked for, or the largest granted of at least the least.
#include "platform.h"
#include "run_program.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kHugePage = 2 * kMiB;

// The address space this process has mapped (VmSize), in bytes.
uint64_t MappedBytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmSize:", 0) == 0)
            return std::stoull(line.substr(7)) * 1024;
    return 0;
}

bool Fits(uint64_t bytes)
{
    void *map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (map == MAP_FAILED)
        return false;
    munmap(map, bytes);
    return true;
}

struct ReservationCase {
    const char *name;
    uint64_t most, least;
    uint64_t room;        // address space left beside what the process has mapped
    uint64_t granted_min; // 0: refused
    uint64_t granted_max;
};

// In a child, under a cap of `room` bytes beyond what it has mapped: the
// reservation's outcome against the case, 0 when it matches; what was
// granted goes to standard error.
int Reserve(const ReservationCase &c)
{
    const rlimit cap = {MappedBytes() + c.room, RLIM_INFINITY};
    if (setrlimit(RLIMIT_AS, &cap) != 0)
        return 2;
    uint64_t granted = 0;
    errno = 0;
    uint8_t *buffer = Platform_ReserveLarge(c.most, c.least, &granted);
    if (c.granted_min == 0)
        return buffer == nullptr && errno == ENOMEM ? 0 : 3;
    if (buffer == nullptr)
        return 4;
    fprintf(stderr, "granted %llu MiB\n", (unsigned long long)(granted / kMiB));
    if (granted < c.granted_min || granted > c.granted_max || granted % kHugePage != 0)
        return 5;
    // Zero bytes, writable from the first to the last.
    if (buffer[0] != 0 || buffer[granted - 1] != 0)
        return 6;
    buffer[0] = buffer[granted - 1] = 1;
    Platform_ReleaseLarge(buffer, granted);
    // Where the size asked for was refused, the largest granted: mapped as
    // the layer maps a size (a huge page more, to align it), the size
    // granted fits in the room, and one huge page more does not.
    if (c.most > c.granted_max && (!Fits(granted + kHugePage) || Fits(granted + 2 * kHugePage)))
        return 7;
    return 0;
}

class LargeReservation : public testing::TestWithParam<ReservationCase> {};

TEST_P(LargeReservation, GrantsWhatTheCapLeaves)
{
    if (UnderAddressSanitizer())
        GTEST_SKIP() << "the sanitizer needs more address space than the cap leaves";
    EXPECT_EXIT(_exit(Reserve(GetParam())), testing::ExitedWithCode(0), "")
        << "2: cap not set; 3: not refused with ENOMEM; 4: refused; 5: granted out of range or not in huge pages; "
        << "6: not zero; 7: not the largest granted";
}

// Each size tried is mapped with a huge page more, so the largest granted
// under a room of 256 MiB lies a little below it.
INSTANTIATE_TEST_SUITE_P(
    Cases, LargeReservation,
    testing::Values(
        // Fits: the size asked for, rounded up to whole huge pages.
        ReservationCase{"FitsRoundedUp", 3 * kMiB + 1, 3 * kMiB + 1, 256 * kMiB, 4 * kMiB, 4 * kMiB},
        // A window of a terabyte under a cap of 256 MiB: the largest size granted.
        ReservationCase{"LargestUnderTheCap", 1ull << 40, 8 * kMiB, 256 * kMiB, 200 * kMiB, 254 * kMiB},
        // Not even the least fits.
        ReservationCase{"LeastRefused", 1ull << 40, 512 * kMiB, 256 * kMiB, 0, 0}),
    [](const testing::TestParamInfo<ReservationCase> &i) { return std::string(i.param.name); });

} // namespace
