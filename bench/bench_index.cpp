// bench_index.cpp - times whole index builds over 1, 4 and 16 MB of real text, with the time, the key rate and the peak memory of each.
//
// Usage: bench_index [textfile [MiB ...]]
//
// With sizes after the file, only those prefixes of it are built, with the
// default 24-bit hash: bench_index /work/corpus/linux-16MiB.tar 5 16.
// Without a file the text is gathered from what every Debian machine has
// (/usr/share/dict/words if present, /usr/share/common-licenses, the
// copyright files under /usr/share/doc), then, while that falls short of
// 16 MB, from documentation texts and C headers; identical files are taken
// once. Each build runs in a forked child of its own, in a scratch
// directory, exactly as the compressor's driver sets it up: a source buffer
// of size + 512 bytes, a Target Buffer of size + 335,544,832 bytes, and the
// default 5,120 MB internal pool, so that its peak resident memory
// (ru_maxrss of that child alone) is the build's own.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "index.h"

namespace {

const uint64_t MB = 1 << 20;
const uint64_t TARGET_BUFFER_EXTRA = 335544832;
const uint64_t LARGEST = 16 * MB;

std::string ReadFile(const std::filesystem::path &path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

// Appends the regular files under root (or root itself) whose names pass
// `want`, each distinct content once, until the text holds `limit` bytes.
template <typename Want>
void Gather(std::string *text, std::set<size_t> *seen, const std::string &root, Want want, uint64_t limit)
{
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_regular_file(root, ec)) {
        files.push_back(root);
    } else if (std::filesystem::is_directory(root, ec)) {
        for (auto it = std::filesystem::recursive_directory_iterator(
                 root, std::filesystem::directory_options::skip_permission_denied, ec);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            if (it->is_regular_file(ec) && !it->is_symlink(ec) && want(it->path()))
                files.push_back(it->path());
    }
    std::sort(files.begin(), files.end()); // the same corpus on every run
    for (const auto &path : files) {
        if (text->size() >= limit)
            return;
        std::string bytes = ReadFile(path);
        if (!bytes.empty() && seen->insert(std::hash<std::string>{}(bytes)).second)
            *text += bytes;
    }
}

std::string GatherText()
{
    std::string text;
    std::set<size_t> seen;
    auto any = [](const std::filesystem::path &) { return true; };
    Gather(&text, &seen, "/usr/share/dict/words", any, LARGEST);
    Gather(&text, &seen, "/usr/share/common-licenses", any, LARGEST);
    Gather(&text, &seen, "/usr/share/doc", [](const std::filesystem::path &p) { return p.filename() == "copyright"; }, LARGEST);
    Gather(&text, &seen, "/usr/share", [](const std::filesystem::path &p) { return p.extension() == ".txt"; }, LARGEST);
    Gather(&text, &seen, "/usr/include", [](const std::filesystem::path &p) { return p.extension() == ".h"; }, LARGEST);
    return text;
}

double Now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

struct Result {
    bool ok = false;
    double seconds = 0;
    uint64_t keys = 0;
    uint64_t passes = 0;
    long peak_kb = 0;
};

uint64_t NumberAfter(const std::string &text, const std::string &before, const std::string &after)
{
    size_t end = text.find(after);
    if (end == std::string::npos)
        return 0;
    size_t start = text.rfind(before, end);
    if (start == std::string::npos)
        return 0;
    std::string digits;
    for (char c : text.substr(start + before.size(), end - start - before.size()))
        if (c >= '0' && c <= '9')
            digits += c;
    return digits.empty() ? 0 : std::stoull(digits);
}

// One build in a forked child, in a scratch directory with its output in a file.
Result TimeBuild(const std::string &text, uint64_t size, int32_t bits)
{
    char pattern[] = "/tmp/bench-index-XXXXXX";
    Result result;
    if (mkdtemp(pattern) == nullptr)
        return result;
    const std::string dir = pattern;
    fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        if (chdir(dir.c_str()) != 0 || freopen("out.txt", "w", stdout) == nullptr)
            _exit(100);
        CompressionSettings settings;
        settings.HashInBITS_GLOBAL = bits;
        settings.console = stdout;
        settings.input_name = "bench.txt";
        Index index;
        Index_Init(&index, &settings);
        IndexScratch *scratch;
        uint8_t *source = (uint8_t *)calloc(1, size + 512);
        uint8_t *target = (uint8_t *)calloc(1, size + TARGET_BUFFER_EXTRA);
        if (source == nullptr || target == nullptr || IndexScratch_Create(&scratch) != TV_OK)
            _exit(101);
        memcpy(source, text.data(), size);
        double start = Now();
        const TvStatus status = BuildIndex(&index, scratch, source, size, target, size + TARGET_BUFFER_EXTRA);
        double seconds = Now() - start;
        if (status != TV_OK)
            _exit(102);
        fflush(stdout);
        FILE *time_file = fopen("seconds.txt", "w");
        fprintf(time_file, "%.6f\n", seconds);
        fclose(time_file);
        _exit(0);
    }
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    result.peak_kb = usage.ru_maxrss;
    const std::string out = ReadFile(dir + "/out.txt");
    result.seconds = std::atof(ReadFile(dir + "/seconds.txt").c_str());
    result.keys = NumberAfter(out, "SNIPS = ", " keys in");
    result.passes = NumberAfter(out, ") x ", " passes =");
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return result;
}

} // namespace

