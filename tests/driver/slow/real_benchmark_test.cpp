// real_benchmark_test.cpp - one whole benchmark run of the program on the real clock (about 140 seconds).
#include "../program_support.h"
#include "../test_streams.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

namespace {

TEST(RealBenchmark, PrintsItsLinesAndIdlesEightTimesSeventeenSeconds)
{
    Scratch scratch;
    std::string input = scratch.Put("bench.Tessivane", kFourByteStream);
    auto start = std::chrono::steady_clock::now();
    RunResult r = scratch.Run({input, "benchmark"});
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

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
    EXPECT_GE(seconds, 8 * 17.0);
}

} // namespace
