// real_benchmark_test.cpp - whole benchmark runs of the program on the real clock (about 140 seconds).
#include "../program_support.h"
#include "../test_streams.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

namespace {

// Two runs of a valid stream, one reporting to a pipe and one to a full
// device. Both go at once: each idles 8 x 17 seconds, and neither needs the
// processor the other uses.
struct RealRuns {
    RunResult to_pipe, to_full_device;
    double seconds = 0;
};

const RealRuns &Runs()
{
    static const RealRuns runs = [] {
        RealRuns r;
        Scratch scratch;
        std::string input = scratch.Put("bench.Tessivane", kFourByteStream);
        std::thread full([&] {
            RunOptions full_device;
            full_device.stdout_path = "/dev/full";
            r.to_full_device = scratch.Run({input, "benchmark"}, full_device);
        });
        auto start = std::chrono::steady_clock::now();
        r.to_pipe = scratch.Run({input, "benchmark"});
        r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        full.join();
        return r;
    }();
    return runs;
}

TEST(RealBenchmark, PrintsItsLinesAndIdlesEightTimesSeventeenSeconds)
{
    const RunResult &r = Runs().to_pipe;
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    std::string head = ConsolePrefix() + PreparationLines("0", "4") +
                       "Warming up ...\nRAM-to-RAM performance:\n"
                       "The file is smaller than 1MB, increasing trials to 8192.\n";
    std::string tail = ChecksumLines(kFourByteStream, "abc");
    ASSERT_EQ(r.out.substr(0, head.size()), head);
    ASSERT_GE(r.out.size(), head.size() + tail.size());
    ASSERT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
    std::string report = r.out.substr(head.size(), r.out.size() - head.size() - tail.size());

    // 8 lines of 16 figures, each line followed by the idling line, then the peak
    const std::string figure = "(\\d+) MB/s";
    std::string group = "(?:";
    for (int i = 0; i < 15; i++)
        group += "\\d+ MB/s; ";
    group += "\\d+ MB/s\nEnforcing 17 seconds idling to avoid throttling \\.\\.\\.\n)";
    std::regex layout(group + "{8}RAM-to-RAM \\(peak\\) performance: (\\d+) MB/s\\.\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(report, m, layout)) << report;

    uint64_t peak = std::stoull(m[1].str()), largest = 0;
    std::regex each(figure + "[;\n]");
    int figures = 0;
    for (auto it = std::sregex_iterator(report.begin(), report.end(), each); it != std::sregex_iterator(); ++it) {
        largest = std::max<uint64_t>(largest, std::stoull((*it)[1].str()));
        figures++;
    }
    EXPECT_EQ(figures, 128);
    EXPECT_EQ(peak, largest);
    EXPECT_GE(Runs().seconds, 8 * 17.0);
}

// The stream is valid, so nothing but the full device can fail the run.
TEST(RealBenchmark, AReportToAFullDeviceIsAFailure)
{
    const RunResult &r = Runs().to_full_device;
    EXPECT_EQ(r.exit_code, 13);
    EXPECT_EQ(r.err, "Tessivane: Can't write the benchmark's report to standard output.\n");
}

} // namespace
