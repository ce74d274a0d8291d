// bench_compress.cpp - compression benchmark: the Tessivane program, single-threaded and on every core, beside zstd, xz and lz4.
//
// Usage: bench_compress [-b hashbits] [-t treesize_mb] [-e | -x] [-r rounds] [-c tools] [-p program] FILE...
//
// Every file goes through six compressions, each a program run as a user
// runs it, in a child process of its own (so that its peak resident memory,
// ru_maxrss from wait4, is its own) and timed by the wall clock:
//
//   Tessivane FILE OUT [hashbits treesize treetype]   TESSIVANE_THREADS unset
//   Tessivane ...                                     TESSIVANE_THREADS=0
//   zstd -19 -T1, zstd -19 -T0, xz -9 -T1, lz4 -9
//
// -c names the other programs to run, a comma-separated list of zstd-T1,
// zstd-T0, xz and lz4 (all four without it), or none: to measure Tessivane
// again without the others, or one large input beside one of them.
//
// Tessivane runs in a scratch directory (its ratio-graph file stays there,
// its swap file is removed after each run) with its console on a
// pseudo-terminal, so that its lines arrive as they are printed: the
// moment "Compressing N bytes ..." appears splits its time into the index build (with the reading of the input) and the
// encoding, which ends at the "RAM-to-RAM performance" line. Both of its
// streams are decoded in-process, checked against the input and against
// each other (the stream must not depend on the thread count); zstd and lz4
// outputs are decoded with their libraries, beside memcpy. Without -b, -t,
// -e or -x Tessivane gets the program's default tuning (two arguments);
// with any of them, all five, the missing ones at their defaults (24, 5120,
// i). -x runs both Tessivane compressions twice, with internal and with
// external trees of the same hash and pool size, checks that the streams
// are the same, and ends with the external runs' times against the
// internal ones. The program is the build's own unless -p names another.
// -r makes every Tessivane run of a file that many times, in rounds, and
// keeps the fastest of each by wall time: on a shared machine a run's time
// varies more than the differences sought. Within a round an internal run
// is followed by its external one (with -x), and every other round goes the
// other way round, so that neither tree type always runs first after the
// programs before it; the ratios of every round follow the best ones.
// Every run's stream must be the first one's.
// Ended by SIGINT, SIGTERM or SIGHUP, the benchmark ends the program it is
// running and removes the scratch directory with what lies in it (a swap
// file of gigabytes, with external trees) before it ends.
// A run that fails is a row with its exit code and last line; the runs of
// the same file and tuning after it are not made, since a tuning that fails
// (a pool too small) fails with every thread count: the console, the exit
// code included, does not depend on it. With -t every Tessivane row names
// its pool. The table ends with each Tessivane run's speed against zstd's,
// the size of its trees (from its report) and its peak memory against that
// of the single-threaded run.
#include "codec.h"
#include "index.h"

#include <lz4frame.h>
#include <zstd.h>

#include <chrono>
#include <climits>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#ifndef TESSIVANE_PROGRAM
#define TESSIVANE_PROGRAM "Tessivane"
#endif

namespace {

constexpr double MB = 1048576.0;

// What a terminating signal must clean up: the child being run and the
// files of the scratch directory. A signal handler reaches nothing but
// process-wide state, so this is the benchmark's one piece of it; it is
// filled before the first child starts and the child's id is set and
// cleared with the terminating signals blocked.
struct Cleanup {
    volatile pid_t child; // 0: none running
    char dir[PATH_MAX];
    char files[4][PATH_MAX];
    int file_count;
};
Cleanup g_cleanup;
const int kTerminatingSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Ends the running child and waits for it, then removes the scratch
// directory's files and the directory. Only async-signal-safe calls.
void RemoveScratch()
{
    const pid_t child = g_cleanup.child;
    if (child > 0) {
        kill(child, SIGTERM);
        waitpid(child, nullptr, 0);
    }
    for (int f = 0; f < g_cleanup.file_count; f++)
        unlink(g_cleanup.files[f]);
    if (g_cleanup.dir[0] != '\0')
        rmdir(g_cleanup.dir);
}

// Cleans up and ends the process with the signal's own status.
void OnTermination(int signal_number)
{
    RemoveScratch();
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

// Removes dir and the files named in it on a terminating signal, unless
// the signal was ignored when the benchmark started.
void CleanUpOnSignals(const std::string &dir, const std::vector<std::string> &files)
{
    snprintf(g_cleanup.dir, sizeof g_cleanup.dir, "%s", dir.c_str());
    for (const std::string &file : files)
        snprintf(g_cleanup.files[g_cleanup.file_count++], sizeof g_cleanup.files[0], "%s/%s", dir.c_str(),
                 file.c_str());
    for (int signal_number : kTerminatingSignals) {
        struct sigaction action, previous;
        memset(&action, 0, sizeof action);
        action.sa_handler = OnTermination;
        sigfillset(&action.sa_mask);
        sigaction(signal_number, &action, &previous);
        if (previous.sa_handler == SIG_IGN)
            sigaction(signal_number, &previous, nullptr);
    }
}

void BlockTermination(int how)
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal_number : kTerminatingSignals)
        sigaddset(&set, signal_number);
    sigprocmask(how, &set, nullptr);
}

