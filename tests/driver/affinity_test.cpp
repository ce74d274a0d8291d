// affinity_test.cpp - the processor a run pins itself to: one of its allowed set, the one it was running on.
#include "platform.h"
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

std::vector<int> AllowedProcessors()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
        if (CPU_ISSET(cpu, &allowed))
            cpus.push_back(cpu);
    return cpus;
}

cpu_set_t SetOf(const std::vector<int> &cpus)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus)
        CPU_SET(cpu, &set);
    return set;
}

// The "Cpus_allowed_list" of a process: "3", "0-7", "2,5".
std::string AllowedListOf(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::string key = "Cpus_allowed_list:";
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0)
            return line.substr(line.find_first_not_of(" \t", key.size()));
    return "";
}

bool IsOneProcessor(const std::string &list)
{
    return !list.empty() && list.find_first_of("-,") == std::string::npos;
}

// Runs the program on a named pipe called p.Tessivane with the given
// allowed processors and returns the processor it pinned itself to (-1 if
// it never did). It pins itself before it opens its input, and waits in
// the open until the pipe gets a writer; then the pipe, which has no size,
// ends it with "Can't read" and exit code 13.
int ProcessorChosenBy(const std::vector<int> &allowed)
{
    const std::string dir = MakeScratchDir();
    const std::string fifo = dir + "/p.Tessivane";
    if (mkfifo(fifo.c_str(), 0600) != 0)
        return -1;
    const cpu_set_t set = SetOf(allowed);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        if (chdir(dir.c_str()) != 0 || sched_setaffinity(0, sizeof set, &set) != 0)
            _exit(126);
        execl(TESSIVANE_BIN, TESSIVANE_BIN, "p.Tessivane", (char *)nullptr);
        _exit(127);
    }
    std::string list;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!IsOneProcessor(list = AllowedListOf(pid)) && std::chrono::steady_clock::now() < deadline &&
           waitpid(pid, &status, WNOHANG) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Let it go on: its open returns once the pipe has a writer.
    for (;;) {
        int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
            close(fd);
            break;
        }
        if (errno != ENXIO || waitpid(pid, &status, WNOHANG) != 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 13) << "status " << status;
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
            Platform_PinToCurrentProcessor();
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
