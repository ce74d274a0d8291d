// processors.h - test support: the processors a run of the program settles on, read while it waits on a pipe.
#pragma once

#include "driver.h"
#include "processor_sets.h"
#include "run_program.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Runs the program on a named pipe called pipe_name (the arguments `more`
// after it), on the allowed processors, with TESSIVANE_THREADS set to
// threads (nullptr: unset). It settles its processors before it opens its
// input, and waits in the open until the pipe gets a writer. Returns its
// allowed list once settled(list) holds (or after 30 seconds), then lets it
// go on: the pipe ends empty, which ends the run with a failure.
inline std::string AllowedListOfAWaitingRun(const std::string &pipe_name, const std::vector<std::string> &more,
                                            const std::vector<int> &allowed, const char *threads,
                                            const std::function<bool(const std::string &)> &settled)
{
    const std::string dir = MakeScratchDir();
    const std::string fifo = dir + "/" + pipe_name;
    if (mkfifo(fifo.c_str(), 0600) != 0)
        return "";
    const cpu_set_t set = SetOf(allowed);
    std::vector<std::string> args = {TESSIVANE_BIN, pipe_name};
    args.insert(args.end(), more.begin(), more.end());
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        if (threads)
            setenv("TESSIVANE_THREADS", threads, 1);
        else
            unsetenv("TESSIVANE_THREADS");
        if (chdir(dir.c_str()) != 0 || sched_setaffinity(0, sizeof set, &set) != 0)
            _exit(126);
        execv(TESSIVANE_BIN, argv.data());
        _exit(127);
    }
    std::string list;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!settled(list = AllowedListOf(pid)) && std::chrono::steady_clock::now() < deadline &&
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
    // The pipe ends empty: a decompression reads it and finds it too short
    // (15), a compression cannot read a pipe (13).
    const int code = IsCompressedName(pipe_name.c_str()) ? 15 : 13;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == code) << "status " << status;
    return list;
}
