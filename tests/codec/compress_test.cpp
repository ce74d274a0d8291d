// compress_test.cpp - the encoder loop: literal runs, the 705-byte tail, progress lines, statistics and the ratio-graph file.
#include "compress_support.h"
#include "stream_writer.h"
#include "unaligned.h"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

// Random bytes in which no 4-byte building block occurs twice, so that the
// index is empty and every byte becomes a literal.
std::string NoRepeats(size_t size, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::set<uint32_t> seen;
    std::string s;
    while (s.size() < size) {
        s.push_back((char)(rng() & 0xFF));
        if (s.size() >= 4) {
            uint32_t gram = get_unaligned_le32(s.data() + s.size() - 4);
            if (!seen.insert(gram).second)
                s.pop_back();
        }
    }
    return s;
}

std::string Literals(const std::string &bytes)
{
    ByteStream stream;
    AppendLiterals(stream, (const uint8_t *)bytes.data(), bytes.size());
    return std::string(stream.begin(), stream.end());
}

std::string Format(const char *format, double value)
{
    char text[64];
    snprintf(text, sizeof text, format, value);
    return text;
}

// The speed column depends on the clock: replace "d,ddd,ddd" by <SPEED>.
std::string MaskSpeed(const std::string &out)
{
    return std::regex_replace(out, std::regex("Speed: [0-9],[0-9]{3},[0-9]{3} B/s"), "Speed: <SPEED> B/s");
}

std::string ProgressLine(const char *spinner, int done, double ratio, const std::string &matches, int long_matches,
                         const char *end)
{
    return std::string(spinner) + "; Each rotation means 64KB are encoded; Speed: <SPEED> B/s; Done " +
           std::to_string(done) + "%; Compression Ratio: " + Format("%.2f", ratio) + ":1; Matches(16/24/48): " +
           matches + "; 128[+] long matches: " + std::to_string(long_matches) + "; ETA: 0.00 hours  " + end;
}

std::string StatisticsLines(int full_runs, int tiny, int grandor)
{
    return "NumberOfFullLiterals (lower-the-better): " + std::to_string(full_runs) +
           "\nVantor_HEURISTIC_APPLIED_thrice_back-to-back: 0\nNumberOf(Tiny)Matches[Micro]Window (4)[16B]: " +
           std::to_string(tiny) + "\nNumberOfMatches[Grandor]Window [128GB window]: " + std::to_string(grandor) +
           "\n";
}

// Full runs among k literals followed by a match or the end: every literal
// that finds the run full closes one.
int FullRuns(int k) { return k > 0 ? (k - 1) / 7 : 0; }

// Bytes of output for b literals: one control byte per started run of 7.
double LiteralRatio(uint64_t b) { return (double)b / (double)(b + (b + 6) / 7); }

struct LiteralCase {
    size_t size;
    int full_runs;
};

class LiteralSources : public testing::TestWithParam<LiteralCase> {};

// Up to 706 bytes nothing can be matched (the match finder is asked at
// position 0 only, where nothing is registered): the stream is the bytes
// as literal runs of 7 and a last shorter one.
TEST_P(LiteralSources, AreWrittenAsLiteralRunsOnly)
{
    const LiteralCase c = GetParam();
    std::string source(c.size, 'x'); // the most repetitive source there is
    ChildResult r = CompressInChild(source);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.payload, Literals(source));
    EXPECT_EQ(r.payload.size(), c.size + (c.size + 6) / 7);
    EXPECT_EQ(MaskSpeed(r.out), ProgressLine("|", 100, LiteralRatio(c.size), "0/0/0", 0, "\n") +
                                    StatisticsLines(c.full_runs, 0, 0));
}

INSTANTIATE_TEST_SUITE_P(Edges, LiteralSources,
                         testing::Values(LiteralCase{4, 0}, LiteralCase{7, 0}, LiteralCase{8, 1}, LiteralCase{14, 1},
                                         LiteralCase{700, 99}, LiteralCase{705, 100}, LiteralCase{706, 100}));

