// bench_compress.cpp - compression benchmark: Tessivane's index build and encoding beside zstd -19, xz -9 and lz4 -9.
//
// Usage: bench_compress [-b hashbits] [-t treesize_mb] [-e] FILE...
//
// For every file, in a child process of its own (so that its peak resident
// memory is its own): read the file, build the index, encode, and decode the
// stream again (checked against the input). The build and the encoding are
// timed separately. Then the same file goes through the zstd, xz and lz4
// programs (as a user would run them), whose times and peak memory come from
// the operating system, and the zstd and lz4 outputs are decoded in-process
// with their libraries beside Tessivane's decoder and memcpy. The defaults
// are the program's defaults (hash 24 bits, 5,120 MB internal pool).
#include "codec.h"
#include "index.h"

#include <lz4frame.h>
#include <zstd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint64_t TARGET_MARGIN = 335544832;
constexpr double MB = 1048576.0;

double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string ReadAll(const char *path)
{
    FILE *f = fopen(path, "rb");
    if (!f) {
        fprintf(stderr, "bench_compress: can't read %s\n", path);
        exit(2);
    }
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

struct OwnResult {
    uint64_t input, output;
    double build_s, encode_s, decode_mbs, memcpy_mbs;
    long peak_kb;
    int round_trip_ok;
};

// The child: Tessivane on one file, console output of the index and the
// encoder sent to /dev/null.
OwnResult MeasureOwn(const char *path)
{
    std::string input = ReadAll(path);
    OwnResult r = {};
    r.input = input.size();
    uint8_t *source = (uint8_t *)calloc(input.size() + 512, 1);
    uint8_t *target = (uint8_t *)calloc(1, input.size() + TARGET_MARGIN); // the builder expects it zero-filled
    memcpy(source, input.data(), input.size());
    GLOBAL_SourceBlock = source;
    GLOBAL_SourceSize = input.size();
    GLOBAL_CurrentPositionForReading_TAILforLookAhead = source;
    for (uint8_t *&cursor : GLOBAL_CurrentPositionForReading_TAILforLookAhead_ARRAY)
        cursor = source;

    fflush(stdout);
    int saved = dup(1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    double t0 = Now();
    BuildIndex(path, source, input.size(), target, input.size() + TARGET_MARGIN);
    double t1 = Now();
    r.output = Compress(target, source, 0, input.size());
    double t2 = Now();
    fflush(stdout);
    dup2(saved, 1);
    r.build_s = t1 - t0;
    r.encode_s = t2 - t1;

    std::vector<uint8_t> stream(target, target + r.output);
    stream.resize(r.output + 512);
    std::vector<uint8_t> decoded(input.size() + 512);
    uint64_t got = Decompress(decoded.data(), decoded.size(), stream.data(), r.output);
    r.round_trip_ok = got == input.size() && memcmp(decoded.data(), input.data(), input.size()) == 0;
    r.decode_mbs = BestSpeed(input.size(), [&] { Decompress(decoded.data(), decoded.size(), stream.data(), r.output); });
    r.memcpy_mbs = BestSpeed(input.size(), [&] { memcpy(decoded.data(), input.data(), input.size()); });

    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    r.peak_kb = usage.ru_maxrss;
    return r;
}

OwnResult MeasureOwnInChild(const char *path)
{
    int fds[2];
    if (pipe(fds) != 0)
        exit(2);
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        OwnResult r = MeasureOwn(path);
        (void)!write(fds[1], &r, sizeof r);
        _exit(0);
    }
    close(fds[1]);
    OwnResult r = {};
    ssize_t got = read(fds[0], &r, sizeof r);
    close(fds[0]);
    int status;
    waitpid(pid, &status, 0);
    if (got != (ssize_t)sizeof r) {
        fprintf(stderr, "bench_compress: the measurement of %s failed\n", path);
        exit(2);
    }
    return r;
}

struct ToolResult {
    uint64_t output;
    double seconds;
    long peak_kb;
    std::string compressed;
};

// Runs "tool args < input > out" and measures its wall time and peak memory.
ToolResult RunTool(const std::vector<std::string> &argv, const char *input, const std::string &out)
{
    fflush(stdout);
    double t0 = Now();
    pid_t pid = fork();
    if (pid == 0) {
        int in = open(input, O_RDONLY);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || o < 0)
            _exit(127);
        dup2(in, 0);
        dup2(o, 1);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status;
    struct rusage usage;
    wait4(pid, &status, 0, &usage);
    ToolResult r = {};
    r.seconds = Now() - t0;
    r.peak_kb = usage.ru_maxrss;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "bench_compress: %s failed\n", argv[0].c_str());
        exit(2);
    }
    r.compressed = ReadAll(out.c_str());
    r.output = r.compressed.size();
    return r;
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

} // namespace

