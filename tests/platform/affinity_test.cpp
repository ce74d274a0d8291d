// affinity_test.cpp - the processors the platform layer confines a process to: the one it runs on first, then the next ones of its allowed set.
#include "platform.h"
#include "processor_sets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// A process running on the second of two allowed processors keeps it,
// where pinning to the first of the set would move it. The scheduler may
// move a process between two calls, so of a few tries one must keep it.
TEST(Affinity, PinningKeepsTheProcessorTheProcessRunsOn)
{
    const std::vector<int> mine = AllowedProcessors();
    if (mine.size() < 2)
        GTEST_SKIP() << "needs two processors";
    const int first = mine[0], second = mine[1];
    pid_t pid = fork();
    if (pid == 0) {
        for (int attempt = 0; attempt < 5; attempt++) {
            const cpu_set_t only_second = SetOf({second}), both = SetOf({first, second});
            if (sched_setaffinity(0, sizeof only_second, &only_second) != 0 || sched_getcpu() != second ||
                sched_setaffinity(0, sizeof both, &both) != 0)
                _exit(2);
            Platform_ConfineToProcessors(1);
            cpu_set_t now;
            CPU_ZERO(&now);
            sched_getaffinity(0, sizeof now, &now);
            if (CPU_COUNT(&now) != 1)
                _exit(3);
            if (CPU_ISSET(second, &now))
                _exit(0);
        }
        _exit(1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: moved to another processor every time; 2, 3: affinity calls failed";
}

// What a confinement to count processors of allowed (ascending) keeps when
// the process runs on allowed[first]: that one and the ones after it in
// order, wrapping around; every one for 0 or for more than there are.
std::vector<int> KeptFrom(const std::vector<int> &allowed, size_t first, uint32_t count)
{
    const size_t n = count == 0 || count > allowed.size() ? allowed.size() : count;
    std::vector<int> kept;
    for (size_t i = 0; i < n; i++)
        kept.push_back(allowed[(first + i) % allowed.size()]);
    std::sort(kept.begin(), kept.end());
    return kept;
}

// In a child: confines itself to count processors of set while it runs on
// the set's last one, a few times, as the scheduler may move it between
// two calls. 0 once one try kept what KeptFrom the last one says; a
// failure's number and what it kept go to standard error.
int ConfineFromTheLastOf(const std::vector<int> &set, uint32_t count)
{
    const cpu_set_t last = SetOf({set.back()});
    const cpu_set_t whole = SetOf(set);
    for (int attempt = 0; attempt < 5; attempt++) {
        if (sched_setaffinity(0, sizeof last, &last) != 0 || sched_getcpu() != set.back() ||
            sched_setaffinity(0, sizeof whole, &whole) != 0)
            return 2;
        if (Platform_AllowedProcessorCount() != set.size())
            return 3;
        Platform_ConfineToProcessors(count);
        const std::vector<int> kept = AllowedProcessors();
        if (Platform_AllowedProcessorCount() != kept.size())
            return 4;
        bool from_some_processor = false;
        for (size_t first = 0; first < set.size(); first++)
            from_some_processor = from_some_processor || kept == KeptFrom(set, first, count);
        if (!from_some_processor) {
            for (int cpu : kept)
                fprintf(stderr, "%d ", cpu);
            return 5;
        }
        if (kept == KeptFrom(set, set.size() - 1, count))
            return 0;
    }
    return 1;
}

// Started on the last processor of the set, a confinement to two wraps
// around to the first; one to the whole set or more, or to 0, keeps it whole.
TEST(Affinity, ConfinementKeepsTheRunningProcessorAndTheNextOnesOfTheSetWrappingAround)
{
    const std::vector<int> mine = AllowedProcessors();
    if (mine.size() < 3)
        GTEST_SKIP() << "needs three processors";
    const std::vector<int> set = {mine[0], mine[1], mine.back()};
    for (const uint32_t count : {1u, 2u, 3u, 4u, 0u})
        EXPECT_EXIT(_exit(ConfineFromTheLastOf(set, count)), testing::ExitedWithCode(0), "")
            << "count " << count << " (1: moved to another processor every time; 2: affinity calls failed; "
            << "3, 4: the count of allowed processors is wrong; 5: kept the processors on standard error)";
}

} // namespace
