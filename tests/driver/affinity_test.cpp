// affinity_test.cpp - the processor a run pins itself to: one of its allowed set, the one it was running on.
#include "platform.h"
#include "processors.h"
#include "run_program.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

bool IsOneProcessor(const std::string &list)
{
    return !list.empty() && list.find_first_of("-,") == std::string::npos;
}

// The processor a decompression of a named pipe pins itself to (-1 if it
// never did).
int ProcessorChosenBy(const std::vector<int> &allowed)
{
    const std::string list = AllowedListOfAWaitingRun("p.Tessivane", {}, allowed, nullptr, IsOneProcessor);
    return IsOneProcessor(list) ? std::stoi(list) : -1;
}

TEST(Affinity, TheProgramPinsItselfToOneProcessorOfItsAllowedSet)
{
    const std::vector<int> mine = AllowedProcessors();
    if (mine.size() < 2)
        GTEST_SKIP() << "needs two processors";
    // The first two, the last two (without the first processor of all), and every one.
    const std::vector<std::vector<int>> sets = {
        {mine[0], mine[1]}, {mine[mine.size() - 2], mine.back()}, mine};
    for (const std::vector<int> &set : sets) {
        const int chosen = ProcessorChosenBy(set);
        EXPECT_NE(std::find(set.begin(), set.end(), chosen), set.end())
            << "chose " << chosen << " of " << set.size() << " from " << set.front();
    }
}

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

} // namespace