int main(int argc, char **argv)
{
    int opt;
    while ((opt = getopt(argc, argv, "b:t:e")) != -1) {
        if (opt == 'b')
            HashInBITS_GLOBAL = atoi(optarg);
        else if (opt == 't')
            RAMpoolInKB_GLOBAL = atoi(optarg);
        else if (opt == 'e')
            BSTorBtree = BTREES_EXTERNAL;
        else {
            fprintf(stderr, "usage: bench_compress [-b hashbits] [-t treesize_mb] [-e] FILE...\n");
            return 2;
        }
    }
    if (optind == argc) {
        fprintf(stderr, "usage: bench_compress [-b hashbits] [-t treesize_mb] [-e] FILE...\n");
        return 2;
    }
    printf("Tessivane: hash %d bits, %d MB %s pool. Speeds in MB/s of input (MB = 2^20 bytes), peak RSS in MiB.\n\n",
           HashInBITS_GLOBAL, RAMpoolInKB_GLOBAL, BSTorBtree == BTREES_EXTERNAL ? "external" : "internal");
    printf("| file | MB | program | ratio | build s | encode s | compress MB/s | peak RSS | decode MB/s |\n");
    printf("|---|---:|---|---:|---:|---:|---:|---:|---:|\n");

    std::vector<std::pair<double, double>> own_times; // (input MB, build + encode seconds)
    std::string temp = "/tmp/bench_compress." + std::to_string(getpid());
    for (int a = optind; a < argc; a++) {
        const char *path = argv[a];
        OwnResult own = MeasureOwnInChild(path);
        const double in_mb = own.input / MB;
        const double total = own.build_s + own.encode_s;
        own_times.push_back({in_mb, total});
        printf("| %s | %.1f | Tessivane%s | %.3f | %.2f | %.2f | %.2f | %.0f | %.0f |\n", Basename(path), in_mb,
               own.round_trip_ok ? "" : " (ROUND TRIP FAILED)", (double)own.input / own.output, own.build_s,
               own.encode_s, in_mb / total, own.peak_kb / 1024.0, own.decode_mbs);

        struct Tool {
            const char *label;
            std::vector<std::string> argv;
            int decoder; // 0 none, 1 zstd, 2 lz4
        };
        const Tool tools[] = {
            {"zstd -19", {"zstd", "-19", "-q", "-c", "--no-progress"}, 1},
            {"xz -9", {"xz", "-9", "-c", "-T1"}, 0},
            {"lz4 -9", {"lz4", "-9", "-q", "-c"}, 2},
        };
        for (const Tool &tool : tools) {
            ToolResult r = RunTool(tool.argv, path, temp);
            double decode = tool.decoder == 1   ? ZstdDecodeSpeed(r.compressed, own.input)
                            : tool.decoder == 2 ? Lz4DecodeSpeed(r.compressed, own.input)
                                                : 0;
            char decode_text[32] = "-";
            if (tool.decoder)
                snprintf(decode_text, sizeof decode_text, "%.0f", decode);
            printf("| %s | %.1f | %s | %.3f | - | %.2f | %.2f | %.0f | %s |\n", Basename(path), in_mb, tool.label,
                   (double)own.input / r.output, r.seconds, in_mb / r.seconds, r.peak_kb / 1024.0, decode_text);
        }
        printf("| %s | %.1f | memcpy | 1.000 | - | - | - | - | %.0f |\n", Basename(path), in_mb, own.memcpy_mbs);
        fflush(stdout);
    }
    unlink(temp.c_str());

    // Linearity: the time of every input against that of the smallest.
    size_t smallest = 0;
    for (size_t i = 0; i < own_times.size(); i++)
        if (own_times[i].first < own_times[smallest].first)
            smallest = i;
    if (own_times.size() > 1)
        printf("\nTessivane build + encode against the smallest input:\n");
    for (size_t i = 0; i < own_times.size(); i++)
        if (i != smallest)
            printf("  t(%.0f MB) / t(%.0f MB) = %.2f for %.1fx the input\n", own_times[i].first,
                   own_times[smallest].first, own_times[i].second / own_times[smallest].second,
                   own_times[i].first / own_times[smallest].first);
    return 0;
}
