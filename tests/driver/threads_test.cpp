// threads_test.cpp - TESSIVANE_THREADS through the real program: the values it refuses, the same stream and lines for every thread count, the processors of a threaded run.
#include "compress_support.h"
#include "index.h"
#include "processors.h"
#include "program_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <regex>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// The console of a compression with its measured figures (speeds, times and
// what is computed from them) replaced by '#'.
std::string Masked(const std::string &out)
{
    static const std::regex measured(
        "(Speed: )[0-9,]+( B/s)|(ETA: )[0-9.]+( hours)|(RAM-to-RAM performance: )[0-9]+( B/s)|"
        "(Per Second: )[0-9,]+( SNIPS)|( keys in )[0-9,]+( seconds)|(during loading traversing all orders: )[0-9,]+( IOPS)");
    return std::regex_replace(out, measured, "$1$3$5$7$9$11#$2$4$6$8$10$12");
}

struct Outcome {
    RunResult run;
    std::string stream, ratio_graph, swap_file; // the swap file: empty for trees in RAM
};

// Compresses bytes with the given tuning and TESSIVANE_THREADS ("": unset)
// on `processors` processors, in a directory of its own.
Outcome CompressWithThreads(const std::string &bytes, const std::vector<std::string> &tuning, const char *threads,
                            int processors = 4)
{
    Scratch scratch;
    scratch.Put("in.txt", bytes);
    RunOptions options;
    options.environment = {threads ? "TESSIVANE_THREADS=" + std::string(threads) : "TESSIVANE_THREADS"};
    options.processors = processors;
    std::vector<std::string> args = {"in.txt", "in.txt.Tessivane"};
    args.insert(args.end(), tuning.begin(), tuning.end());
    Outcome o;
    o.run = scratch.Run(args, options);
    o.stream = ReadFileBytes(scratch.dir + "/in.txt.Tessivane");
    o.ratio_graph = ReadFileBytes(scratch.dir + "/" RATIO_GRAPH_FILE);
    if (FileExists(scratch.dir + "/Marrowkind_64bit.swp"))
        o.swap_file = ReadFileBytes(scratch.dir + "/Marrowkind_64bit.swp");
    return o;
}

struct SameStreamCase {
    const char *name;
    std::function<std::string()> source;
    std::vector<std::string> tuning;
};

class EveryThreadCount : public testing::TestWithParam<SameStreamCase> {};