TEST(Compress, ExactBytesOfTheSmallestSources)
{
    EXPECT_EQ(CompressInChild("abcd").payload, std::string("\x43" "abcd"));
    EXPECT_EQ(CompressInChild("abcdefg").payload, std::string("\x73" "abcdefg"));
    EXPECT_EQ(CompressInChild("abcdefgh").payload, std::string("\x73" "abcdefg" "\x13" "h"));
    EXPECT_EQ(CompressInChild("abcdefghijklmn").payload, std::string("\x73" "abcdefg" "\x73" "hijklmn"));
}

// 707 bytes of one value: position 1 is searched but 0 is not registered
// yet (a BB ending at or before 1 needs L <= 1); the tail takes the rest.
TEST(Compress, TheTailIsNeverSearched)
{
    std::string source(707, 'x');
    EXPECT_EQ(CompressInChild(source).payload, Literals(source));
    // Four more bytes: at position 4 the 4-byte BB at 0 is a candidate.
    std::string longer(711, 'x');
    EXPECT_EQ(CompressInChild(longer).payload, std::string("\x43xxxx\x4F") + Literals(std::string(703, 'x')));
}

struct ProgressCase {
    size_t size;
    std::vector<uint64_t> progress_positions; // b of every progress line before the final one
};

class ProgressLines : public testing::TestWithParam<ProgressCase> {};

TEST_P(ProgressLines, AppearEvery65536SourceBytes)
{
    const ProgressCase c = GetParam();
    const std::string source = NoRepeats(c.size, 7);
    ChildResult r = CompressInChild(source);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    ASSERT_EQ(r.payload, Literals(source));

    const char *spinner[] = {"|", "/", "-", "\\"};
    std::string expected, graph = "source:\n";
    for (size_t k = 0; k < c.progress_positions.size(); k++) {
        uint64_t b = c.progress_positions[k];
        int done = (int)((double)(b + 1) * 100.0 / (double)(c.size + 1));
        expected += ProgressLine(spinner[k % 4], done, LiteralRatio(b), "0/0/0", 0, "\r");
        graph += Format("%.2f", LiteralRatio(b)) + ",";
    }
    expected += ProgressLine(spinner[c.progress_positions.size() % 4], 100, LiteralRatio(c.size), "0/0/0", 0, "\n");
    expected += StatisticsLines(FullRuns((int)c.size), 0, 0);
    graph += Format("%.2f", LiteralRatio(c.size)) + "\n";
    EXPECT_EQ(MaskSpeed(r.out), expected);
    EXPECT_EQ(r.ratio_graph, graph);
}

INSTANTIATE_TEST_SUITE_P(Edges, ProgressLines,
                         testing::Values(ProgressCase{65535, {}}, ProgressCase{65536, {65536}},
                                         ProgressCase{65537, {65536}}, ProgressCase{200000, {65536, 131072, 196608}}));

// A 128-byte match from 65,500 to 65,628 crosses 65,536 once: one progress
// line, for the position behind the match.
TEST(Compress, AMatchAcross65536GivesOneProgressLine)
{
    std::string source = NoRepeats(70000, 11);
    source.replace(65500, 128, source.substr(1000, 128));
    ChildResult r = CompressInChild(source);
    ASSERT_EQ(r.exit_code, 0) << r.out;

    ByteStream expected;
    AppendLiterals(expected, (const uint8_t *)source.data(), 65500);
    AppendFar(expected, 64500);
    AppendRepeat(expected);
    AppendLiterals(expected, (const uint8_t *)source.data() + 65628, 70000 - 65628);
    EXPECT_EQ(r.payload, std::string(expected.begin(), expected.end()));

    const double at_progress = 65628.0 / (65500 + (65500 + 6) / 7 + 7);
    const double at_end = 70000.0 / (double)expected.size();
    const int done = (int)(65629 * 100.0 / 70001);
    EXPECT_EQ(MaskSpeed(r.out), ProgressLine("|", done, at_progress, "0/0/0", 1, "\r") +
                                    ProgressLine("/", 100, at_end, "0/0/0", 1, "\n") +
                                    StatisticsLines(FullRuns(65500) + FullRuns(70000 - 65628), 0, 1));
}

