// platform.cpp - the POSIX layer of timer: starting, tracing and waiting for the child.
//
// How the child is started, and why:
// - fork, then execvp in the child. Before the exec the child waits on a
//   pipe until the parent has attached to it with PTRACE_SEIZE, so the trace
//   covers the whole run however quickly the program ends. If the attach is
//   refused (no ptrace permission), the child simply runs untraced and only
//   the peak virtual size is missing.
// - A failed exec is told back through a close-on-exec pipe: a successful
//   exec closes it empty, a failed one writes its errno first.
// - The only traced event is the exit (PTRACE_O_TRACEEXIT). Every other stop
//   is handed straight back: a signal-delivery stop is resumed with its own
//   signal, so a child that kills itself still dies of it and its handlers
//   still run; a group stop (SIGSTOP, SIGTSTP...) is resumed with
//   PTRACE_LISTEN, so the child stays stopped until a SIGCONT, as untraced.
//   PTRACE_SEIZE rather than PTRACE_TRACEME is what makes that listen
//   possible, and it also spares the extra SIGTRAP on every exec.
//
// What the trace costs: a traced process cannot take up the privileges of a
// set-user-ID or file-capability program it executes (the kernel runs it
// unprivileged, as for any debugged process unless the tracer holds
// CAP_SYS_PTRACE), and it cannot be traced by a debugger of its own while
// the timer traces it.
#include "platform.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// How the timer found SIGINT, SIGQUIT and SIGCHLD, handed on to the child.
struct sigaction g_started_int, g_started_quit, g_started_chld;

uint64_t MonotonicUnits()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint64_t)now.tv_sec * kUnitsPerSecond + (uint64_t)now.tv_nsec / 100;
}

uint64_t TimevalUnits(const struct timeval &tv)
{
    return (uint64_t)tv.tv_sec * kUnitsPerSecond + (uint64_t)tv.tv_usec * 10;
}

// The peak virtual size (VmPeak) and the peak resident set (VmHWM) of a
// live (or exit-stopped) process, in bytes; true when both were read.
bool ReadPeakMemory(pid_t pid, uint64_t *virtual_bytes, uint64_t *resident_bytes)
{
    char path[48];
    snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
    FILE *status = fopen(path, "r");
    if (!status)
        return false;
    bool peak = false, hwm = false;
    char line[256];
    unsigned long long kb;
    while (!(peak && hwm) && fgets(line, sizeof line, status)) {
        if (sscanf(line, "VmPeak: %llu kB", &kb) == 1) {
            *virtual_bytes = (uint64_t)kb * 1024;
            peak = true;
        } else if (sscanf(line, "VmHWM: %llu kB", &kb) == 1) {
            *resident_bytes = (uint64_t)kb * 1024;
            hwm = true;
        }
    }
    fclose(status);
    return peak && hwm;
}

// In the forked child: waits for the parent's go, restores the signal
// handling the timer started with, and becomes the program. Does not return.
[[noreturn]] void BecomeProgram(char *const argv[], int go_fd, int error_fd)
{
    char go;
    while (read(go_fd, &go, 1) < 0 && errno == EINTR) {
    }
    sigaction(SIGINT, &g_started_int, nullptr);
    sigaction(SIGQUIT, &g_started_quit, nullptr);
    sigaction(SIGCHLD, &g_started_chld, nullptr);
    execvp(argv[0], argv);
    int error = errno;
    (void)!write(error_fd, &error, sizeof error);
    _exit(127);
}

bool IsStopSignal(int sig) { return sig == SIGSTOP || sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU; }

