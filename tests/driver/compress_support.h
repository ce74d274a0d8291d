// compress_support.h - test support for the compression run through the real program: runs, round trips and test inputs.
#pragma once

#include "../codec/compress_sources.h"
#include "run_program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <random>
#include <string>
#include <vector>

// Small tuning for every run that touches memory: 2^12 slots per order and
// a 64 MB pool in RAM.
inline const std::vector<std::string> kSmallTuning = {"12", "64", "i"};

inline RunResult Tessivane(const std::vector<std::string> &args, const std::string &cwd, const RunOptions &base = {})
{
    std::vector<std::string> argv = {TESSIVANE_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options = base;
    options.cwd = cwd;
    return RunProgram(argv, options);
}

// Compresses in/out names inside dir with the given tuning; returns the run.
inline RunResult CompressFile(const std::string &dir, const std::string &in, const std::string &out,
                              const std::vector<std::string> &tuning = kSmallTuning)
{
    std::vector<std::string> args = {in, out};
    args.insert(args.end(), tuning.begin(), tuning.end());
    return Tessivane(args, dir);
}

// Decompresses dir/name (which must end in .Tessivane) and returns what came out.
inline std::string DecompressFile(const std::string &dir, const std::string &name)
{
    RunOptions options;
    options.stdout_path = dir + "/decoded.out";
    RunResult r = Tessivane({name}, dir, options);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return ReadFileBytes(dir + "/decoded.out");
}

inline bool EndsWith(const std::string &text, const std::string &end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Names in dir other than the given ones (a temporary file left behind shows here).
inline std::vector<std::string> OtherFiles(const std::string &dir, const std::vector<std::string> &known)
{
    std::vector<std::string> others;
    DIR *d = opendir(dir.c_str());
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != ".." && std::find(known.begin(), known.end(), name) == known.end())
            others.push_back(name);
    }
    closedir(d);
    return others;
}

// Writes bytes to dir/in.txt, compresses them into dir/in.txt.Tessivane and
// returns the stream; the run must succeed.
inline std::string CompressBytes(const std::string &dir, const std::string &bytes,
                                 const std::vector<std::string> &tuning = kSmallTuning)
{
    WriteFileBytes(dir + "/in.txt", bytes);
    RunResult r = CompressFile(dir, "in.txt", "in.txt.Tessivane", tuning);
    EXPECT_EQ(r.exit_code, 0) << r.out.substr(r.out.size() > 2000 ? r.out.size() - 2000 : 0);
    return ReadFileBytes(dir + "/in.txt.Tessivane");
}

// English-like lines from a small vocabulary, one line in five a repeat of
// an earlier one, as in real corpora.
inline std::string WordText(size_t size, uint32_t seed)
{
    static const char *const words[] = {"the",    "of",    "and",    "to",     "compression", "window", "tree",
                                        "block",  "match", "stream", "literal", "index",      "a",      "is",
                                        "for",    "with",  "that",   "which",  "building",    "order",  "hash"};
    std::mt19937 rng(seed);
    std::vector<std::string> lines;
    std::string s;
    while (s.size() < size) {
        std::string line;
        if (!lines.empty() && rng() % 5 == 0) {
            line = lines[rng() % lines.size()];
        } else {
            int n = 6 + (int)(rng() % 14);
            for (int i = 0; i < n; i++) {
                uint32_t r = rng() % 1000;
                line += (i ? " " : "") + std::string(words[(r * r / 1000) * 21 / 1000]);
            }
            line += ".\n";
            lines.push_back(line);
        }
        s += line;
    }
    s.resize(size);
    return s;
}

// Real text: this machine's C headers in name order, up to size bytes.
inline std::string SystemHeaderText(size_t size)
{
    std::string text;
    FILE *list = popen("find /usr/include -name '*.h' -type f 2>/dev/null | LC_ALL=C sort", "r");
    if (!list)
        return text;
    char path[4096];
    while (text.size() < size && fgets(path, sizeof path, list)) {
        path[strcspn(path, "\n")] = '\0';
        text += ReadFileBytes(path);
    }
    pclose(list);
    if (text.size() > size)
        text.resize(size);
    return text;
}
