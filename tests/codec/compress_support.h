// compress_support.h - test support for the encoder: builds an index and compresses in a child process, and makes test sources.
//
// Every compression of these tests runs in a forked child of its own, in a
// private scratch directory (the ratio-graph file and the swap file land
// there) with its standard output in a file, and hands back a payload of
// bytes: a test may limit the child's resources or make it fail without
// touching the test process.
#pragma once

#include "compression_run.h"
#include "console.h"
#include "compress_sources.h"

#include <gtest/gtest.h>
#include "platform.h"
#include "run_program.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

struct Tuning {
    int32_t hash_bits = 10;
    int32_t pool_mb = 16;
    int32_t tree_type = BTREES_INTERNAL;
    int32_t threads = 1;
};

struct ChildResult {
    int exit_code = -1;
    std::string payload;     // what the body returned (empty if it exited)
    std::string out;         // the child's standard output
    std::string ratio_graph; // the ratio-graph file in its working directory
};

// Runs body in a forked child, in a scratch directory of its own.
inline ChildResult RunInChild(const std::function<std::string()> &body)
{
    const std::string dir = MakeScratchDir();
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open((dir + "/stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || chdir(dir.c_str()) != 0)
            _exit(120);
        dup2(fd, 1);
        close(fd);
        std::string payload = body();
        fflush(stdout);
        std::ofstream("payload.bin", std::ios::binary).write(payload.data(), (std::streamsize)payload.size());
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ChildResult r;
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = ReadFileBytes(dir + "/stdout.txt");
    r.payload = ReadFileBytes(dir + "/payload.bin");
    r.ratio_graph = ReadFileBytes(dir + "/" RATIO_GRAPH_FILE);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return r;
}

// A source buffer as the compression run makes it: the bytes and 512 zero
// bytes behind them. Lives until the child ends.
inline uint8_t *SourceBuffer(const std::string &bytes)
{
    uint8_t *source = (uint8_t *)calloc(bytes.size() + 512, 1);
    memcpy(source, bytes.data(), bytes.size());
    return source;
}

inline std::string Comma(uint64_t value)
{
    char text[27];
    return _ui64toaTAVUcomma(value, text, 10);
}

// What one compression of these tests works with: its settings (console on
// standard output, the files in the working directory), the index, the
// scratch and the match finder. Lives until the child ends.
struct Prepared {
    CompressionSettings settings;
    Index index;
    IndexScratch *scratch = nullptr;
    MatchFinder finder;
    TvStatus status = TV_OK; // what the build returned
};

// The settings of a compression of these tests with the given tuning.
inline CompressionSettings SettingsFor(const Tuning &t)
{
    CompressionSettings settings;
    settings.HashInBITS_GLOBAL = t.hash_bits;
    settings.RAMpoolInKB_GLOBAL = t.pool_mb;
    settings.BSTorBtree = t.tree_type;
    settings.threads = t.threads;
    settings.console = stdout;
    settings.input_name = "source";
    return settings;
}

// The Target Buffer of these tests: the temporary trees of one pass need at
// most one node per position.
inline uint64_t TargetSize(uint64_t size) { return size * 300 + (1 << 20); }

// In the child: builds the index over source with the given tuning (its
// console lines go to the child's output, like the ratio-graph record) and
// sets a match finder over it.
inline Prepared *PrepareIndex(const uint8_t *source, uint64_t size, const Tuning &t)
{
    Prepared *p = new Prepared;
    p->settings = SettingsFor(t);
    Index_Init(&p->index, &p->settings);
    if (IndexScratch_Create(&p->scratch) != TV_OK)
        _exit(121);
    uint8_t *target = (uint8_t *)calloc(TargetSize(size), 1);
    p->status = BuildIndex(&p->index, p->scratch, source, size, target, TargetSize(size));
    if (MatchFinder_Init(&p->finder, &p->index, p->scratch, source, size) != TV_OK)
        _exit(122);
    return p;
}

// In the child: the whole compression of bytes through the run's entry
// point; returns the stream. A failure ends the child with 100 + its status.
inline std::string CompressHere(const std::string &bytes, const Tuning &t)
{
    uint8_t *source = SourceBuffer(bytes);
    const CompressionSettings settings = SettingsFor(t);
    CompressionRun *run;
    if (CompressionRun_Create(&settings, &run) != TV_OK)
        _exit(121);
    std::vector<uint8_t> target(TargetSize(bytes.size()));
    uint64_t n = 0;
    TvStatus status = CompressionRun_Compress(run, source, bytes.size(), target.data(), target.size(), &n);
    CompressionRun_Free(run);
    if (status != TV_OK) {
        fflush(stdout);
        _exit(100 + (int)status);
    }
    return std::string((const char *)target.data(), n);
}

// The stream of bytes and everything the encoder printed: the lines
// between the run's "Compressing" line and its speed line (both of which
// must be there).
inline ChildResult CompressInChild(const std::string &bytes, const Tuning &t = {})
{
    ChildResult r = RunInChild([&] { return CompressHere(bytes, t); });
    const std::string compressing = "Compressing " + Comma(bytes.size()) + " bytes ...\n";
    const size_t mark = r.out.find(compressing);
    const size_t speed = r.out.rfind("RAM-to-RAM performance: ");
    EXPECT_NE(mark, std::string::npos) << r.out;
    EXPECT_NE(speed, std::string::npos) << r.out;
    if (mark != std::string::npos && speed != std::string::npos && speed > mark) {
        EXPECT_TRUE(std::regex_match(r.out.substr(speed), std::regex("RAM-to-RAM performance: [0-9]+ B/s\\.\n")));
        r.out = r.out.substr(mark + compressing.size(), speed - mark - compressing.size());
    }
    return r;
}
