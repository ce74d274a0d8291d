// test_child.cpp - the program the timer's integration tests run under the timer, one behaviour per mode.
//
//   test_child print-args ARG...        prints each ARG as [ARG] on a line of its own
//   test_child touch-mb N               allocates N MiB, writes every page, exits 0
//   test_child spin-ms N                computes in user mode until N ms of processor time are used
//   test_child deny-ptrace PROG ARG...  runs PROG with every ptrace call failing with EPERM
//   test_child ignore-sigchld PROG ARG... runs PROG with SIGCHLD ignored, as a careless parent might leave it
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

int PrintArgs(int argc, char **argv)
{
    for (int i = 0; i < argc; i++)
        printf("[%s]\n", argv[i]);
    return 0;
}

int TouchMegabytes(long megabytes)
{
    size_t size = (size_t)megabytes << 20;
    volatile char *block = (volatile char *)malloc(size);
    if (!block)
        return 1;
    for (size_t i = 0; i < size; i += 4096)
        block[i] = 1;
    return 0;
}

double ProcessorMilliseconds()
{
    struct timespec now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return (double)now.tv_sec * 1e3 + (double)now.tv_nsec / 1e6;
}

int Spin(long milliseconds)
{
    // The clock is a system call; reading it only every million steps keeps
    // the kernel's share of the time negligible.
    volatile unsigned long sink = 0;
    while (ProcessorMilliseconds() < (double)milliseconds)
        for (int i = 0; i < 1000000; i++)
            sink = sink + (unsigned long)i;
    return 0;
}

int ExecWithoutPtrace(char **argv)
{
    // A leak checker in a sanitized PROG stops the world with ptrace at exit;
    // denied that, it could only fail, so it is switched off.
    const char *asan = getenv("ASAN_OPTIONS");
    std::string options = std::string(asan ? asan : "") + ":detect_leaks=0";
    setenv("ASAN_OPTIONS", options.c_str(), 1);
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_ptrace, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {(unsigned short)(sizeof filter / sizeof filter[0]), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        perror("seccomp");
        return 125;
    }
    execvp(argv[0], argv);
    perror("execvp");
    return 126;
}

int ExecIgnoringSigchld(char **argv)
{
    signal(SIGCHLD, SIG_IGN);
    execvp(argv[0], argv);
    perror("execvp");
    return 126;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && strcmp(argv[1], "print-args") == 0)
        return PrintArgs(argc - 2, argv + 2);
    if (argc == 3 && strcmp(argv[1], "touch-mb") == 0)
        return TouchMegabytes(atol(argv[2]));
    if (argc == 3 && strcmp(argv[1], "spin-ms") == 0)
        return Spin(atol(argv[2]));
    if (argc >= 3 && strcmp(argv[1], "deny-ptrace") == 0)
        return ExecWithoutPtrace(argv + 2);
    if (argc >= 3 && strcmp(argv[1], "ignore-sigchld") == 0)
        return ExecIgnoringSigchld(argv + 2);
    fprintf(stderr, "test_child: unknown mode\n");
    return 2;
}
