// compression_run_test.cpp - the compression run as an object: runs one after another and side by side, silence, progress, the source's bounds, failures as values.
#include "compress_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <list>
#include <regex>
#include <sys/mman.h>
#include <sys/resource.h>

namespace {

// The figures of the console lines that depend on the clock.
std::string MaskTimes(const std::string &out)
{
    static const std::pair<std::regex, const char *> kTimes[] = {
        {std::regex("Per Second: [0-9,]+ SNIPS"), "Per Second: <N> SNIPS"},
        {std::regex("keys in [0-9,]+ seconds"), "keys in <N> seconds"},
        {std::regex("orders: [0-9,]+ IOPS"), "orders: <N> IOPS"},
        {std::regex("Speed: [0-9,]+ B/s"), "Speed: <N> B/s"},
        {std::regex("ETA: [0-9.]+ hours"), "ETA: <N> hours"},
        {std::regex("RAM-to-RAM performance: [0-9]+ B/s"), "RAM-to-RAM performance: <N> B/s"},
    };
    std::string masked = out;
    for (const auto &[pattern, mask] : kTimes)
        masked = std::regex_replace(masked, pattern, mask);
    return masked;
}

// Everything written to a console file so far; the file is emptied.
std::string Drain(FILE *console)
{
    fflush(console);
    std::string text = ReadFileBytes("/proc/self/fd/" + std::to_string(fileno(console)));
    EXPECT_EQ(ftruncate(fileno(console), 0), 0);
    rewind(console);
    return text;
}

struct Outcome {
    TvStatus status;
    std::string stream;
    std::string out; // the console lines, times masked
};

// In a scratch directory of the test's own: settings whose console is a
// file and whose files lie in the directory.
class CompressionRunTest : public testing::Test {
protected:
    void SetUp() override
    {
        dir_ = MakeScratchDir();
        graph_ = dir_ + "/" RATIO_GRAPH_FILE;
        console_ = tmpfile();
        ASSERT_NE(console_, nullptr);
    }
    void TearDown() override { fclose(console_); }

    CompressionSettings Settings(const Tuning &t, const std::string &swap = "trees.swp")
    {
        CompressionSettings settings = SettingsFor(t);
        paths_.push_back(dir_ + "/" + swap);
        settings.swap_path = paths_.back().c_str();
        settings.ratio_graph_path = graph_.c_str();
        settings.console = console_;
        return settings;
    }
    Outcome Compress(CompressionRun *run, const std::string &bytes, uint64_t capacity = 0)
    {
        std::vector<uint8_t> target(capacity != 0 ? capacity : TargetSize(bytes.size()));
        uint64_t n = 0;
        const TvStatus status = CompressionRun_Compress(run, (const uint8_t *)bytes.data(), bytes.size(), target.data(),
                                                        target.size(), &n);
        return {status, std::string((const char *)target.data(), n), MaskTimes(Drain(console_))};
    }
    // A compression by a run of its own, created and freed around it.
    Outcome CompressAlone(const CompressionSettings &settings, const std::string &bytes, uint64_t capacity = 0)
    {
        CompressionRun *run;
        EXPECT_EQ(CompressionRun_Create(&settings, &run), TV_OK);
        Outcome outcome = Compress(run, bytes, capacity);
        CompressionRun_Free(run);
        return outcome;
    }