// The statistics count what was written: a 1-byte 4-byte match is tiny, and
// 16-, 24- and 48-byte matches show in the progress line.
TEST(Compress, StatisticsCountTheMatchesWritten)
{
    // "wxyz" twice, 4 apart: a 1-byte short match (tiny). Then a 16-byte
    // block repeated 20 back (16-byte match), a 24-byte block 30 back, and a
    // 48-byte block 100 back.
    std::string source = NoRepeats(2000, 3);
    source.replace(100, 4, "wxyz");
    source.replace(104, 4, "wxyz");
    source.replace(220, 16, source.substr(200, 16));
    source.replace(330, 24, source.substr(300, 24));
    source.replace(500, 48, source.substr(400, 48));
    ChildResult r = CompressInChild(source);
    ASSERT_EQ(r.exit_code, 0) << r.out;

    ByteStream expected;
    AppendLiterals(expected, (const uint8_t *)source.data(), 104);
    AppendShort(expected, 4, 4, 1);
    AppendLiterals(expected, (const uint8_t *)source.data() + 108, 220 - 108);
    AppendShort(expected, 16, 20, 2);
    AppendLiterals(expected, (const uint8_t *)source.data() + 236, 330 - 236);
    AppendTwentyFour(expected, 30, 2);
    AppendLiterals(expected, (const uint8_t *)source.data() + 354, 500 - 354);
    AppendTwentyFour(expected, 100, 2);
    AppendRepeat(expected);
    AppendLiterals(expected, (const uint8_t *)source.data() + 548, 2000 - 548);
    ASSERT_EQ(r.payload, std::string(expected.begin(), expected.end()));
    const int full_runs =
        FullRuns(104) + FullRuns(220 - 108) + FullRuns(330 - 236) + FullRuns(500 - 354) + FullRuns(2000 - 548);
    EXPECT_EQ(MaskSpeed(r.out), ProgressLine("|", 100, 2000.0 / (double)expected.size(), "1/1/1", 0, "\n") +
                                    StatisticsLines(full_runs, 1, 0));
}

// The tail is never searched, so the stream always ends with a literal run;
// it always begins with one since nothing is registered at position 0.
TEST(Compress, StreamsBeginAndEndWithLiteralRunsAndDecodeBack)
{
    for (uint32_t seed : {1u, 2u, 3u}) {
        const std::string source = RepetitiveSource(20000 + seed * 777, seed);
        ChildResult r = CompressInChild(source);
        ASSERT_EQ(r.exit_code, 0);
        const std::string &stream = r.payload;
        ASSERT_LT(stream.size(), source.size() / 2) << "the source is repetitive";
        const uint8_t first = (uint8_t)stream[0];
        EXPECT_TRUE((first & 0x0F) == 3 && first >= 0x13 && first <= 0x73) << (int)first;
        // Behind the last match come only literals: the tail of 705 bytes, less
        // what a match found just before it covers (at most 127 bytes).
        bool ends_in_literals = false;
        for (size_t k = 705 - 127; k <= source.size() && !ends_in_literals; k++) {
            const std::string tail = Literals(source.substr(source.size() - k));
            ends_in_literals = stream.size() >= tail.size() && stream.compare(stream.size() - tail.size(), tail.size(), tail) == 0;
        }
        EXPECT_TRUE(ends_in_literals);
        std::vector<uint8_t> in(stream.begin(), stream.end()), out(source.size() + 64);
        uint64_t n = Decompress(out.data(), out.size(), in.data(), in.size());
        ASSERT_EQ(n, source.size());
        EXPECT_EQ(std::string((const char *)out.data(), n), source);
    }
}

// The encoder's own failures, with the index built and the finder fresh:
// what it returns, the stream size it reports, and what it printed.
struct EncoderFailure {
    TvStatus status;
    uint64_t stream_size;
    std::string out; // the encoder's console output
};

// In a child: builds the index over bytes, lets prepare change the
// conditions, then encodes into a target of the given capacity.
EncoderFailure EncodeInChild(const std::string &bytes, uint64_t capacity, void (*prepare)())
{
    ChildResult r = RunInChild([&] {
        Prepared *p = PrepareIndex(SourceBuffer(bytes), bytes.size(), Tuning{});
        prepare();
        printf("<compress>\n");
        std::vector<uint8_t> target(capacity);
        uint64_t n = 99;
        const TvStatus status = Compress(&p->finder, &p->settings, Platform_CalendarSeconds(), target.data(), capacity, &n);
        return std::to_string((int)status) + " " + std::to_string(n);
    });
    EXPECT_EQ(r.exit_code, 0) << r.out;
    const size_t space = r.payload.find(' ');
    const size_t mark = r.out.find("<compress>\n");
    EXPECT_NE(mark, std::string::npos);
    return {(TvStatus)std::stoi(r.payload.substr(0, space)), std::stoull(r.payload.substr(space + 1)),
            mark == std::string::npos ? r.out : r.out.substr(mark + 11)};
}

