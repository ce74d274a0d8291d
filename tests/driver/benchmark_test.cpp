// benchmark_test.cpp - the benchmark driven by a fake clock and a counting decoder, and the write sizes of the data.
#include "driver.h"
#include "test_streams.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

// ---- the fake environment ----
//
// The fake keeps time in nanoseconds, and the benchmark's millisecond tick is
// that time divided down, wrapping at 32 bits. Reading the clock takes a
// microsecond, so a wait for the next tick ends; a wait for an idle sets the
// clock to its end. A measurement is a run of decodings with no clock reading
// between them, and the test gives each measurement its duration in ticks:
// its decodings share that duration and half a tick more, so the tick at its
// end is duration ticks after the tick at its start, however often the
// benchmark reads the clock around it. The decoder counts its calls and, for
// chosen sizes, decodes nothing.
constexpr uint64_t kNanosecondsPerTick = 1000000;
constexpr uint64_t kReadingNanoseconds = 1000;

struct Sleep {
    int32_t start, ms;
    int32_t tick_at_call;
    size_t runs_before; // runs of decodings before the wait (the warm-up is one)
};

struct Fake {
    uint64_t now = 0; // nanoseconds
    std::vector<int32_t> durations;
    uint64_t trials = 0;   // decodings per measurement the test expects; they share its duration
    bool clock_read = true; // since the last decoding: the next one starts a new run
    std::vector<uint64_t> runs; // decodings in each run; runs[0] is the warm-up
    std::vector<Sleep> sleeps;
    uint64_t fixed_size = 0; // when not 0, the decoder returns it without decoding
};
Fake g_fake;

int32_t Tick() { return (int32_t)(uint32_t)(g_fake.now / kNanosecondsPerTick); }

int32_t FakeMilliseconds()
{
    g_fake.now += kReadingNanoseconds;
    g_fake.clock_read = true;
    return Tick();
}

void FakeSleepUntil(int32_t start, int32_t ms)
{
    g_fake.sleeps.push_back({start, ms, Tick(), g_fake.runs.size()});
    int32_t ahead = (int32_t)((uint32_t)start + (uint32_t)ms - (uint32_t)Tick());
    if (ahead > 0)
        g_fake.now = (g_fake.now / kNanosecondsPerTick + (uint64_t)ahead) * kNanosecondsPerTick;
    g_fake.clock_read = true;
}

// What one decoding of the current run costs: nothing in the warm-up, else
// the run's share of its measurement's duration and half a tick.
uint64_t DecodingNanoseconds()
{
    size_t measurement = g_fake.runs.size() - 1;
    if (measurement == 0 || measurement > g_fake.durations.size())
        return 0;
    uint64_t run_ns = (uint64_t)g_fake.durations[measurement - 1] * kNanosecondsPerTick + kNanosecondsPerTick / 2;
    return (run_ns + g_fake.trials / 2) / g_fake.trials;
}

size_t CountingDecompress(void *target, size_t capacity, const void *source, size_t size)
{
    if (g_fake.clock_read)
        g_fake.runs.push_back(0);
    g_fake.clock_read = false;
    g_fake.runs.back()++;
    g_fake.now += DecodingNanoseconds();
    if (g_fake.fixed_size)
        return g_fake.fixed_size;
    return tessivane_decompress(target, capacity, source, size);
}

const DecompressionEnvironment kFakeEnvironment = {FakeMilliseconds, FakeSleepUntil, CountingDecompress, nullptr};

struct BenchmarkRun {
    std::string out;
    uint64_t result;
    std::vector<uint8_t> target;
};

