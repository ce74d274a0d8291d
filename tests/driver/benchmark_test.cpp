// benchmark_test.cpp - the benchmark driven by a fake clock and a counting decoder, and the write sizes of the data.
#include "codec.h"
#include "driver.h"
#include "test_streams.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

// ---- the fake environment ----
//
// Each measurement reads the clock four times: the tick it waits on, the
// changed tick, clocks1 and clocks2. The fake advances one millisecond per
// reading, except that clocks2 comes durations[j] after clocks1, so the test
// chooses the ticks every measurement takes. A wait sets the clock to its
// target. The decoder counts its calls and, for chosen sizes, decodes nothing.
struct Fake {
    int32_t now = 0;
    int reading = 0;     // readings of the clock in the current measurement
    int measurement = 0; // measurements whose clocks2 has been read
    std::vector<int32_t> durations;
    std::vector<std::pair<int32_t, int32_t>> sleeps; // (start, ms)
    std::vector<int32_t> idle_starts;                // clock readings that started a wait
    uint64_t decodes = 0;
    uint64_t decodes_before_first_reading = 0;
    bool read_once = false;
    std::vector<uint64_t> decodes_at_clocks1, decodes_at_clocks2;
    uint64_t fixed_size = 0; // when not 0, the decoder returns it without decoding
};
Fake g_fake;

int32_t FakeMilliseconds()
{
    if (!g_fake.read_once) {
        g_fake.read_once = true;
        g_fake.decodes_before_first_reading = g_fake.decodes;
    }
    g_fake.reading++;
    if (g_fake.reading == 3)
        g_fake.decodes_at_clocks1.push_back(g_fake.decodes);
    if (g_fake.reading == 4) {
        g_fake.decodes_at_clocks2.push_back(g_fake.decodes);
        g_fake.now = (int32_t)((uint32_t)g_fake.now + (uint32_t)g_fake.durations[(size_t)g_fake.measurement++]);
        g_fake.reading = 0;
        return g_fake.now;
    }
    g_fake.now = (int32_t)((uint32_t)g_fake.now + 1u);
    if (g_fake.reading == 1 && g_fake.measurement > 0 && g_fake.measurement % 16 == 0 &&
        g_fake.idle_starts.size() < (size_t)g_fake.measurement / 16)
        g_fake.idle_starts.push_back(g_fake.now);
    return g_fake.now;
}

void FakeSleepUntil(int32_t start, int32_t ms)
{
    g_fake.sleeps.push_back({start, ms});
    g_fake.now = (int32_t)((uint32_t)start + (uint32_t)ms);
    // the reading that started the wait belonged to it, not to the next measurement
    g_fake.reading = 0;
}

uint64_t CountingDecompress(uint8_t *target, uint64_t capacity, const uint8_t *source, uint64_t size)
{
    g_fake.decodes++;
    if (g_fake.fixed_size)
        return g_fake.fixed_size;
    return Decompress(target, capacity, source, size);
}

const BenchmarkEnvironment kFakeEnvironment = {FakeMilliseconds, FakeSleepUntil, CountingDecompress};

struct BenchmarkRun {
    std::string out;
    uint64_t result;
    std::vector<uint8_t> target;
};

BenchmarkRun RunOnFakes(const std::string &stream, std::vector<int32_t> durations, int32_t start_tick,
                 uint64_t fixed_size = 0, uint64_t capacity = 4096)
{
    g_fake = Fake{};
    g_fake.now = start_tick;
    g_fake.durations = std::move(durations);
    g_fake.fixed_size = fixed_size;
    std::vector<uint8_t> source(stream.begin(), stream.end());
    source.resize(stream.size() + 512, 0);
    BenchmarkRun run;
    run.target.assign(capacity + 512, 0);
    testing::internal::CaptureStdout();
    run.result = RunBenchmark(source.data(), stream.size(), run.target.data(), capacity, 64, kFakeEnvironment);
    run.out = testing::internal::GetCapturedStdout();
    return run;
}

// The report for the given speeds, as the benchmark lays it out.
std::string ExpectedReport(const std::vector<uint64_t> &speeds, bool small, uint64_t peak)
{
    std::string out = "Warming up ...\nRAM-to-RAM performance:\n";
    if (small)
        out += "The file is smaller than 1MB, increasing trials to 8192.\n";
    for (size_t j = 1; j <= speeds.size(); j++) {
        out += std::to_string(speeds[j - 1]) + " MB/s";
        out += j % 16 ? "; " : "\nEnforcing 17 seconds idling to avoid throttling ...\n";
    }
    return out + "RAM-to-RAM (peak) performance: " + std::to_string(peak) + " MB/s.\n";
}

// 32 decoded bytes, 8192 decodings per measurement: d x 1000 / (ticks + 1),
// truncated, x 8192, >> 20 (worked out by hand).
const std::map<int32_t, uint64_t> kSpeedOf32Bytes = {{0, 250}, {1, 125}, {3, 62}, {4, 50}, {9, 25}};

TEST(DecompressionBenchmark, SmallOutputPrints128FiguresIn8LinesAndThePeak)
{
    std::vector<int32_t> durations;
    for (int j = 1; j <= 128; j++)
        durations.push_back(j == 77 ? 0 : std::vector<int32_t>{4, 1, 3, 9}[(size_t)j % 4]);
    // start close to the largest tick so that the measurements cross the wrap
    BenchmarkRun run = RunOnFakes(kTwiceAtoPStream, durations, INT32_MAX - 300);

    std::vector<uint64_t> speeds;
    for (int32_t d : durations)
        speeds.push_back(kSpeedOf32Bytes.at(d));
    EXPECT_EQ(run.out, ExpectedReport(speeds, true, 250));
    EXPECT_EQ(run.result, 32u);
    EXPECT_EQ(std::string(run.target.begin(), run.target.begin() + 32), kTwiceAtoP);
}