TEST(Compress, AnUnwritableRatioGraphFileFailsBeforeTheFirstLine)
{
    EncoderFailure f = EncodeInChild("abcdefgh", 64, [] {
        unlink(RATIO_GRAPH_FILE);
        mkdir(RATIO_GRAPH_FILE, 0755);
    });
    EXPECT_EQ(f.status, TV_RATIO_GRAPH_UNWRITABLE);
    EXPECT_EQ(f.stream_size, 0u);
    EXPECT_EQ(f.out, "");
}

// A ratio-graph file that takes the build's record but not the first ratio
// (the file size limit stands for a full disk): the encoding stops at the
// progress line whose ratio could not be written.
TEST(Compress, ARatioThatCannotBeWrittenFailsTheEncodingThere)
{
    for (size_t size : {200000, 30000}) {
        SCOPED_TRACE(size);
        const std::string source = NoRepeats(size, 7);
        EncoderFailure f = EncodeInChild(source, 2 * size, [] {
            // The limit holds for every file, so the ratio-graph file is
            // made longer than the console's file will ever be.
            std::ofstream(RATIO_GRAPH_FILE, std::ios::app) << std::string(1 << 20, 'x');
            const rlim_t length = (rlim_t)ReadFileBytes(RATIO_GRAPH_FILE).size();
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit = {length + 2, length + 2};
            setrlimit(RLIMIT_FSIZE, &limit);
        });
        EXPECT_EQ(f.status, TV_RATIO_GRAPH_UNWRITABLE);
        const uint64_t first = size > 65536 ? 65536 : size;
        EXPECT_EQ(MaskSpeed(f.out), ProgressLine("|", size > 65536 ? (int)((double)(first + 1) * 100.0 / (double)(size + 1)) : 100,
                                                 LiteralRatio(first), "0/0/0", 0, size > 65536 ? "\r" : "\n"));
    }
}

struct CapacityCase {
    uint64_t capacity;
    TvStatus status;
};

class TargetCapacity : public testing::TestWithParam<CapacityCase> {};

// "abcdefgh" is the 10 bytes 0x73 "abcdefg" 0x13 "h": they fit exactly
// into 10, and one byte less fails without writing beyond the capacity.
TEST_P(TargetCapacity, BoundsTheStream)
{
    const CapacityCase c = GetParam();
    ChildResult r = RunInChild([&] {
        const std::string bytes = "abcdefgh";
        Prepared *p = PrepareIndex(SourceBuffer(bytes), bytes.size(), Tuning{});
        std::vector<uint8_t> target(c.capacity + 16, 0xEE);
        uint64_t n = 0;
        const TvStatus status = Compress(&p->finder, &p->settings, Platform_CalendarSeconds(), target.data(), c.capacity, &n);
        return std::to_string((int)status) + " " + std::string((const char *)target.data(), target.size());
    });
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.payload.substr(0, r.payload.find(' ')), std::to_string((int)c.status));
    const std::string target = r.payload.substr(r.payload.find(' ') + 1);
    EXPECT_EQ(target.substr(c.capacity), std::string(16, '\xEE')) << "nothing beyond the capacity";
    if (c.status == TV_OK) {
        EXPECT_EQ(target.substr(0, 10), std::string("\x73" "abcdefg" "\x13" "h"));
    }
}

INSTANTIATE_TEST_SUITE_P(Edges, TargetCapacity,
                         testing::Values(CapacityCase{10, TV_OK}, CapacityCase{9, TV_TARGET_TOO_SMALL},
                                         CapacityCase{8, TV_TARGET_TOO_SMALL}, CapacityCase{0, TV_TARGET_TOO_SMALL}));

} // namespace