// Runs the benchmark with 64 trials on the fakes, the clock starting at
// start_tick, each measurement taking durations[j] ticks over the given
// decodings.
BenchmarkRun RunOnFakes(const std::string &stream, std::vector<int32_t> durations, int32_t start_tick,
                        uint64_t decodings_per_measurement, uint64_t fixed_size = 0, uint64_t capacity = 4096)
{
    g_fake = Fake{};
    g_fake.now = (uint64_t)(uint32_t)start_tick * kNanosecondsPerTick;
    g_fake.durations = std::move(durations);
    g_fake.trials = decodings_per_measurement;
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

// A warm-up of 256 decodings, then 128 measurements of the given decodings.
std::vector<uint64_t> Runs(uint64_t per_measurement)
{
    std::vector<uint64_t> runs(129, per_measurement);
    runs[0] = 256;
    return runs;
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
    BenchmarkRun run = RunOnFakes(kTwiceAtoPStream, durations, INT32_MAX - 300, 8192);

    std::vector<uint64_t> speeds;
    for (int32_t d : durations)
        speeds.push_back(kSpeedOf32Bytes.at(d));
    EXPECT_EQ(run.out, ExpectedReport(speeds, true, 250));
    EXPECT_EQ(run.result, 32u);
    EXPECT_EQ(std::string(run.target.begin(), run.target.begin() + 32), kTwiceAtoP);
}

TEST(DecompressionBenchmark, WarmsUpWith256DecodingsThenRuns8192PerMeasurementForSmallOutput)
{
    BenchmarkRun run = RunOnFakes(kAbcdStream, std::vector<int32_t>(128, 1), 1000, 8192);
    EXPECT_EQ(g_fake.runs, Runs(8192));
    EXPECT_EQ(run.result, 4u);
}

TEST(DecompressionBenchmark, IdlesSeventeenSecondsAfterEverySixteenthFigure)
{
    RunOnFakes(kAbcdStream, std::vector<int32_t>(128, 2), -5000, 8192);
    ASSERT_EQ(g_fake.sleeps.size(), 8u);
    for (size_t k = 0; k < 8; k++) {
        EXPECT_EQ(g_fake.sleeps[k].runs_before, 1 + 16 * (k + 1)) << "idle " << k + 1;
        EXPECT_EQ(g_fake.sleeps[k].start, g_fake.sleeps[k].tick_at_call) << "the wait counts from the clock as it is";
        EXPECT_EQ(g_fake.sleeps[k].ms, 17000);
    }
}

TEST(DecompressionBenchmark, OutputOfOneMiBMinusOneByteRaisesTheTrials)
{
    BenchmarkRun run = RunOnFakes(kAbcdStream, std::vector<int32_t>(128, 1), 0, 8192, 1048575);
    EXPECT_NE(run.out.find("The file is smaller than 1MB, increasing trials to 8192.\n"), std::string::npos);
    EXPECT_EQ(g_fake.runs, Runs(8192));
    // floor(1,048,575,000 / 2) x 8192 >> 20
    EXPECT_NE(run.out.find("RAM-to-RAM (peak) performance: 4095996 MB/s.\n"), std::string::npos);
}

TEST(DecompressionBenchmark, OutputOfOneMiBKeeps64Trials)
{
    BenchmarkRun run = RunOnFakes(kAbcdStream, std::vector<int32_t>(128, 1), 0, 64, 1048576);
    // 1,048,576 x 1000 / 2 x 64 >> 20 = 32000
    EXPECT_EQ(run.out, ExpectedReport(std::vector<uint64_t>(128, 32000), false, 32000));
    EXPECT_EQ(g_fake.runs, Runs(64));
}

TEST(DecompressionBenchmark, DecodesARealOneMiBStreamWith64Trials)
{
    std::string stream = OneMiBStream();
    BenchmarkRun run = RunOnFakes(stream, std::vector<int32_t>(128, 1), 0, 64, 0, (1u << 21));
    EXPECT_EQ(run.out, ExpectedReport(std::vector<uint64_t>(128, 32000), false, 32000));
    EXPECT_EQ(run.result, 1048576u);
    EXPECT_EQ(std::string(run.target.begin(), run.target.begin() + 1048576), OneMiBDecoded());
}

TEST(DecompressionBenchmark, StopsAtTheFirstRejectedDecoding)
{
    BenchmarkRun run = RunOnFakes(kMalformedStreams[0].bytes, std::vector<int32_t>(128, 1), 0, 64);
    EXPECT_TRUE(tessivane_is_error(run.result));
    EXPECT_EQ(run.out, "Warming up ...\n");
    EXPECT_EQ(g_fake.runs, std::vector<uint64_t>{1});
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