// Unset, empty, 1, 2, 4 and 0 give the same stream, the same ratio-graph
// record, the same console lines, figures of time aside, and the same
// swap file.
TEST_P(EveryThreadCount, GivesTheSameStreamAndLines)
{
    const std::string bytes = GetParam().source();
    const Outcome single = CompressWithThreads(bytes, GetParam().tuning, nullptr);
    ASSERT_EQ(single.run.exit_code, 0) << single.run.out.substr(single.run.out.size() - std::min<size_t>(2000, single.run.out.size()));
    ASSERT_FALSE(single.stream.empty());
    for (const char *threads : {"", "1", "2", "4", "0"}) {
        const Outcome threaded = CompressWithThreads(bytes, GetParam().tuning, threads);
        ASSERT_EQ(threaded.run.exit_code, 0) << threads;
        EXPECT_TRUE(threaded.stream == single.stream) << "TESSIVANE_THREADS=" << threads;
        EXPECT_EQ(Masked(threaded.run.out), Masked(single.run.out)) << "TESSIVANE_THREADS=" << threads;
        EXPECT_EQ(threaded.ratio_graph, single.ratio_graph) << "TESSIVANE_THREADS=" << threads;
        EXPECT_TRUE(threaded.swap_file == single.swap_file) << "TESSIVANE_THREADS=" << threads;
        EXPECT_EQ(threaded.run.err, "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, EveryThreadCount,
    testing::Values(
        // A few blocks of positions of real text, with the small default pool.
        SameStreamCase{"HeaderText", [] { return SystemHeaderText(600000); }, {"16", "256", "i"}},
        // One tree per order: every walk is long.
        SameStreamCase{"HashSizeZero", [] { return RepetitiveSource(60000, 3); }, {"0", "64", "i"}},
        // Every walk and registration through the swap file.
        SameStreamCase{"ExternalTrees", [] { return RepetitiveSource(25000, 4) + SystemHeaderText(15000); }, {"12", "64", "e"}},
        // Passes that threads split into ranges, in the swap file, and one
        // tree per order in it.
        SameStreamCase{"ExternalTreesInRanges", [] { return SystemHeaderText(300000); }, {"16", "64", "e"}},
        SameStreamCase{"ExternalHashSizeZero", [] { return RepetitiveSource(30000, 5); }, {"0", "16", "e"}},
        // Long runs (a candidate exactly L back), random stretches without
        // any, and matches that cross the blocks' borders.
        SameStreamCase{"RunsAndRandomBytes",
                       [] {
                           std::string s;
                           for (int k = 0; s.size() < 300000; k++)
                               s += std::string(1 + (k * 7919) % 20000, (char)('a' + k % 26)) + RandomBytes(700, (uint32_t)k);
                           return s;
                       },
                       {"12", "64", "i"}},
        // Shorter than the 705-byte tail: nothing is looked up at all.
        SameStreamCase{"ShorterThanTheTail", [] { return WordText(700, 5); }, {"12", "16", "i"}}),
    [](const testing::TestParamInfo<SameStreamCase> &info) { return std::string(info.param.name); });

// Everything but digits, and numbers beyond 32 bits, is refused before the
// run begins: one line on standard error, code 13, nothing on standard
// output, no file written.
TEST(ThreadCount, AnythingButADecimalCountIsRefused)
{
    for (const char *value : {"-1", "+2", "1.5", "abc", "4294967296", "2x", " 2", "99999999999999999999999"}) {
        Scratch scratch;
        scratch.Put("in.txt", WordText(5000, 1));
        RunOptions options;
        options.environment = {"TESSIVANE_THREADS=" + std::string(value)};
        const RunResult r = scratch.Run({"in.txt", "in.txt.Tessivane", "12", "16", "i"}, options);
        EXPECT_EQ(r.exit_code, 13) << value;
        EXPECT_EQ(r.err, "Tessivane: TESSIVANE_THREADS is '" + std::string(value) +
                             "', not a thread count: a whole number from 0 (one thread per processor) to 4294967295.\n");
        EXPECT_EQ(r.out, "") << value;
        EXPECT_FALSE(FileExists(scratch.dir + "/in.txt.Tessivane")) << value;
        EXPECT_FALSE(FileExists(scratch.dir + "/" RATIO_GRAPH_FILE)) << value;
    }
}

// The largest 32-bit count is a valid one (the run uses what it can).
TEST(ThreadCount, TheLargest32BitCountIsAccepted)
{
    const std::string bytes = WordText(20000, 2);
    const Outcome single = CompressWithThreads(bytes, {"12", "16", "i"}, nullptr);
    const Outcome many = CompressWithThreads(bytes, {"12", "16", "i"}, "4294967295");
    ASSERT_EQ(many.run.exit_code, 0) << many.run.err;
    EXPECT_TRUE(many.stream == single.stream);
}

// Decompression is single-threaded and never reads the variable: a value
// that a compression refuses changes nothing.
TEST(ThreadCount, DecompressionIgnoresTheVariable)
{
    Scratch scratch;
    const std::string bytes = WordText(30000, 3);
    const std::string stream = CompressBytes(scratch.dir, bytes);
    RunOptions options;
    options.environment = {"TESSIVANE_THREADS=abc"};
    options.stdout_path = scratch.dir + "/decoded";
    const RunResult r = scratch.Run({"in.txt.Tessivane"}, options);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(ReadFileBytes(scratch.dir + "/decoded") == bytes);
}

// ---- the processors of a run ----

// The processors in a "Cpus_allowed_list" text ("3", "0-7", "2,5-6").
std::vector<int> ProcessorsOf(const std::string &list)
{
    std::vector<int> cpus;
    std::stringstream parts(list);
    std::string part;
    while (std::getline(parts, part, ',')) {
        const size_t dash = part.find('-');
        const int first = std::stoi(part), last = dash == std::string::npos ? first : std::stoi(part.substr(dash + 1));
        for (int cpu = first; cpu <= last; cpu++)
            cpus.push_back(cpu);
    }
    return cpus;
}

// The processors a compression of a named pipe keeps with the given
// TESSIVANE_THREADS, once they are no more than expected.
std::vector<int> ProcessorsKeptBy(const char *threads, const std::vector<int> &allowed, size_t expected)
{
    return ProcessorsOf(AllowedListOfAWaitingRun("p", {"p.Tessivane"}, allowed, threads, [&](const std::string &list) {
        return !list.empty() && ProcessorsOf(list).size() <= expected;
    }));
}

// A run with N threads keeps N processors of its allowed set; a single-
// threaded one keeps one.
TEST(ThreadCount, ARunKeepsAsManyProcessorsAsItHasThreads)
{
    const std::vector<int> mine = AllowedProcessors();
    if (mine.size() < 4)
        GTEST_SKIP() << "needs four processors";
    const std::vector<int> allowed(mine.begin(), mine.begin() + 4);
    for (const auto &[threads, count] : std::vector<std::pair<const char *, size_t>>{{"1", 1}, {"2", 2}, {"3", 3}}) {
        const std::vector<int> kept = ProcessorsKeptBy(threads, allowed, count);
        EXPECT_EQ(kept.size(), count) << "TESSIVANE_THREADS=" << threads;
        for (int cpu : kept)
            EXPECT_NE(std::find(allowed.begin(), allowed.end(), cpu), allowed.end()) << cpu;
    }
}

} // namespace