    std::string dir_;
    std::string graph_;
    std::list<std::string> paths_; // a list: the settings keep pointers into it
    FILE *console_ = nullptr;
};

struct RunCase {
    const char *name;
    Tuning tuning;
    uint64_t capacity; // 0: room for one pass of every order
};

class OneAfterAnother : public CompressionRunTest, public testing::WithParamInterface<RunCase> {};

// Runs one after another in one process, fresh or reused, print the same
// lines and give the same stream: nothing of one survives into the next.
TEST_P(OneAfterAnother, GiveTheSameStreamAndLines)
{
    const RunCase &c = GetParam();
    const std::string text = RepetitiveSource(40000, 3);
    const CompressionSettings settings = Settings(c.tuning);
    const Outcome first = CompressAlone(settings, text, c.capacity);
    ASSERT_EQ(first.status, TV_OK) << first.out;
    const Outcome second = CompressAlone(settings, text, c.capacity);
    EXPECT_EQ(second.status, TV_OK);
    EXPECT_TRUE(second.stream == first.stream);
    EXPECT_EQ(second.out, first.out);

    CompressionRun *run;
    ASSERT_EQ(CompressionRun_Create(&settings, &run), TV_OK);
    const Outcome other = Compress(run, RepetitiveSource(30000, 4), c.capacity);
    EXPECT_EQ(other.status, TV_OK);
    const Outcome again = Compress(run, text, c.capacity);
    CompressionRun_Free(run);
    EXPECT_EQ(again.status, TV_OK);
    EXPECT_TRUE(again.stream == first.stream);
    EXPECT_EQ(again.out, first.out);

    std::vector<uint8_t> decoded(text.size());
    EXPECT_EQ(Decompress(decoded.data(), decoded.size(), (const uint8_t *)first.stream.data(), first.stream.size()),
              text.size());
    EXPECT_TRUE(std::string(decoded.begin(), decoded.end()) == text);
    if (c.capacity != 0) {
        EXPECT_NE(first.out.find("Automatically increasing number of passes"), std::string::npos) << "restarts";
    }
}

INSTANTIATE_TEST_SUITE_P(Tunings, OneAfterAnother,
                         testing::Values(RunCase{"Internal", {16, 64, BTREES_INTERNAL}, 0},
                                         RunCase{"External", {12, 64, BTREES_EXTERNAL}, 0},
                                         RunCase{"OneTreePerOrder", {0, 64, BTREES_INTERNAL}, 0},
                                         RunCase{"Restarts", {12, 64, BTREES_INTERNAL}, 300000}),
                         [](const testing::TestParamInfo<RunCase> &i) { return std::string(i.param.name); });

struct ThreadCase {
    const char *name;
    Tuning tuning;
    uint64_t capacity; // 0: room for one pass of every order
    size_t size;       // of the text
};

class ThreadCounts : public CompressionRunTest, public testing::WithParamInterface<ThreadCase> {};

// The builder's and the match finder's threads, 2 to 16 of them, give the
// stream, the console lines and the swap file of one thread: for each
// tuning, with restarts (in RAM and in the swap file), in the swap file and
// with a single tree per order. Most texts span more blocks (8,192
// positions) than the ring holds (16), so that lanes run as far ahead as
// they may.
TEST_P(ThreadCounts, GiveTheSameStreamAndLines)
{
    const ThreadCase &c = GetParam();
    const std::string text = RepetitiveSource(c.size, 5) + std::string(3000, 'z') + RepetitiveSource(20000, 6);
    Tuning tuning = c.tuning;
    const Outcome single = CompressAlone(Settings(tuning, "one.swp"), text, c.capacity);
    ASSERT_EQ(single.status, TV_OK) << single.out;
    if (c.capacity != 0) {
        EXPECT_NE(single.out.find("Automatically increasing number of passes"), std::string::npos) << "restarts";
    }
    const bool external = tuning.tree_type == BTREES_EXTERNAL;
    const std::string trees = external ? ReadFileBytes(dir_ + "/one.swp") : "";
    for (int32_t threads : {2, 4, 8, 16}) {
        tuning.threads = threads;
        const std::string swap = std::to_string(threads) + ".swp";
        const Outcome threaded = CompressAlone(Settings(tuning, swap), text, c.capacity);
        EXPECT_EQ(threaded.status, TV_OK) << threads;
        EXPECT_TRUE(threaded.stream == single.stream) << threads << " threads";
        EXPECT_EQ(threaded.out, single.out) << threads << " threads";
        if (external) {
            EXPECT_TRUE(ReadFileBytes(dir_ + "/" + swap) == trees) << threads << " threads";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Tunings, ThreadCounts,
                         testing::Values(ThreadCase{"Internal", {16, 64, BTREES_INTERNAL}, 0, 200000},
                                         ThreadCase{"External", {12, 64, BTREES_EXTERNAL}, 0, 30000},
                                         ThreadCase{"ExternalRestarts", {12, 64, BTREES_EXTERNAL}, 700000, 100000},
                                         ThreadCase{"OneTreePerOrder", {0, 64, BTREES_INTERNAL}, 0, 60000},
                                         ThreadCase{"Restarts", {12, 64, BTREES_INTERNAL}, 1000000, 200000}),
                         [](const testing::TestParamInfo<ThreadCase> &i) { return std::string(i.param.name); });

// Two runs alive at once: each has its own pot, pool and swap file, and
// whichever compresses first or in between, each gives what a run of its own gives.
TEST_F(CompressionRunTest, RunsSideBySideNeverMeet)
{
    const std::string x = RepetitiveSource(30000, 5), y = RepetitiveSource(25000, 6);
    const CompressionSettings a_settings = Settings({12, 64, BTREES_EXTERNAL}, "a.swp");
    const CompressionSettings b_settings = Settings({10, 64, BTREES_EXTERNAL}, "b.swp");
    const Outcome x_alone = CompressAlone(a_settings, x), y_alone = CompressAlone(b_settings, y);
    ASSERT_EQ(x_alone.status, TV_OK);
    ASSERT_EQ(y_alone.status, TV_OK);

    CompressionRun *a, *b;
    ASSERT_EQ(CompressionRun_Create(&a_settings, &a), TV_OK);
    ASSERT_EQ(CompressionRun_Create(&b_settings, &b), TV_OK);
    const Outcome x_by_a = Compress(a, x);
    const Outcome y_by_b = Compress(b, y);
    EXPECT_NE(a->index.GLOBAL_HASHPOT, b->index.GLOBAL_HASHPOT);
    const Outcome y_by_a = Compress(a, y);
    CompressionRun_Free(a);
    CompressionRun_Free(b);
    EXPECT_TRUE(x_by_a.stream == x_alone.stream);
    EXPECT_EQ(x_by_a.out, x_alone.out);
    EXPECT_TRUE(y_by_b.stream == y_alone.stream);
    EXPECT_EQ(y_by_b.out, y_alone.out);
    EXPECT_TRUE(y_by_a.stream == y_alone.stream);
}

// A run holds its swap file locked while it lives: a second run on the same
// path fails without touching it, and succeeds once the first is freed.
TEST_F(CompressionRunTest, TheSwapFileIsHeldUntilTheRunIsFreed)
{
    const std::string x = RepetitiveSource(20000, 7);
    const CompressionSettings settings = Settings({10, 16, BTREES_EXTERNAL});
    CompressionRun *holder, *other;
    ASSERT_EQ(CompressionRun_Create(&settings, &holder), TV_OK);
    ASSERT_EQ(CompressionRun_Create(&settings, &other), TV_OK);
    const Outcome held = Compress(holder, x);
    ASSERT_EQ(held.status, TV_OK);
    const std::string trees = ReadFileBytes(paths_.back());
    const Outcome refused = Compress(other, x);
    EXPECT_EQ(refused.status, TV_SWAP_LOCKED);
    EXPECT_EQ(refused.stream, "");
    EXPECT_TRUE(ReadFileBytes(paths_.back()) == trees);
    EXPECT_EQ(refused.out.substr(refused.out.rfind('\n', refused.out.size() - 2) + 1),
              "Marrowkind: Allocating HASH memory 131,137 bytes = 8*(15+1)*2^(10) ... OK\n");
    CompressionRun_Free(holder);
    const Outcome later = Compress(other, x);
    CompressionRun_Free(other);
    EXPECT_EQ(later.status, TV_OK);
    EXPECT_TRUE(later.stream == held.stream);
}

// Without a console and a ratio-graph file a run prints nothing and writes
// no file, and its stream is the same.
TEST_F(CompressionRunTest, WithoutConsoleAndRatioGraphNothingIsPrintedOrWritten)
{
    const std::string text = RepetitiveSource(100000, 8);
    const Outcome loud = CompressAlone(Settings({12, 64, BTREES_INTERNAL}), text);
    ASSERT_EQ(loud.status, TV_OK);
    std::error_code ignored;
    std::filesystem::remove(graph_, ignored);
    CompressionSettings settings = Settings({12, 64, BTREES_EXTERNAL});
    settings.console = nullptr;
    settings.ratio_graph_path = nullptr;
    fflush(stdout);
    testing::internal::CaptureStdout();
    const Outcome quiet = CompressAlone(settings, text);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(quiet.status, TV_OK);
    EXPECT_EQ(quiet.out, "");
    EXPECT_TRUE(quiet.stream == loud.stream);
    EXPECT_FALSE(FileExists(graph_));
}

struct Report {
    int phase;
    uint64_t done, total;
};

void Record(void *opaque, int phase, uint64_t done, uint64_t total)
{
    static_cast<std::vector<Report> *>(opaque)->push_back({phase, done, total});
}

class ProgressTest : public CompressionRunTest {
protected:
    // A compression with tuning 12 64 i that records its progress reports.
    Outcome CompressRecording(const std::string &text, uint64_t capacity)
    {
        CompressionSettings settings = Settings({12, 64, BTREES_INTERNAL});
        settings.progress = Record;
        settings.progress_opaque = &reports_;
        return CompressAlone(settings, text, capacity);
    }
    std::vector<Report> reports_;
};

// The build reports each pass as it starts, as order x passes + pass of 15 x
// passes; the encoding reports each 64 KiB step and its end.
TEST_F(ProgressTest, ComesAtEveryPassAndEvery64KiB)
{
    const std::string text = RepetitiveSource(200000, 9);
    const Outcome outcome = CompressRecording(text, 0);
    const std::vector<Report> &reports = reports_;
    ASSERT_EQ(outcome.status, TV_OK);
    ASSERT_EQ(outcome.out.find("Automatically"), std::string::npos) << "one pass per order";
    size_t r = 0;
    for (uint64_t order = 0; order < ORDER_COUNT; order++, r++) {
        ASSERT_LT(r, reports.size());
        EXPECT_EQ(reports[r].phase, TV_PHASE_BUILD);
        EXPECT_EQ(reports[r].done, order);
        EXPECT_EQ(reports[r].total, (uint64_t)ORDER_COUNT);
    }
    // A report at the first position at or past each multiple of 65,536
    // (a match may step over it), then the end.
    for (uint64_t step = 1; step <= text.size() / 65536; step++, r++) {
        ASSERT_LT(r, reports.size());
        EXPECT_EQ(reports[r].phase, TV_PHASE_ENCODE);
        EXPECT_GE(reports[r].done, step * 65536);
        EXPECT_LT(reports[r].done, step * 65536 + 128);
        EXPECT_EQ(reports[r].total, text.size());
    }
    ASSERT_EQ(reports.size(), r + 1);
    EXPECT_EQ(reports[r].phase, TV_PHASE_ENCODE);
    EXPECT_EQ(reports[r].done, text.size());
    EXPECT_EQ(reports[r].total, text.size());
}

// With restarts the build's reports go on with the doubled pass count.
TEST_F(ProgressTest, OfRestartedOrdersCountsTheirNewPasses)
{
    const Outcome outcome = CompressRecording(RepetitiveSource(40000, 3), 300000);
    const std::vector<Report> &reports = reports_;
    ASSERT_EQ(outcome.status, TV_OK);
    size_t r = 0;
    int order = -1;
    std::string last_length;
    const std::regex line("order ([0-9]{3}) into B-trees[^\r\n]*Pass #([0-9,]+) of ([0-9,]+)");
    auto number = [](std::string s) { return std::stoull(std::regex_replace(s, std::regex(","), "")); };
    for (std::sregex_iterator it(outcome.out.begin(), outcome.out.end(), line), end; it != end; ++it, r++) {
        if ((*it)[1].str() != last_length) {
            order++;
            last_length = (*it)[1].str();
        }
        const uint64_t p = number((*it)[2].str()) - 1, passes = number((*it)[3].str());
        ASSERT_LT(r, reports.size());
        EXPECT_EQ(reports[r].phase, TV_PHASE_BUILD);
        EXPECT_EQ(reports[r].done, (uint64_t)order * passes + p);
        EXPECT_EQ(reports[r].total, ORDER_COUNT * passes);
    }
    EXPECT_EQ(order, ORDER_COUNT - 1);
    EXPECT_GT(r, (size_t)ORDER_COUNT) << "some order ran more than one pass";
    ASSERT_LT(r, reports.size());
    EXPECT_EQ(reports[r].phase, TV_PHASE_ENCODE);
}

// A source that ends right before an unreadable page: whatever its length,
// the build and the encoding never read a byte behind it.
TEST(CompressionRunBounds, NothingIsReadPastTheEndOfTheSource)
{
    for (size_t size : {4, 5, 7, 8, 9, 15, 127, 128, 129, 700, 706, 5000, 70000}) {
        ChildResult r = RunInChild([size]() -> std::string {
            const size_t page = (size_t)sysconf(_SC_PAGESIZE), span = (size + page - 1) / page * page;
            uint8_t *map = (uint8_t *)mmap(nullptr, span + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (map == MAP_FAILED || mprotect(map + span, page, PROT_NONE) != 0)
                return "no mapping";
            const std::string text = RepetitiveSource(size, (uint32_t)size);
            uint8_t *source = map + span - size;
            memcpy(source, text.data(), size);
            const CompressionSettings settings = SettingsFor(Tuning{12, 64, BTREES_INTERNAL});
            CompressionRun *run;
            if (CompressionRun_Create(&settings, &run) != TV_OK)
                return "no run";
            std::vector<uint8_t> target(TargetSize(size));
            uint64_t n = 0;
            const TvStatus status = CompressionRun_Compress(run, source, size, target.data(), target.size(), &n);
            CompressionRun_Free(run);
            std::vector<uint8_t> decoded(size);
            const bool exact = status == TV_OK && Decompress(decoded.data(), size, target.data(), n) == size &&
                               memcmp(decoded.data(), text.data(), size) == 0;
            return exact ? "exact" : "status " + std::to_string((int)status);
        });
        EXPECT_EQ(r.exit_code, 0) << size << " bytes";
        EXPECT_EQ(r.payload, "exact") << size << " bytes";
    }
}

TEST_F(CompressionRunTest, ASourceShorterThanFourBytesIsRefused)
{
    const Outcome outcome = CompressAlone(Settings(Tuning{}), "abc");
    EXPECT_EQ(outcome.status, TV_SOURCE_TOO_SHORT);
    EXPECT_EQ(outcome.out, "");
    EXPECT_FALSE(FileExists(graph_));
}

// Failures come back as values, with what was printed up to them and no
// stream; the run can be freed as usual.
TEST_F(CompressionRunTest, ARatioGraphOnAFullDeviceFailsTheRunAfterTheRevisionLine)
{
    CompressionSettings settings = Settings({4, 1, BTREES_INTERNAL});
    settings.ratio_graph_path = "/dev/full";
    const Outcome outcome = CompressAlone(settings, "alfalfa-alfa");
    EXPECT_EQ(outcome.status, TV_RATIO_GRAPH_UNWRITABLE);
    EXPECT_EQ(outcome.stream, "");
    EXPECT_EQ(outcome.out, "Marrowkind: Memory pool for B-trees is 1 MB.\n"
                           "Marrowkind: In this revision 128bytes 15-way hash is used which results in 15 x 16 "
                           "internal B-Trees of order 3.\n");
}

TEST_F(CompressionRunTest, AFullPoolFailsTheRunAtItsOrder)
{
    const Outcome outcome = CompressAlone(Settings({12, 0, BTREES_INTERNAL}), RepetitiveSource(20000, 10));
    EXPECT_EQ(outcome.status, TV_POOL_FULL);
    EXPECT_EQ(outcome.stream, "");
    EXPECT_TRUE(std::regex_search(outcome.out, std::regex("order 004 into B-trees[^\n]*Pass #000,001 of 000,001 \\.\\.\\. $")))
        << outcome.out;
}

// The detail of a failed swap-file operation reaches the run.
TEST(CompressionRunFailures, ASwapFileThatCannotBeReservedNamesItsSize)
{
    ChildResult r = RunInChild([] {
        CompressionSettings settings = SettingsFor({10, 1, BTREES_EXTERNAL});
        settings.console = nullptr;
        CompressionRun *run;
        if (CompressionRun_Create(&settings, &run) != TV_OK)
            return std::string("no run");
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        const std::string text = RepetitiveSource(1000, 11);
        std::vector<uint8_t> target(TargetSize(text.size()));
        uint64_t n = 0;
        const TvStatus status =
            CompressionRun_Compress(run, (const uint8_t *)text.data(), text.size(), target.data(), target.size(), &n);
        const TvFailure failure = run->failure;
        CompressionRun_Free(run);
        return std::to_string((int)status) + " " + std::to_string(failure.bytes) + " " +
               std::to_string(failure.offset) + " " + std::to_string(failure.error_number);
    });
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.payload, std::to_string((int)TV_SWAP_RESERVE_FAILED) + " 1048590 0 " + std::to_string(EFBIG));
}

} // namespace