// Hands a ptrace stop back to the child. At the exit stop the child's memory
// still exists, and both its peaks are read there, of the same process: the
// resident peak of the wait's resource usage would be that of the largest
// of the child and its descendants.
void ResumeFromStop(pid_t pid, int status, ChildRun *run)
{
    int sig = WSTOPSIG(status);
    int event = status >> 16;
    if (event == PTRACE_EVENT_EXIT) {
        run->memory_known = ReadPeakMemory(pid, &run->peak_virtual_bytes, &run->peak_resident_bytes);
        ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    } else if (event == PTRACE_EVENT_STOP) {
        // A group stop stays a stop; anything else reported this way is
        // the end of one and carries no signal.
        ptrace(IsStopSignal(sig) ? PTRACE_LISTEN : PTRACE_CONT, pid, nullptr, nullptr);
    } else {
        ptrace(PTRACE_CONT, pid, nullptr, (void *)(long)sig);
    }
}

// Waits through the child's stops to its end. Without WUNTRACED or
// WCONTINUED a wait reports only ptrace stops and the end. False if the wait
// fails, which leaves the end uncollected.
bool WaitForEnd(pid_t pid, ChildRun *run)
{
    for (;;) {
        int status;
        struct rusage usage;
        if (wait4(pid, &status, 0, &usage) < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (WIFSTOPPED(status)) {
            ResumeFromStop(pid, status, run);
            continue;
        }
        run->exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        run->kernel_time = TimevalUnits(usage.ru_stime);
        run->user_time = TimevalUnits(usage.ru_utime);
        return true;
    }
}

// The errno of a failed exec, or 0 once the exec has happened.
int ReadExecError(int error_fd)
{
    int error = 0;
    ssize_t got;
    while ((got = read(error_fd, &error, sizeof error)) < 0 && errno == EINTR) {
    }
    return got == (ssize_t)sizeof error ? error : 0;
}

void ClosePipe(const int fds[2])
{
    close(fds[0]);
    close(fds[1]);
}

// Forks the child, attaches to it and lets it exec. Returns the child's pid,
// with *error the errno of a failed exec or 0; or -1 with *error the errno
// when no child could be made.
pid_t StartChild(char *const argv[], int *error)
{
    int go[2], exec_error[2];
    if (pipe2(go, O_CLOEXEC) != 0) {
        *error = errno;
        return -1;
    }
    if (pipe2(exec_error, O_CLOEXEC) != 0) {
        *error = errno;
        ClosePipe(go);
        return -1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        *error = errno;
        ClosePipe(go);
        ClosePipe(exec_error);
        return -1;
    }
    if (pid == 0) {
        close(go[1]);
        close(exec_error[0]);
        BecomeProgram(argv, go[0], exec_error[1]);
    }
    close(go[0]);
    close(exec_error[1]);
    // If the attach is refused the child runs untraced, and only its peak
    // virtual size stays unknown.
    ptrace(PTRACE_SEIZE, pid, nullptr, (void *)(long)PTRACE_O_TRACEEXIT);
    close(go[1]);
    *error = ReadExecError(exec_error[0]);
    close(exec_error[0]);
    return pid;
}

} // namespace

void Platform_ReportBrokenPipeAsError() { signal(SIGPIPE, SIG_IGN); }

void Platform_KeepWaitingThroughInterrupts()
{
    struct sigaction ignore = {}, standard = {};
    ignore.sa_handler = SIG_IGN;
    standard.sa_handler = SIG_DFL;
    sigaction(SIGINT, &ignore, &g_started_int);
    sigaction(SIGQUIT, &ignore, &g_started_quit);
    sigaction(SIGCHLD, &standard, &g_started_chld);
}

ChildRun Platform_RunChild(char *const argv[])
{
    ChildRun run;
    uint64_t start = MonotonicUnits();
    int error = 0;
    pid_t pid = StartChild(argv, &error);
    if (pid < 0) {
        run.start_error = error;
        return run;
    }
    run.collected = WaitForEnd(pid, &run);
    run.global_time = MonotonicUnits() - start;
    if (error != 0) {
        // The child that failed its exec has been reaped; nothing of its
        // short life belongs in a report.
        ChildRun failed;
        failed.start_error = error;
        return failed;
    }
    run.started = true;
    return run;
}