// In a child, before it runs a program: the handler left off (the program
// gets the actions the benchmark was started with; exec would reset a
// caught one anyway, but not before then) and the signals let through.
void LeaveCleanupToParent()
{
    for (int signal_number : kTerminatingSignals) {
        struct sigaction action;
        sigaction(signal_number, nullptr, &action);
        if (action.sa_handler == OnTermination)
            signal(signal_number, SIG_DFL);
    }
    BlockTermination(SIG_UNBLOCK);
}

[[noreturn]] void Fail(const std::string &why)
{
    fprintf(stderr, "bench_compress: %s\n", why.c_str());
    BlockTermination(SIG_BLOCK);
    RemoveScratch();
    exit(2);
}

double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}


std::string ReadAll(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        Fail("can't read " + path);
    std::string bytes;
    char buffer[1 << 16];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, f)) > 0)
        bytes.append(buffer, got);
    fclose(f);
    return bytes;
}

// Runs fn repeatedly for at least a second and returns the best MB/s over
// bytes of output per call.
template <class Fn> double BestSpeed(uint64_t bytes, Fn fn)
{
    double best = 0, start = Now();
    int runs = 0;
    while (runs < 3 || Now() - start < 1.0) {
        double t0 = Now();
        fn();
        double t = Now() - t0;
        if (t > 0 && bytes / MB / t > best)
            best = bytes / MB / t;
        runs++;
    }
    return best;
}

// One compression by one program.
struct Run {
    std::string label;
    std::string compressed;
    double seconds = 0;       // wall time of the whole program
    double index_seconds = 0; // Tessivane: start to "Compressing" (reading and index build)
    double encode_seconds = 0; // Tessivane: "Compressing" to "RAM-to-RAM performance"
    long peak_kb = 0;
    double decode_mbs = -1; // -1: not decoded here
    std::string failure;    // Tessivane: why it failed (its exit code and last line); empty: it did not
    bool made = true;       // false: not run, the same tuning having failed before it
    std::string trees;      // Tessivane: the size of its trees as its report gives it ("74N = 75MB")
};

// One Tessivane compression of each file.
struct TessivaneRun {
    std::string label;
    const char *threads; // TESSIVANE_THREADS, nullptr: unset
    std::vector<std::string> tuning;
};

// The other programs that -c chooses from.
struct Tool {
    const char *name; // as -c spells it
    const char *label;
    std::vector<std::string> argv;
    enum { kNoDecode, kZstd, kLz4 } decoder;
};

const std::vector<Tool> &Tools()
{
    static const std::vector<Tool> tools = {
        {"zstd-T1", "zstd -19 -T1", {"zstd", "-19", "-T1", "-q", "-c", "--no-progress"}, Tool::kZstd},
        {"zstd-T0", "zstd -19 -T0", {"zstd", "-19", "-T0", "-q", "-c", "--no-progress"}, Tool::kNoDecode},
        {"xz", "xz -9", {"xz", "-9", "-T1", "-c"}, Tool::kNoDecode},
        {"lz4", "lz4 -9", {"lz4", "-9", "-q", "-c"}, Tool::kLz4},
    };
    return tools;
}

std::vector<char *> ArgvOf(const std::vector<std::string> &argv)
{
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    return args;
}

