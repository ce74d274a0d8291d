// file_safety_test.cpp - a compression among hostile surroundings: links as outfile, a console that cannot be written, signals during the final write.
#include "compress_support.h"
#include "index.h"
#include "program_support.h"

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const std::string kConsoleFailure = "Tessivane: Can't write the console lines to standard output.\n";
const std::string kSwapHeader("MARROWKINDISH\x1a", 14);

std::string LinkTarget(const std::string &path)
{
    char target[PATH_MAX];
    ssize_t n = readlink(path.c_str(), target, sizeof target);
    return n < 0 ? "(not a link)" : std::string(target, (size_t)n);
}

// ---- symbolic links as outfile ----

struct LinkCase {
    const char *name;
    const char *target;
    int exit_code;
};

class OutfileLink : public testing::TestWithParam<LinkCase> {};

// A link is written through when its target exists and is never replaced;
// one that leads nowhere is refused without creating anything.
TEST_P(OutfileLink, IsWrittenThroughOrRefusedButNeverReplaced)
{
    const LinkCase &c = GetParam();
    Scratch scratch;
    scratch.Put("in.txt", WordText(3000, 7));
    ASSERT_EQ(mkdir((scratch.dir + "/other").c_str(), 0755), 0);
    ASSERT_EQ(symlink(c.target, (scratch.dir + "/out.Tessivane").c_str()), 0);
    RunResult r = CompressFile(scratch.dir, "in.txt", "out.Tessivane");
    EXPECT_EQ(r.exit_code, c.exit_code);
    if (c.exit_code != 0) {
        EXPECT_TRUE(EndsWith(r.out, "Tessivane: Can't write 'out.Tessivane' file.\n")) << r.out;
    }
    EXPECT_EQ(LinkTarget(scratch.dir + "/out.Tessivane"), c.target);
    EXPECT_EQ(OtherFiles(scratch.dir, {"in.txt", "out.Tessivane", "other", "Tessivane.ratio-graph.csv"}),
              std::vector<std::string>{});
    EXPECT_EQ(OtherFiles(scratch.dir + "/other", {}), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Targets, OutfileLink,
                         testing::Values(LinkCase{"Dangling", "/nonexistent/x.Tessivane", 13},
                                         LinkCase{"IntoAnExistingDirectory", "other/new.Tessivane", 13},
                                         LinkCase{"ToADirectory", "other", 13},
                                         LinkCase{"ToADevice", "/dev/null", 0}),
                         [](const testing::TestParamInfo<LinkCase> &i) { return std::string(i.param.name); });

// A link to standard output (as /dev/stdout is) with standard output closed
// leads to no file: it is refused, whatever descriptor the run has open.
TEST(ClosedConsole, ALinkToTheClosedStandardOutputIsRefused)
{
    Scratch scratch;
    scratch.Put("in.txt", WordText(3000, 8));
    ASSERT_EQ(symlink("/proc/self/fd/1", (scratch.dir + "/out.Tessivane").c_str()), 0);
    RunOptions closed;
    closed.close_stdout = true;
    RunResult r = Tessivane({"in.txt", "out.Tessivane", "12", "64", "i"}, scratch.dir, closed);
    EXPECT_EQ(r.exit_code, 13);
    EXPECT_EQ(r.err, "Tessivane: Can't write 'out.Tessivane' file.\n");
    EXPECT_EQ(LinkTarget(scratch.dir + "/out.Tessivane"), "/proc/self/fd/1");
    EXPECT_EQ(OtherFiles(scratch.dir, {"in.txt", "out.Tessivane", "Tessivane.ratio-graph.csv"}),
              std::vector<std::string>{});
}

// ---- a console that cannot be written ----

enum Console { CLOSED_PIPE, FULL_DEVICE, CLOSED };

struct ConsoleCase {
    const char *name;
    Console console;
};

class UnwritableConsole : public testing::TestWithParam<ConsoleCase> {};

// The stream is finished and written, then the lost console lines fail the
// run. No file the run opens (here the swap file) takes the place of a closed
// standard output, so none receives the console lines.
TEST_P(UnwritableConsole, FailsTheRunOnlyAfterTheOutfileIsWritten)
{
    Scratch scratch;
    const std::string text = WordText(3000, 9);
    scratch.Put("in.txt", text);
    RunOptions options;
    int fds[2] = {-1, -1};
    switch (GetParam().console) {
    case CLOSED_PIPE:
        ASSERT_EQ(pipe(fds), 0);
        close(fds[0]);
        options.stdout_fd = fds[1];
        break;
    case FULL_DEVICE:
        options.stdout_path = "/dev/full";
        break;
    case CLOSED:
        options.close_stdout = true;
        break;
    }
    RunResult r = Tessivane({"in.txt", "out.Tessivane", "12", "16", "e"}, scratch.dir, options);
    if (fds[1] >= 0)
        close(fds[1]);
    EXPECT_EQ(r.exit_code, 13);
    EXPECT_EQ(r.err, kConsoleFailure);
    EXPECT_TRUE(DecompressFile(scratch.dir, "out.Tessivane") == text);
    const std::string swap = ReadFileBytes(scratch.dir + "/" SWAP_FILE);
    EXPECT_EQ(swap.substr(0, kSwapHeader.size()), kSwapHeader);
    EXPECT_EQ(swap.find("Marrowkind: "), std::string::npos);
    const std::string graph = ReadFileBytes(scratch.dir + "/Tessivane.ratio-graph.csv");
    EXPECT_EQ(graph.rfind("in.txt:\n", 0), 0u) << graph.substr(0, 200);
}

INSTANTIATE_TEST_SUITE_P(Consoles, UnwritableConsole,
                         testing::Values(ConsoleCase{"ClosedPipe", CLOSED_PIPE}, ConsoleCase{"FullDevice", FULL_DEVICE},
                                         ConsoleCase{"Closed", CLOSED}),
                         [](const testing::TestParamInfo<ConsoleCase> &i) { return std::string(i.param.name); });

class FailureMessageOnAFullConsole : public testing::TestWithParam<const char *> {};

// A failure message that standard output cannot take goes to standard error.
TEST_P(FailureMessageOnAFullConsole, GoesToStandardError)
{
    Scratch scratch;
    scratch.Put("in.txt", WordText(3000, 10));
    RunOptions full;
    full.stdout_path = "/dev/full";
    RunResult r = Tessivane({"in.txt", GetParam(), "12", "64", "i"}, scratch.dir, full);
    EXPECT_EQ(r.exit_code, 13);
    EXPECT_EQ(r.err, std::string("Tessivane: Can't write '") + GetParam() + "' file.\n");
}

INSTANTIATE_TEST_SUITE_P(Outfiles, FailureMessageOnAFullConsole,
                         testing::Values("/dev/stdout", "no/such/dir/out.Tessivane"));

// ---- signals during the final write ----

// Runs the program in dir with args, traced, until it enters its first fsync
// (the final write holds the stream in the temporary file then); sends sig
// there and lets the program go on untraced. Returns its wait status, or -1
// when this machine permits no tracing. With ignored, the program starts
// with sig ignored (as under nohup for SIGHUP).
int StatusAfterSignalInFsync(const std::string &dir, const std::vector<std::string> &args, int sig, bool ignored)
{
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        if (chdir(dir.c_str()) != 0 || ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            _exit(126);
        if (ignored)
            signal(sig, SIG_IGN);
        std::vector<char *> argv = {const_cast<char *>(TESSIVANE_BIN)};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status;
    waitpid(pid, &status, 0); // the stop at the exec, or the end of a child that could not be traced
    if (!WIFSTOPPED(status))
        return -1;
    ptrace(PTRACE_SETOPTIONS, pid, nullptr, (void *)(long)(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
    int pass_on = 0; // a signal the program received on its own is handed back to it
    for (;;) {
        ptrace(PTRACE_SYSCALL, pid, nullptr, (void *)(long)pass_on);
        waitpid(pid, &status, 0);
        if (!WIFSTOPPED(status))
            return status; // it ended without an fsync
        pass_on = 0;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            pass_on = WSTOPSIG(status);
            continue;
        }
        struct __ptrace_syscall_info info = {};
        ptrace(PTRACE_GET_SYSCALL_INFO, pid, (void *)sizeof info, &info);
        if (info.op == PTRACE_SYSCALL_INFO_ENTRY && info.entry.nr == SYS_fsync)
            break;
    }
    kill(pid, sig);
    ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
    waitpid(pid, &status, 0);
    return status;
}

struct SignalCase {
    const char *name;
    int sig;
    bool ignored;
};

class SignalDuringTheFinalWrite : public testing::TestWithParam<SignalCase> {};

TEST_P(SignalDuringTheFinalWrite, RemovesTheTemporaryFileAndEndsWithTheSignal)
{
    const SignalCase &c = GetParam();
    Scratch scratch;
    const std::string text = WordText(70000, 11);
    scratch.Put("in.txt", text);
    scratch.Put("out.Tessivane", "the old contents");
    int status = StatusAfterSignalInFsync(scratch.dir, {"in.txt", "out.Tessivane", "12", "64", "i"}, c.sig, c.ignored);
    if (status == -1)
        GTEST_SKIP() << "this machine permits no tracing";
    if (c.ignored) {
        // an ignored signal stays ignored: the run completes
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        EXPECT_TRUE(DecompressFile(scratch.dir, "out.Tessivane") == text);
    } else {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << "status " << status;
        EXPECT_EQ(ReadFileBytes(scratch.dir + "/out.Tessivane"), "the old contents");
    }
    EXPECT_EQ(OtherFiles(scratch.dir, {"in.txt", "out.Tessivane", "decoded.out", "Tessivane.ratio-graph.csv"}),
              std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalDuringTheFinalWrite,
                         testing::Values(SignalCase{"Terminate", SIGTERM, false}, SignalCase{"Interrupt", SIGINT, false},
                                         SignalCase{"HangUp", SIGHUP, false},
                                         SignalCase{"HangUpUnderNohup", SIGHUP, true}),
                         [](const testing::TestParamInfo<SignalCase> &i) { return std::string(i.param.name); });

} // namespace