TEST(DecompressionBenchmark, WarmsUpWith256DecodingsThenRuns8192PerMeasurementForSmallOutput)
{
    BenchmarkRun run = RunOnFakes(kAbcdStream, std::vector<int32_t>(128, 1), 1000);
    EXPECT_EQ(g_fake.decodes_before_first_reading, 256u);
    ASSERT_EQ(g_fake.decodes_at_clocks1.size(), 128u);
    ASSERT_EQ(g_fake.decodes_at_clocks2.size(), 128u);
    for (size_t j = 0; j < 128; j++)
        EXPECT_EQ(g_fake.decodes_at_clocks2[j] - g_fake.decodes_at_clocks1[j], 8192u) << "measurement " << j + 1;
    EXPECT_EQ(g_fake.decodes, 256u + 128u * 8192u);
    EXPECT_EQ(run.result, 4u);
}

TEST(DecompressionBenchmark, IdlesSeventeenSecondsAfterEverySixteenthFigure)
{
    RunOnFakes(kAbcdStream, std::vector<int32_t>(128, 2), -5000);
    ASSERT_EQ(g_fake.sleeps.size(), 8u);
    ASSERT_EQ(g_fake.idle_starts.size(), 8u);
    for (size_t k = 0; k < 8; k++) {
        EXPECT_EQ(g_fake.sleeps[k].first, g_fake.idle_starts[k]) << "the wait counts from the reading after the line";
        EXPECT_EQ(g_fake.sleeps[k].second, 17000);
    }
}

TEST(DecompressionBenchmark, OutputOfOneMiBMinusOneByteRaisesTheTrials)
{
    BenchmarkRun run = RunOnFakes(kAbcdStream, std::vector<int32_t>(128, 1), 0, 1048575);
    EXPECT_NE(run.out.find("The file is smaller than 1MB, increasing trials to 8192.\n"), std::string::npos);
    EXPECT_EQ(g_fake.decodes_before_first_reading, 256u);
    EXPECT_EQ(g_fake.decodes, 256u + 128u * 8192u);
    // floor(1,048,575,000 / 2) x 8192 >> 20
    EXPECT_NE(run.out.find("RAM-to-RAM (peak) performance: 4095996 MB/s.\n"), std::string::npos);
}

TEST(DecompressionBenchmark, OutputOfOneMiBKeeps64Trials)
{
    BenchmarkRun run = RunOnFakes(kAbcdStream, std::vector<int32_t>(128, 1), 0, 1048576);
    // 1,048,576 x 1000 / 2 x 64 >> 20 = 32000
    EXPECT_EQ(run.out, ExpectedReport(std::vector<uint64_t>(128, 32000), false, 32000));
    EXPECT_EQ(g_fake.decodes, 256u + 128u * 64u);
}

TEST(DecompressionBenchmark, DecodesARealOneMiBStreamWith64Trials)
{
    std::string stream = OneMiBStream();
    BenchmarkRun run = RunOnFakes(stream, std::vector<int32_t>(128, 1), 0, 0, (1u << 21));
    EXPECT_EQ(run.out, ExpectedReport(std::vector<uint64_t>(128, 32000), false, 32000));
    EXPECT_EQ(run.result, 1048576u);
    EXPECT_EQ(std::string(run.target.begin(), run.target.begin() + 1048576), OneMiBDecoded());
}

TEST(DecompressionBenchmark, StopsAtTheFirstRejectedDecoding)
{
    BenchmarkRun run = RunOnFakes(kMalformedStreams[0].bytes, std::vector<int32_t>(128, 1), 0);
    EXPECT_TRUE(Decompress_IsError(run.result));
    EXPECT_EQ(run.out, "Warming up ...\n");
    EXPECT_EQ(g_fake.decodes, 1u);
}

// ---- write sizes of the decoded data ----

std::vector<uint64_t> WriteSizes(uint64_t n)
{
    std::vector<uint64_t> sizes;
    for (uint64_t written = 0; written < n;) {
        uint64_t piece = NextWriteSize(written, n, STDOUT_SINGLE_WRITE_LIMIT);
        if (piece == 0 || piece > n - written)
            break;
        sizes.push_back(piece);
        written += piece;
    }
    return sizes;
}

TEST(StdoutWrites, UpTo3800MiBGoOutInOneWrite)
{
    for (uint64_t n : {1ull, 1048577ull, 2097153ull, 3984588800ull})
        EXPECT_EQ(WriteSizes(n), std::vector<uint64_t>{n}) << n;
}

TEST(StdoutWrites, BeyondGoOutInMiBPiecesAndTheRest)
{
    std::vector<uint64_t> one_more = WriteSizes(3984588801ull);
    ASSERT_EQ(one_more.size(), 3801u);
    for (size_t i = 0; i < 3800; i++)
        ASSERT_EQ(one_more[i], 1048576u) << i;
    EXPECT_EQ(one_more.back(), 1u);

    // a multiple of the piece ends with a whole piece, not an empty write
    std::vector<uint64_t> whole = WriteSizes(3801ull * 1048576ull);
    ASSERT_EQ(whole.size(), 3801u);
    EXPECT_EQ(whole.back(), 1048576u);

    std::vector<uint64_t> largest = WriteSizes(5368709120ull);
    EXPECT_EQ(largest.size(), 5120u);
}

} // namespace