// Waits for the child and returns its exit code (128 + the signal of a killed one).
int WaitFor(pid_t pid, const std::string &name, Run &r)
{
    int status;
    struct rusage usage;
    pid_t waited;
    while ((waited = wait4(pid, &status, 0, &usage)) < 0 && errno == EINTR) {
    }
    BlockTermination(SIG_BLOCK);
    g_cleanup.child = 0;
    BlockTermination(SIG_UNBLOCK);
    if (waited != pid)
        Fail("lost the child running " + name);
    r.peak_kb = usage.ru_maxrss;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs "tool args < input > out" and measures its wall time and peak memory.
Run RunTool(const std::string &label, const std::vector<std::string> &argv, const char *input, const std::string &out)
{
    Run r;
    r.label = label;
    fflush(stdout);
    double t0 = Now();
    BlockTermination(SIG_BLOCK);
    pid_t pid = fork();
    if (pid == 0) {
        LeaveCleanupToParent();
        int in = open(input, O_RDONLY);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || o < 0)
            _exit(127);
        dup2(in, 0);
        dup2(o, 1);
        std::vector<char *> args = ArgvOf(argv);
        execvp(args[0], args.data());
        _exit(127);
    }
    if (pid < 0)
        Fail("fork failed");
    g_cleanup.child = pid;
    BlockTermination(SIG_UNBLOCK);
    if (WaitFor(pid, argv[0], r) != 0)
        Fail(argv[0] + " failed");
    r.seconds = Now() - t0;
    r.compressed = ReadAll(out);
    return r;
}

// Whether the console text ends with a line that begins with prefix (lines
// of the pseudo-terminal end in "\r\n"; progress lines in "\r").
bool LineStarted(const std::string &console, size_t from, const char *prefix)
{
    size_t at = console.find(prefix, from);
    return at != std::string::npos && (at == 0 || console[at - 1] == '\n' || console[at - 1] == '\r');
}

// Runs Tessivane on input in the scratch directory dir with the given
// TESSIVANE_THREADS (nullptr: unset), its console on a pseudo-terminal.
Run RunTessivane(const std::string &program, const std::string &label, const char *threads,
                 const std::vector<std::string> &tuning, const char *input, const std::string &dir)
{
    Run r;
    r.label = label;
    const std::string out = dir + "/out.Tessivane";
    std::vector<std::string> argv = {program, input, out};
    argv.insert(argv.end(), tuning.begin(), tuning.end());
    fflush(stdout);
    double t0 = Now();
    int terminal;
    BlockTermination(SIG_BLOCK);
    pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (pid < 0)
        Fail("forkpty failed");
    if (pid == 0) {
        LeaveCleanupToParent();
        if (chdir(dir.c_str()) != 0)
            _exit(127);
        if (threads)
            setenv("TESSIVANE_THREADS", threads, 1);
        else
            unsetenv("TESSIVANE_THREADS");
        std::vector<char *> args = ArgvOf(argv);
        execv(args[0], args.data());
        _exit(127);
    }
    g_cleanup.child = pid;
    BlockTermination(SIG_UNBLOCK);
    // Read until the terminal closes (EIO once the program has ended),
    // noting when the two lines that bracket the encoding appear.
    std::string console;
    double compressing = 0, encoded = 0;
    char buffer[1 << 14];
    for (;;) {
        ssize_t got = read(terminal, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        const size_t from = console.size() > 64 ? console.size() - 64 : 0;
        console.append(buffer, (size_t)got);
        if (compressing == 0 && LineStarted(console, from, "Compressing "))
            compressing = Now();
        if (encoded == 0 && LineStarted(console, from, "RAM-to-RAM performance"))
            encoded = Now();
    }
    close(terminal);
    const int code = WaitFor(pid, "Tessivane", r);
    r.seconds = Now() - t0;
    // The swap file goes at once, outside the run's time: the next run with
    // external trees then starts as a first one does, not by cutting a
    // file of gigabytes, and its dirty pages are not written back under
    // the runs that follow.
    unlink((dir + "/" SWAP_FILE).c_str());
    if (code != 0 || compressing == 0 || encoded == 0) {
        // Its failure message is its last line.
        const size_t end = console.find_last_not_of("\r\n");
        const size_t start = console.find_last_of("\r\n", end);
        r.failure = "exit " + std::to_string(code) + ": " +
                    console.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
        return r;
    }
    const char *trees_line = "RAM needed to house B-trees (relative to the file being ripped): ";
    const size_t trees_at = console.find(trees_line);
    if (trees_at != std::string::npos) {
        const size_t from = trees_at + strlen(trees_line);
        r.trees = console.substr(from, console.find_first_of("\r\n", from) - from);
    }
    r.index_seconds = compressing - t0;
    r.encode_seconds = encoded - compressing;
    r.compressed = ReadAll(out);
    unlink(out.c_str());
    return r;
}

double TessivaneDecodeSpeed(const std::string &stream, const std::string &input, bool &round_trip_ok)
{
    std::vector<uint8_t> out(input.size());
    const uint8_t *s = (const uint8_t *)stream.data();
    uint64_t got = Decompress(out.data(), out.size(), s, stream.size());
    round_trip_ok = got == input.size() && memcmp(out.data(), input.data(), input.size()) == 0;
    return BestSpeed(input.size(), [&] { Decompress(out.data(), out.size(), s, stream.size()); });
}

double ZstdDecodeSpeed(const std::string &frame, uint64_t size)
{
    std::vector<uint8_t> out(size);
    return BestSpeed(size, [&] { ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size()); });
}

