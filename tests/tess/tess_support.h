// tess_support.h - test support for tess run as a user runs it: scratch folders, runs on pipes and on a terminal.
#pragma once

#include "../driver/compress_support.h"
#include "run_program.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <poll.h>
#include <pty.h>
#include <csignal>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// A scratch folder to run tess in.
struct TessScratch {
    std::string dir = MakeScratchDir();

    std::string Put(const std::string &name, const std::string &bytes)
    {
        WriteFileBytes(dir + "/" + name, bytes);
        return name;
    }
    std::string Get(const std::string &name) const { return ReadFileBytes(dir + "/" + name); }
    bool Has(const std::string &name) const { return FileExists(dir + "/" + name); }
    // tess with the arguments, in the folder; env holds NAME=VALUE settings.
    RunResult Run(std::vector<std::string> args, RunOptions options = {}, std::vector<std::string> env = {}) const
    {
        args.insert(args.begin(), TESS_BIN);
        if (!env.empty()) {
            env.insert(env.begin(), "/usr/bin/env");
            args.insert(args.begin(), env.begin(), env.end());
        }
        options.cwd = dir;
        return RunProgram(args, options);
    }
    // Tessivane's own stream for the file name, with the given tuning (made
    // in a folder of its own, where its ratio graph stays).
    std::string TessivaneStream(const std::string &name, const std::vector<std::string> &tuning) const
    {
        std::string elsewhere = MakeScratchDir();
        WriteFileBytes(elsewhere + "/in", Get(name));
        std::vector<std::string> args = {"in", "in.Tessivane"};
        args.insert(args.end(), tuning.begin(), tuning.end());
        RunResult r = Tessivane(args, elsewhere);
        EXPECT_EQ(r.exit_code, 0) << r.out.substr(r.out.size() > 2000 ? r.out.size() - 2000 : 0);
        return ReadFileBytes(elsewhere + "/in.Tessivane");
    }
        // scripts/tess-parallel with the arguments, running this tess.
    static RunResult RunParallel(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"/usr/bin/env", std::string("TESS=") + TESS_BIN, TESS_PARALLEL});
        return RunProgram(args);
    }
    // The names in the folder, sorted.
    std::vector<std::string> Names() const { return NamesIn(dir); }

    static std::vector<std::string> NamesIn(const std::string &path)
    {
        std::vector<std::string> names;
        if (DIR *d = opendir(path.c_str())) {
            while (dirent *e = readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                    names.push_back(e->d_name);
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

struct PtyResult {
    int exit_code = -1;
    std::string screen; // everything the program wrote to the terminal
};

// Runs argv (a path first) with standard input, output and error on a new
// pseudo-terminal of the given width, in cwd, and collects what it writes.
// With a signal sig, sends it once the screen holds signal_after.
inline PtyResult RunOnTerminal(const std::vector<std::string> &argv, const std::string &cwd, int columns,
                               int sig = 0, const std::string &signal_after = "")
{
    struct winsize size = {};
    size.ws_row = 24;
    size.ws_col = (unsigned short)columns;
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0)
        abort();
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0)
            _exit(126);
        // A signal the test sends is not ignored, even where the test's own parent ignores it.
        if (sig != 0)
            signal(sig, SIG_DFL);
        ExecProgram(argv);
    }
    PtyResult result;
    char buffer[4096];
    for (;;) {
        ssize_t got = read(master, buffer, sizeof buffer);
        if (got > 0) {
            result.screen.append(buffer, (size_t)got);
            if (sig != 0 && result.screen.find(signal_after) != std::string::npos) {
                kill(pid, sig);
                sig = 0;
            }
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        break; // EIO once the child has closed its side
    }
    close(master);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exit_code = ExitCodeOf(status);
    return result;
}

// The line a terminal shows last after screen was written to it: each
// carriage return goes back to the line's start, where the next characters
// overwrite the old ones.
inline std::string LastLineShown(const std::string &screen)
{
    std::string line;
    size_t column = 0;
    for (char c : screen) {
        if (c == '\n') {
            line.clear();
            column = 0;
        } else if (c == '\r') {
            column = 0;
        } else {
            if (column < line.size())
                line[column] = c;
            else
                line.push_back(c);
            column++;
        }
    }
    return line;
}
