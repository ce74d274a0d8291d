// compress_support.h - test support for the encoder: builds an index and compresses in a child process, and makes test sources.
//
// The index allocates its hash pot and pool and never frees them, and the
// match finder keeps file-scope state, so every compression of these tests
// runs in a forked child of its own: the test process stays clean and
// sanitizers see nothing left behind. The child works in a private scratch
// directory (the ratio-graph file and the swap file land there) with its
// standard output in a file, and hands back a payload of bytes.
#pragma once

#include "codec.h"
#include "index.h"
#include "compress_sources.h"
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
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

struct Tuning {
    int32_t hash_bits = 10;
    int32_t pool_mb = 16;
    int32_t tree_type = BTREES_INTERNAL;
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

// In the child: points the source globals and cursors at source and builds
// the index over it with the given tuning (its console lines go to the
// child's output, like the ratio-graph record).
inline void PrepareIndex(uint8_t *source, uint64_t size, const Tuning &t)
{
    HashInBITS_GLOBAL = t.hash_bits;
    RAMpoolInKB_GLOBAL = t.pool_mb;
    BSTorBtree = t.tree_type;
    GLOBAL_SourceBlock = source;
    GLOBAL_SourceSize = size;
    GLOBAL_CurrentPositionForReading_TAILforLookAhead = source;
    for (uint8_t *&cursor : GLOBAL_CurrentPositionForReading_TAILforLookAhead_ARRAY)
        cursor = source;
    // The temporary trees of one pass need at most one node per position.
    uint64_t scratch_size = size * 300 + (1 << 20);
    uint8_t *scratch = (uint8_t *)calloc(scratch_size, 1);
    BuildIndex("source", source, size, scratch, scratch_size);
}

// In the child: the whole compression of bytes, as the run does it; returns the stream.
inline std::string CompressHere(const std::string &bytes, const Tuning &t)
{
    uint8_t *source = SourceBuffer(bytes);
    PrepareIndex(source, bytes.size(), t);
    std::vector<uint8_t> target(bytes.size() + bytes.size() / 7 + 64);
    printf("<compress>\n");
    time1 = Platform_CalendarSeconds();
    uint64_t n = Compress(target.data(), source, 0, bytes.size());
    return std::string((const char *)target.data(), n);
}

// The stream of bytes and everything the encoder printed (from its first line on).
inline ChildResult CompressInChild(const std::string &bytes, const Tuning &t = {})
{
    ChildResult r = RunInChild([&] { return CompressHere(bytes, t); });
    size_t mark = r.out.find("<compress>\n");
    if (mark != std::string::npos)
        r.out = r.out.substr(mark + 11);
    return r;
}