double Lz4DecodeSpeed(const std::string &frame, uint64_t size)
{
    std::vector<uint8_t> out(size);
    LZ4F_dctx *dctx;
    LZ4F_createDecompressionContext(&dctx, LZ4F_VERSION);
    double speed = BestSpeed(size, [&] {
        LZ4F_resetDecompressionContext(dctx);
        size_t out_size = out.size(), in_size = frame.size();
        LZ4F_decompress(dctx, out.data(), &out_size, frame.data(), &in_size, nullptr);
    });
    LZ4F_freeDecompressionContext(dctx);
    return speed;
}

const char *Basename(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// A time with two decimals, or "-" for one not measured.
std::string Seconds(double s)
{
    char text[32] = "-";
    if (s > 0)
        snprintf(text, sizeof text, "%.2f", s);
    return text;
}

void PrintRow(const char *file, double in_mb, const Run &r, uint64_t input, double reference_seconds)
{
    if (!r.made) {
        printf("| %s | %.0f | %s | not run: its tuning failed above |\n", file, in_mb, r.label.c_str());
        return;
    }
    if (!r.failure.empty()) {
        printf("| %s | %.0f | %s | FAILED (%s) after %.2f s, peak %.0f MiB |\n", file, in_mb, r.label.c_str(),
               r.failure.c_str(), r.seconds, r.peak_kb / 1024.0);
        return;
    }
    char decode[32] = "-";
    if (r.decode_mbs >= 0)
        snprintf(decode, sizeof decode, "%.0f", r.decode_mbs);
    char against[32] = "-";
    if (reference_seconds > 0)
        snprintf(against, sizeof against, "%.2f", reference_seconds / r.seconds);
    printf("| %s | %.0f | %s | %.3f | %.2f | %s | %s | %.2f | %s | %.0f | %s |\n", file, in_mb, r.label.c_str(),
           (double)input / (double)r.compressed.size(), r.seconds, Seconds(r.index_seconds).c_str(),
           Seconds(r.encode_seconds).c_str(), in_mb / r.seconds, against, r.peak_kb / 1024.0, decode);
}

void Usage()
{
    fprintf(stderr, "usage: bench_compress [-b hashbits] [-t treesize_mb] [-e | -x] [-r rounds] [-c tools] [-p program] FILE...\n"
                    "  tools: none, or a comma-separated list of zstd-T1, zstd-T0, xz, lz4 (default: all)\n");
    exit(2);
}

// The tools that -c names, in the table's order.
std::vector<const Tool *> ChosenTools(const std::string &list)
{
    std::vector<const Tool *> chosen;
    if (list == "none")
        return chosen;
    std::vector<std::string> names;
    for (size_t start = 0;;) {
        const size_t comma = list.find(',', start);
        names.push_back(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    for (const std::string &name : names) {
        bool known = false;
        for (const Tool &tool : Tools())
            known = known || name == tool.name;
        if (!known)
            Usage();
    }
    for (const Tool &tool : Tools())
        for (const std::string &name : names)
            if (name == tool.name) {
                chosen.push_back(&tool);
                break;
            }
    return chosen;
}

// The time of the run labelled label among runs, 0 if it was not made.
double SecondsOf(const std::vector<Run> &runs, const char *label)
{
    for (const Run &r : runs)
        if (r.label == label && r.made && r.failure.empty())
            return r.seconds;
    return 0;
}

// Appends to text a line per Tessivane run: its speed against zstd -19 -T1
// and -T0, the size of its trees and, for a threaded run (odd index: each
// single-threaded run is followed by its threaded one), its peak memory
// against the single-threaded.
void AppendSummary(std::string &text, const char *file, const std::vector<Run> &runs, size_t tessivane_runs)
{
    const double t1 = SecondsOf(runs, "zstd -19 -T1"), t0 = SecondsOf(runs, "zstd -19 -T0");
    char line[256];
    for (size_t i = 0; i < tessivane_runs; i++) {
        const Run &r = runs[i];
        if (!r.made || !r.failure.empty())
            continue;
        std::vector<std::string> parts;
        if (t1 > 0) {
            snprintf(line, sizeof line, "%.2fx the speed of zstd -19 -T1", t1 / r.seconds);
            parts.push_back(line);
        }
        if (t0 > 0) {
            snprintf(line, sizeof line, "%.2fx the speed of zstd -19 -T0", t0 / r.seconds);
            parts.push_back(line);
        }
        if (!r.trees.empty())
            parts.push_back("trees " + r.trees);
        const Run &single = runs[i - i % 2];
        if (i % 2 == 1 && single.made && single.failure.empty()) {
            snprintf(line, sizeof line, "peak RSS %.3fx that of the single-threaded run",
                     (double)r.peak_kb / single.peak_kb);
            parts.push_back(line);
        }
        if (parts.empty())
            continue;
        text += std::string("  ") + file + ", " + r.label + ": " + parts[0];
        for (size_t p = 1; p < parts.size(); p++)
            text += "; " + parts[p];
        text += "\n";
    }
}

// The order of the Tessivane runs in round `round`: with both tree types
// (internal single-threaded, internal threaded, then the same external)
// each internal run next to its external one, external first every other
// round; otherwise single-threaded first every other round.
std::vector<size_t> RoundOrder(size_t count, bool both_types, int round)
{
    std::vector<size_t> order;
    if (both_types) {
        for (size_t i = 0; i < count / 2; i++) {
            order.push_back(round % 2 == 0 ? i : i + count / 2);
            order.push_back(round % 2 == 0 ? i + count / 2 : i);
        }
        return order;
    }
    for (size_t i = 0; i < count; i++)
        order.push_back(round % 2 == 0 ? i : count - 1 - i);
    return order;
}

// The Tessivane runs of one file, `rounds` times each: the fastest of each
// (or its failure), and each round's wall times (0: not made or failed).
// A stream that differs from the first one made is reported at once.
std::vector<Run> RunRounds(const std::string &program, const std::vector<TessivaneRun> &tessivane, bool both_types,
                           int rounds, const char *path, const std::string &dir,
                           std::vector<std::vector<double>> &round_seconds)
{
    std::vector<Run> best(tessivane.size());
    std::vector<bool> tried(tessivane.size(), false);
    round_seconds.assign((size_t)rounds, std::vector<double>(tessivane.size(), 0.0));
    std::string first_stream, first_label;
    for (int round = 0; round < rounds; round++) {
        for (size_t i : RoundOrder(tessivane.size(), both_types, round)) {
            const TessivaneRun &t = tessivane[i];
            bool failed_before = false;
            for (size_t j = 0; j < best.size(); j++)
                failed_before = failed_before || (tried[j] && !best[j].failure.empty() && tessivane[j].tuning == t.tuning);
            if (failed_before) {
                if (!tried[i]) {
                    best[i].label = t.label;
                    best[i].made = false;
                }
                tried[i] = true;
                continue;
            }
            Run r = RunTessivane(program, t.label, t.threads, t.tuning, path, dir);
            if (r.failure.empty()) {
                round_seconds[(size_t)round][i] = r.seconds;
                if (first_label.empty()) {
                    first_stream = r.compressed;
                    first_label = r.label;
                } else if (r.compressed != first_stream) {
                    printf("| %s | THE STREAM OF %s (round %d) DIFFERS FROM THAT OF %s |\n", Basename(path),
                           r.label.c_str(), round + 1, first_label.c_str());
                }
            }
            if (!tried[i] || !r.failure.empty() || (best[i].failure.empty() && r.seconds < best[i].seconds))
                best[i] = r;
            tried[i] = true;
        }
    }
    return best;
}

// "1.07 1.12 1.09": the ratio of run a to run b in every round in which both were made.
std::string RoundRatios(const std::vector<std::vector<double>> &round_seconds, size_t a, size_t b)
{
    std::string text;
    char ratio[32];
    for (const std::vector<double> &seconds : round_seconds) {
        if (seconds[a] <= 0 || seconds[b] <= 0)
            continue;
        snprintf(ratio, sizeof ratio, "%s%.2f", text.empty() ? "" : " ", seconds[a] / seconds[b]);
        text += ratio;
    }
    return text;
}

} // namespace

int main(int argc, char **argv)
{
    std::string hash = "24", pool = "5120", type = "i", program = TESSIVANE_PROGRAM;
    bool tuned = false, both_types = false, pool_given = false;
    int rounds = 1;
    std::vector<const Tool *> tools = ChosenTools("zstd-T1,zstd-T0,xz,lz4");
    int opt;
    while ((opt = getopt(argc, argv, "b:t:exr:c:p:")) != -1) {
        if (opt == 'c') {
            tools = ChosenTools(optarg);
            continue;
        }
        if (opt == 'r') {
            char *end;
            const long value = strtol(optarg, &end, 10);
            if (*end != '\0' || value < 1 || value > 100)
                Usage();
            rounds = (int)value;
            continue;
        }
        if (opt == 'p') {
            // Tessivane runs in a scratch directory: the whole path.
            char resolved[PATH_MAX];
            program = realpath(optarg, resolved) ? resolved : optarg;
            continue;
        }
        tuned = true;
        if (opt == 'b')
            hash = optarg;
        else if (opt == 't')
            pool = optarg, pool_given = true;
        else if (opt == 'e')
            type = "e";
        else if (opt == 'x')
            both_types = true;
        else
            Usage();
    }
    if (optind == argc || (both_types && type == "e"))
        Usage();
    const std::vector<std::string> tuning = tuned ? std::vector<std::string>{hash, pool, type} : std::vector<std::string>{};
    const std::vector<std::string> external = {hash, pool, "e"};
    const std::string pool_note = pool_given ? " (pool " + pool + " MB)" : "";
    std::vector<TessivaneRun> tessivane = {
        {"Tessivane" + pool_note, nullptr, tuning},
        {"Tessivane THREADS=0" + pool_note, "0", tuning},
    };
    if (both_types) {
        tessivane.push_back({"Tessivane external" + pool_note, nullptr, external});
        tessivane.push_back({"Tessivane external THREADS=0" + pool_note, "0", external});
    }

    char dir_template[] = "/tmp/bench_compress.XXXXXX";
    if (!mkdtemp(dir_template))
        Fail("can't make a scratch directory");
    const std::string dir = dir_template;
    const std::string temp = dir + "/tool.out";
    CleanUpOnSignals(dir, {"tool.out", "out.Tessivane", RATIO_GRAPH_FILE, SWAP_FILE});

    printf("Tessivane (%s): %s. Wall times in seconds, speeds in MiB/s of input, peak RSS in MiB;\n"
           "\"index\" is Tessivane's start to its first encoding line, \"encode\" the encoding%s.\n\n",
           program.c_str(),
           tuned ? ("hash " + hash + " bits, " + pool + " MB " +
                    (both_types ? "internal and external" : type == "e" ? "external" : "internal") + " pool")
                       .c_str()
                 : "default tuning",
           rounds > 1 ? ("; each Tessivane row the fastest of " + std::to_string(rounds) + " rounds").c_str() : "");
    printf("| file | MiB | program | ratio | wall s | index s | encode s | MiB/s | x zstd -19 -T1 | peak RSS | decode MiB/s |\n");
    printf("|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|\n");

    // (input MiB, single-threaded seconds, threaded seconds) per file, and
    // with -x the same of the external runs
    std::vector<std::vector<double>> times, external_times;
    std::vector<std::string> external_rounds; // with -x: the ratios of every round
    std::string summary; // the lines after the table
    for (int a = optind; a < argc; a++) {
        // Tessivane runs in the scratch directory: give it the whole path.
        char resolved[PATH_MAX];
        if (!realpath(argv[a], resolved))
            Fail(std::string("can't find ") + argv[a]);
        const char *path = resolved;
        const std::string input = ReadAll(path);
        const double in_mb = input.size() / MB;

        std::vector<std::vector<double>> round_seconds;
        std::vector<Run> runs = RunRounds(program, tessivane, both_types, rounds, path, dir, round_seconds);
        bool all_ran = true;
        for (Run &r : runs) {
            bool round_trip = true;
            if (r.made && r.failure.empty())
                r.decode_mbs = TessivaneDecodeSpeed(r.compressed, input, round_trip);
            else
                all_ran = false;
            if (!round_trip)
                printf("| %s | %s: ROUND TRIP FAILED |\n", Basename(path), r.label.c_str());
        }
        for (size_t i = 1; all_ran && i < runs.size(); i++)
            if (runs[i].compressed != runs[0].compressed)
                printf("| %s | THE STREAM OF %s DIFFERS FROM THAT OF %s |\n", Basename(path), runs[i].label.c_str(),
                       runs[0].label.c_str());
        const size_t tessivane_runs = runs.size();

        for (const Tool *tool : tools) {
            runs.push_back(RunTool(tool->label, tool->argv, path, temp));
            if (tool->decoder == Tool::kZstd)
                runs.back().decode_mbs = ZstdDecodeSpeed(runs.back().compressed, input.size());
            else if (tool->decoder == Tool::kLz4)
                runs.back().decode_mbs = Lz4DecodeSpeed(runs.back().compressed, input.size());
        }

        const double reference = SecondsOf(runs, "zstd -19 -T1");
        for (const Run &r : runs)
            PrintRow(Basename(path), in_mb, r, input.size(), reference);
        std::vector<uint8_t> copy(input.size());
        printf("| %s | %.0f | memcpy | 1.000 | - | - | - | - | - | - | %.0f |\n", Basename(path), in_mb,
               BestSpeed(input.size(), [&] { memcpy(copy.data(), input.data(), input.size()); }));
        AppendSummary(summary, Basename(path), runs, tessivane_runs);
        fflush(stdout);
        if (all_ran) {
            times.push_back({in_mb, runs[0].seconds, runs[1].seconds});
            if (both_types) {
                external_times.push_back({in_mb, runs[2].seconds, runs[3].seconds});
                external_rounds.push_back(RoundRatios(round_seconds, 2, 0) + "; " + RoundRatios(round_seconds, 3, 1));
            }
        }
    }
    unlink(temp.c_str());
    unlink((dir + "/" RATIO_GRAPH_FILE).c_str());
    unlink((dir + "/" SWAP_FILE).c_str());
    rmdir(dir.c_str());

    if (!summary.empty())
        printf("\nTessivane against zstd (speed: zstd's wall time over Tessivane's), its trees, and its peak RSS "
               "with threads:\n%s",
               summary.c_str());

    // Linearity: the wall time of each input against that of the one before
    // it and that of the first.
    if (times.size() > 1)
        printf("\nTessivane wall time against smaller inputs (single-threaded; THREADS=0):\n");
    for (size_t i = 1; i < times.size(); i++)
        printf("  t(%.0f MiB) / t(%.0f MiB) = %.2f; %.2f for %.1fx the input;   / t(%.0f MiB) = %.2f; %.2f\n",
               times[i][0], times[i - 1][0], times[i][1] / times[i - 1][1], times[i][2] / times[i - 1][2],
               times[i][0] / times[i - 1][0], times[0][0], times[i][1] / times[0][1], times[i][2] / times[0][2]);
    if (!external_times.empty())
        printf("\nTessivane wall time with external trees against internal ones (single-threaded; THREADS=0):\n");
    for (size_t i = 0; i < external_times.size(); i++)
        printf("  %.0f MiB: %.2f; %.2f%s\n", external_times[i][0], external_times[i][1] / times[i][1],
               external_times[i][2] / times[i][2],
               rounds > 1 ? ("   (round by round: " + external_rounds[i] + ")").c_str() : "");
    return 0;
}