int main(int argc, char **argv)
{
    std::string text = argc > 1 ? ReadFile(argv[1]) : GatherText();
    if (text.empty()) {
        fprintf(stderr, "bench_index: no text to build from\n");
        return 1;
    }
    std::vector<uint64_t> sizes;
    for (int k = 2; k < argc; k++) {
        char *end;
        const unsigned long long mib = strtoull(argv[k], &end, 10);
        if (*end != '\0' || mib == 0 || mib > 4096) {
            fprintf(stderr, "bench_index: a size is a whole number of MiB from 1 to 4096: %s\n", argv[k]);
            return 1;
        }
        sizes.push_back(mib * MB);
    }
    const std::vector<int32_t> hashes = sizes.empty() ? std::vector<int32_t>{24, 16} : std::vector<int32_t>{24};
    if (sizes.empty())
        sizes = {1 * MB, 4 * MB, LARGEST};
    const uint64_t largest = *std::max_element(sizes.begin(), sizes.end());
    const bool repeated = text.size() < largest;
    while (text.size() < largest)
        text += text.substr(0, std::min<uint64_t>(text.size(), largest - text.size()));
    printf("Index build: all 15 orders, internal pool of 5,120 MB, Target Buffer of size + 335,544,832 bytes\n");
    printf("text: %s%s\n\n", argc > 1 ? argv[1] : "gathered from /usr/share and /usr/include",
           repeated ? " (shorter than the largest size, repeated to length)" : "");
    printf("%6s %5s %9s %14s %12s %7s %10s\n", "input", "hash", "seconds", "keys", "keys/s", "passes", "peak RSS");
    for (int32_t bits : hashes) {
        double first = 0, last = 0;
        for (uint64_t size : sizes) {
            Result r = TimeBuild(text, size, bits);
            if (!r.ok) {
                printf("%4lluMB %3dbit  build failed\n", (unsigned long long)(size / MB), bits);
                continue;
            }
            printf("%4lluMB %3dbit %9.3f %14llu %12.0f %7llu %7ld MB\n", (unsigned long long)(size / MB), bits, r.seconds,
                   (unsigned long long)r.keys, (double)r.keys / r.seconds, (unsigned long long)r.passes, r.peak_kb / 1024);
            if (size == sizes.front())
                first = r.seconds;
            last = r.seconds;
        }
        if (first > 0 && sizes.size() > 1)
            printf("  %d-bit hash: t(%llu MB) / t(%llu MB) = %.1f\n\n", bits, (unsigned long long)(sizes.back() / MB),
                   (unsigned long long)(sizes.front() / MB), last / first);
    }
    return 0;
}
