// run_program.cpp - test support: spawning programs with captured output, and scratch files.
#include "run_program.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <mutex>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// ---- Scratch directories ----
// Every scratch directory of a test process lies in one session directory
// of its own, $TMPDIR/tessivane-tests-XXXXXX, whose file `owner` the
// process holds locked (flock) while it lives; a child it forks shares the
// lock, a program it executes does not. The process removes its session
// when it ends through exit(). One that is killed (a test's timeout, a
// crash) cannot, so every process, before it makes its own session, removes
// each session whose owner lock it can take: no process of it is left. The
// lock file gets its name only once it is locked, so that a session being
// made is never taken for one left behind.
const char kSessionPrefix[] = "tessivane-tests-";

std::mutex g_scratch_lock;
std::string g_session; // empty until the first scratch directory
pid_t g_scratch_owner;

std::string TemporaryDirectory()
{
    const char *tmp = getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

void RemoveSession()
{
    if (getpid() != g_scratch_owner)
        return;
    std::error_code ec;
    std::filesystem::remove_all(g_session, ec);
}

void RemoveSessionsLeftBehind(const std::string &tmp)
{
    std::error_code ec;
    for (std::filesystem::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().rfind(kSessionPrefix, 0) != 0)
            continue;
        const std::string path = it->path().string();
        const int owner = open((path + "/owner").c_str(), O_RDONLY | O_CLOEXEC);
        if (owner < 0)
            continue;
        std::error_code ignored;
        if (flock(owner, LOCK_EX | LOCK_NB) == 0)
            std::filesystem::remove_all(path, ignored);
        close(owner);
    }
}

// A new session directory, locked by this process from here on.
std::string MakeSession(const std::string &tmp)
{
    std::string pattern = tmp + "/" + kSessionPrefix + "XXXXXX";
    if (!mkdtemp(pattern.data()))
        abort();
    const std::string unnamed = pattern + "/owner.new";
    const int owner = open(unnamed.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (owner < 0 || flock(owner, LOCK_EX) != 0 || rename(unnamed.c_str(), (pattern + "/owner").c_str()) != 0)
        abort();
    return pattern; // the descriptor stays open, and the lock held, until the process ends
}

// Picks `processors` processors of the allowed set into *picked, starting
// at a different one for each child. False when the set has no more than
// that many (the child then keeps them all).
bool PickProcessors(int processors, cpu_set_t *picked)
{
    static unsigned next = (unsigned)getpid();
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return false;
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
        if (CPU_ISSET(cpu, &allowed))
            cpus.push_back(cpu);
    if ((int)cpus.size() <= processors)
        return false;
    const size_t first = next++ % cpus.size();
    CPU_ZERO(picked);
    for (int i = 0; i < processors; i++)
        CPU_SET(cpus[(first + (size_t)i) % cpus.size()], picked);
    return true;
}

#if defined(__x86_64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
constexpr uint32_t kAuditArch = 0; // no filter for other machines
#endif

// Makes every later mmap of this process with MAP_SHARED and without
// MAP_ANONYMOUS fail with ENODEV, what the kernel answers for a file whose
// file system has no mappings. Inherited across exec; needs no privilege
// once no_new_privs is set. False where it cannot be installed.
bool RefuseSharedFileMappings()
{
    if (kAuditArch == 0)
        return false;
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_mmap, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[3])), // flags, low half
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, MAP_ANONYMOUS, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, MAP_SHARED, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENODEV),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {(unsigned short)(sizeof filter / sizeof filter[0]), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

} // namespace

RunResult RunProgram(const std::vector<std::string> &argv, const RunOptions &options)
{
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0 || pipe(err_pipe) != 0)
        abort();
    cpu_set_t picked;
    const bool pinned = PickProcessors(options.processors, &picked);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        if (options.stdout_fd >= 0) {
            dup2(options.stdout_fd, 1);
            close(options.stdout_fd);
        } else if (!options.stdout_path.empty()) {
            int fd = open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0)
                _exit(126);
            dup2(fd, 1);
            close(fd);
        } else {
            dup2(out_pipe[1], 1);
        }
        dup2(err_pipe[1], 2);
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            close(fd);
        if (options.close_stdout)
            close(1);
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
            _exit(126);
        if (pinned)
            sched_setaffinity(0, sizeof picked, &picked);
        for (const std::string &change : options.environment) {
            const size_t equals = change.find('=');
            if (equals == std::string::npos)
                unsetenv(change.c_str());
            else
                setenv(change.substr(0, equals).c_str(), change.c_str() + equals + 1, 1);
        }
        if (options.address_space_limit >= 0) {
            struct rlimit lim = {(rlim_t)options.address_space_limit, (rlim_t)options.address_space_limit};
            setrlimit(RLIMIT_AS, &lim);
        }
        if (options.file_size_limit >= 0) {
            struct rlimit lim = {(rlim_t)options.file_size_limit, (rlim_t)options.file_size_limit};
            setrlimit(RLIMIT_FSIZE, &lim);
        }
        if (options.refuse_shared_file_mappings && !RefuseSharedFileMappings()) {
            dprintf(2, "the mapping filter cannot be installed: %s\n", strerror(errno));
            _exit(kNoMappingFilter);
        }
        signal(SIGPIPE, SIG_DFL);
        signal(SIGXFSZ, SIG_DFL);
        ExecProgram(argv);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);

    RunResult result;
    size_t fed = 0;
    int in_fd = in_pipe[1];
    if (options.stdin_data.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    int out_fd = out_pipe[0], err_fd = err_pipe[0];
    signal(SIGPIPE, SIG_IGN);
    while (out_fd >= 0 || err_fd >= 0 || in_fd >= 0) {
        struct pollfd fds[3];
        int n = 0;
        if (out_fd >= 0)
            fds[n++] = {out_fd, POLLIN, 0};
        if (err_fd >= 0)
            fds[n++] = {err_fd, POLLIN, 0};
        if (in_fd >= 0)
            fds[n++] = {in_fd, POLLOUT, 0};
        if (poll(fds, (nfds_t)n, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < n; i++) {
            if (fds[i].revents == 0)
                continue;
            if (fds[i].fd == in_fd) {
                ssize_t put = write(in_fd, options.stdin_data.data() + fed, options.stdin_data.size() - fed);
                if (put > 0)
                    fed += (size_t)put;
                if (put <= 0 || fed == options.stdin_data.size()) {
                    close(in_fd);
                    in_fd = -1;
                }
                continue;
            }
            char buffer[65536];
            ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            std::string &sink = fds[i].fd == out_fd ? result.out : result.err;
            if (got > 0) {
                sink.append(buffer, (size_t)got);
            } else {
                close(fds[i].fd);
                (fds[i].fd == out_fd ? out_fd : err_fd) = -1;
            }
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exit_code = ExitCodeOf(status);
    return result;
}

void ExecProgram(const std::vector<std::string> &argv)
{
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
}

int ExitCodeOf(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

std::string MakeScratchDir()
{
    std::lock_guard<std::mutex> lock(g_scratch_lock);
    if (g_session.empty()) {
        const std::string tmp = TemporaryDirectory();
        RemoveSessionsLeftBehind(tmp);
        g_session = MakeSession(tmp);
        g_scratch_owner = getpid();
        atexit(RemoveSession);
    }
    std::string pattern = g_session + "/XXXXXX";
    if (!mkdtemp(pattern.data()))
        abort();
    return pattern;
}

std::string ReadFileBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFileBytes(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), (std::streamsize)bytes.size());
}

bool FileExists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }
