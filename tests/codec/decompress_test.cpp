// decompress_test.cpp - Decompress: the worked examples, every encoding, the forms the encoder never writes, malformed and cut-off streams, capacity.
//
// Expected outputs come from a byte-by-byte reference copy, never from the
// decoder. Every stream and target lives in a heap block of exactly its
// size, so that a sanitizer build catches any access outside them.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "codec.h"
#include "stream_writer.h"

namespace {

// ---- Helpers ----

// A heap block of exactly size bytes.
struct ExactBlock {
    explicit ExactBlock(size_t n) : bytes(new uint8_t[n]), size(n) {}
    ExactBlock(const uint8_t *data, size_t n) : ExactBlock(n) { std::memcpy(bytes.get(), data, n); }
    std::unique_ptr<uint8_t[]> bytes;
    size_t size;
};

struct Decoded {
    uint64_t result;
    ByteStream output;  // the decoded bytes, empty after an error
};

// Decodes the first size bytes of stream, copied into a block of exactly
// that size, into a target of exactly capacity bytes.
Decoded DecodeExact(const ByteStream &stream, uint64_t capacity, size_t size)
{
    ExactBlock source(stream.data(), size);
    ExactBlock target(capacity);
    const uint64_t result = Decompress(target.bytes.get(), capacity, source.bytes.get(), size);
    Decoded decoded{result, {}};
    if (!Decompress_IsError(result) && result <= capacity)
        decoded.output.assign(target.bytes.get(), target.bytes.get() + result);
    return decoded;
}

Decoded DecodeExact(const ByteStream &stream, uint64_t capacity)
{
    return DecodeExact(stream, capacity, stream.size());
}

// The reference: length bytes copied one at a time from distance back.
void AppendCopy(ByteStream &out, uint64_t length, uint64_t distance)
{
    ASSERT_LE(distance, out.size());
    for (uint64_t i = 0; i < length; ++i)
        out.push_back(out[out.size() - distance]);
}

// Byte i of a pseudo-random history that repeats no short pattern, so that
// a copy from a wrong distance gives different bytes.
uint8_t HistoryByte(uint64_t i)
{
    uint64_t z = i + 0x9E3779B97F4A7C15u;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return uint8_t(z >> 56);
}

ByteStream HistoryBytes(uint64_t from, uint64_t n)
{
    ByteStream bytes(n);
    for (uint64_t i = 0; i < n; ++i)
        bytes[i] = HistoryByte(from + i);
    return bytes;
}

// A stream together with its reference output and every place where it
// may be cut into a shorter valid stream (stream bytes -> decoded bytes).
struct Sample {
    ByteStream stream;
    ByteStream decoded;
    std::map<size_t, size_t> cuts{{0, 0}};

    void Mark() { cuts[stream.size()] = decoded.size(); }

    void Literals(const ByteStream &bytes)
    {
        for (size_t at = 0; at < bytes.size(); at += 7) {
            const size_t n = std::min<size_t>(7, bytes.size() - at);
            AppendLiterals(stream, bytes.data() + at, n);
            decoded.insert(decoded.end(), bytes.begin() + at, bytes.begin() + at + n);
            Mark();
        }
    }

    // A match token written by append, then repeats repeat bytes.
    template <class Append>
    void Match(Append append, unsigned length, uint64_t distance, unsigned repeats = 0)
    {
        append(stream);
        AppendCopy(decoded, length, distance);
        Mark();
        for (unsigned r = 0; r < repeats; ++r) {
            AppendRepeat(stream);
            AppendCopy(decoded, length, distance);
            Mark();
        }
    }

    // A token of one of the encoder's forms, with its repeat bytes.
    void Form(const MatchForm &form, uint64_t distance)
    {
        MatchForm bare = form;
        bare.repeats = 0;
        Match([&](ByteStream &st) { AppendMatch(st, bare, distance); }, form.length, distance, form.repeats);
    }
};

// A valid stream with tokens of every class and form, including those the
// encoder never writes, long enough to be decoded partly fast and partly
// carefully.
Sample MixedSample(uint64_t seed)
{
    Sample s;
    s.Literals(HistoryBytes(seed, 300));
    for (const MatchForm &form : kEncoderForms) {
        const uint64_t total = form.length * (1 + form.repeats);
        s.Form(form, std::min<uint64_t>(total + form.token_bytes, form.max_distance));
        s.Literals(HistoryBytes(seed + s.decoded.size(), 1 + form.length % 7));
    }
    s.Match([](ByteStream &st) { AppendEven(st, 22, 40, 2); }, 22, 40);
    s.Match([](ByteStream &st) { AppendEven(st, 30, 31, 3); }, 30, 31, 2);
    s.Match([](ByteStream &st) { AppendShort(st, 4, 9, 1); }, 4, 9);
    s.Match([](ByteStream &st) { AppendFar(st, 100, 0x83); }, 64, 100, 3);
    s.Literals(HistoryBytes(seed + 7777, 20));
    s.Match([](ByteStream &st) { AppendTwentyFour(st, 24, 2); }, 24, 24, 5);
    s.Literals(HistoryBytes(seed + 8888, 5));
    s.Match([](ByteStream &st) { AppendPrefixed(st, 18, 18, 3); }, 18, 18, 2);
    return s;
}

// Where a token under test stands: last in the stream, so that the careful
// tail decodes it, or followed by enough literals that the fast loop does.
enum class Placement { AtEnd, BeforeTail };

const char *PlacementName(Placement placement)
{
    return placement == Placement::AtEnd ? "AtEnd" : "BeforeTail";
}

// Puts 80 literal bytes behind the stream for Placement::BeforeTail.
void AppendTail(ByteStream &stream, ByteStream &expected, Placement placement)
{
    if (placement == Placement::AtEnd)
        return;
    const ByteStream tail = HistoryBytes(uint64_t(1) << 40, 80);
    AppendLiterals(stream, tail.data(), tail.size());
    expected.insert(expected.end(), tail.begin(), tail.end());
}

// Decodes stream (taken over and freed once copied, to keep large cases
// small) into a target of exactly the expected size and compares.
void ExpectDecodes(ByteStream stream, const ByteStream &expected)
{
    ExactBlock source(stream.data(), stream.size());
    ByteStream().swap(stream);
    ExactBlock target(expected.size());
    const uint64_t result = Decompress(target.bytes.get(), target.size, source.bytes.get(), source.size);
    ASSERT_EQ(result, expected.size()) << Decompress_ErrorText(result);
    const auto [at, unused] = std::mismatch(expected.begin(), expected.end(), target.bytes.get());
    EXPECT_EQ(at, expected.end()) << "first wrong byte at " << (at - expected.begin());
}

// Decodes stream into a target of capacity bytes and expects the error.
void ExpectRejected(const ByteStream &stream, uint64_t capacity, uint64_t error)
{
    const uint64_t result = DecodeExact(stream, capacity).result;
    EXPECT_EQ(result, error) << "got " << Decompress_ErrorText(result);
}

// history literal bytes, the token, and the tail of placement; expects the
// history, length bytes copied from distance back, and the tail.
void ExpectMatchDecodes(const ByteStream &token, uint64_t history, uint64_t length, uint64_t distance,
                        Placement placement)
{
    ByteStream expected = HistoryBytes(0, history);
    ByteStream stream;
    AppendLiterals(stream, expected.data(), expected.size());
    stream.insert(stream.end(), token.begin(), token.end());
    AppendCopy(expected, length, distance);
    AppendTail(stream, expected, placement);
    ExpectDecodes(std::move(stream), expected);
}

// history literal bytes, the token, and the tail of placement; expects error.
void ExpectMatchRejected(const ByteStream &token, uint64_t history, Placement placement, uint64_t error)
{
    ByteStream expected = HistoryBytes(0, history);
    ByteStream stream;
    AppendLiterals(stream, expected.data(), expected.size());
    stream.insert(stream.end(), token.begin(), token.end());
    AppendTail(stream, expected, placement);
    ExpectRejected(stream, history + 1000, error);
}

}  // namespace

// ---- Worked examples ----

TEST(DecompressExample, LettersTwiceFromRunsAndAShortMatch)
{
    const ByteStream stream = {0x73, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 0x73, 'h', 'i', 'j', 'k',
                               'l',  'm', 'n', 0x23, 'o', 'p', 0x02, 0x01};
    const Decoded decoded = DecodeExact(stream, 32);
    ASSERT_EQ(decoded.result, 32u);
    EXPECT_EQ(std::string(decoded.output.begin(), decoded.output.end()), "abcdefghijklmnopabcdefghijklmnop");
}

TEST(DecompressExample, FortyEightLiteralsAndARepeatedTwentyFourByteMatch)
{
    const ByteStream literals = HistoryBytes(0, 48);
    ByteStream stream;
    AppendLiterals(stream, literals.data(), literals.size());
    ASSERT_EQ(stream.size(), 55u);
    stream.insert(stream.end(), {0x08, 0x03, 0x83});
    ByteStream expected = literals;
    expected.insert(expected.end(), literals.begin(), literals.end());
    ExpectDecodes(stream, expected);
}

struct ExampleCase {
    const char *name;
    ByteStream token;
    uint64_t length;  // with the repeats
    uint64_t distance;
};

class DecompressMatchExample : public ::testing::TestWithParam<std::tuple<ExampleCase, Placement>> {};

TEST_P(DecompressMatchExample, CopiesFromTheStatedDistance)
{
    const auto &[example, placement] = GetParam();
    ExpectMatchDecodes(example.token, 10000, example.length, example.distance, placement);
}

INSTANTIATE_TEST_SUITE_P(
    Examples, DecompressMatchExample,
    ::testing::Combine(::testing::Values(ExampleCase{"Prefixed28From10000", {0x03, 0x86, 0x38, 0x01}, 28, 10000},
                                         ExampleCase{"Prefixed18RepeatedFrom100", {0x03, 0x23, 0x03, 0x83}, 36, 100},
                                         ExampleCase{"FarRepeatedFrom200", {0x93, 0xC8, 0, 0, 0, 0, 0x83}, 128, 200},
                                         ExampleCase{"Even14From300", {0x5C, 0x96}, 14, 300}),
                       ::testing::Values(Placement::AtEnd, Placement::BeforeTail)),
    [](const auto &info) {
        return std::string(std::get<0>(info.param).name) + PlacementName(std::get<1>(info.param));
    });

// ---- The 45 encodings of the encoder ----

// The encodings as the format lists them: the whole token is the optional
// fixed first byte, then distance × multiplier + addend in the remaining
// bytes, then the repeat bytes.
struct EncodingRow {
    unsigned length;  // with the repeats
    const char *class_name;
    unsigned token_bytes;
    unsigned repeats;
    unsigned distance_bits;
    int fixed_byte;  // -1: none
    uint64_t multiplier;
    uint64_t addend;
};

const EncodingRow kEncodingRows[45] = {
    {128, "Far", 6, 1, 40, 0x93, 1, 0},           {64, "Far", 6, 0, 40, 0x93, 1, 0},
    {56, "Prefixed", 3, 1, 13, 0x03, 8, 7},       {56, "Prefixed", 4, 1, 21, 0x03, 8, 6},
    {56, "Prefixed", 5, 1, 29, 0x03, 8, 5},       {56, "Prefixed", 6, 1, 37, 0x03, 8, 4},
    {48, "TwentyFour", 2, 1, 12, -1, 16, 0x8},    {48, "TwentyFour", 3, 1, 20, -1, 16, 0x4},
    {48, "TwentyFour", 4, 1, 28, -1, 16, 0x0},    {36, "Prefixed", 3, 1, 13, 0x03, 8, 3},
    {36, "Prefixed", 4, 1, 21, 0x03, 8, 2},       {36, "Prefixed", 5, 1, 29, 0x03, 8, 1},
    {36, "Prefixed", 6, 1, 37, 0x03, 8, 0},       {28, "Prefixed", 3, 0, 13, 0x03, 8, 7},
    {28, "Prefixed", 4, 0, 21, 0x03, 8, 6},       {28, "Prefixed", 5, 0, 29, 0x03, 8, 5},
    {28, "Prefixed", 6, 0, 37, 0x03, 8, 4},       {24, "TwentyFour", 2, 0, 12, -1, 16, 0x8},
    {24, "TwentyFour", 3, 0, 20, -1, 16, 0x4},    {24, "TwentyFour", 4, 0, 28, -1, 16, 0x0},
    {18, "Prefixed", 3, 0, 13, 0x03, 8, 3},       {18, "Prefixed", 4, 0, 21, 0x03, 8, 2},
    {18, "Prefixed", 5, 0, 29, 0x03, 8, 1},       {18, "Prefixed", 6, 0, 37, 0x03, 8, 0},
    {16, "Short", 2, 0, 12, -1, 16, 0x2},         {16, "Short", 3, 0, 20, -1, 16, 0x1},
    {16, "Wide", 4, 0, 24, 0xA3, 1, 0},           {14, "Even", 2, 0, 9, -1, 128, 0x5C},
    {14, "Even", 3, 0, 17, -1, 128, 0x1C},        {14, "Wide", 4, 0, 24, 0xB3, 1, 0},
    {12, "Short", 1, 0, 4, -1, 16, 0x7},          {12, "Short", 2, 0, 12, -1, 16, 0x6},
    {12, "Short", 3, 0, 20, -1, 16, 0x5},         {12, "Wide", 4, 0, 24, 0xC3, 1, 0},
    {10, "Wide", 4, 0, 24, 0xD3, 1, 0},           {8, "Short", 1, 0, 4, -1, 16, 0xB},
    {8, "Short", 2, 0, 12, -1, 16, 0xA},          {8, "Short", 3, 0, 20, -1, 16, 0x9},
    {8, "Wide", 4, 0, 24, 0xE3, 1, 0},            {6, "Even", 2, 0, 9, -1, 128, 0x4C},
    {6, "Even", 3, 0, 17, -1, 128, 0x0C},         {6, "Wide", 4, 0, 24, 0xF3, 1, 0},
    {4, "Short", 1, 0, 4, -1, 16, 0xF},           {4, "Short", 2, 0, 12, -1, 16, 0xE},
    {4, "Short", 3, 0, 20, -1, 16, 0xD},
};

uint64_t MaxDistance(const EncodingRow &row)
{
    return (uint64_t(1) << row.distance_bits) - 1;
}

ByteStream RowToken(const EncodingRow &row, uint64_t distance)
{
    ByteStream token;
    unsigned value_bytes = row.token_bytes;
    if (row.fixed_byte >= 0) {
        token.push_back(uint8_t(row.fixed_byte));
        --value_bytes;
    }
    const uint64_t value = distance * row.multiplier + row.addend;
    for (unsigned i = 0; i < value_bytes; ++i)
        token.push_back(uint8_t(value >> (8 * i)));
    token.insert(token.end(), row.repeats, uint8_t(0x83));
    return token;
}

// The largest history a test builds: it reaches every 24-bit distance and
// the fourth byte of the longer fields, in about 55 MB of buffers.
constexpr uint64_t kReachableDistance = 0x1010000;

enum class DistanceChoice { Smallest, Largest };

class DecompressEncoding
    : public ::testing::TestWithParam<std::tuple<size_t, DistanceChoice, Placement>> {};

TEST_P(DecompressEncoding, DecodesAndRejectsOneByteLessHistory)
{
    const auto [index, choice, placement] = GetParam();
    const EncodingRow &row = kEncodingRows[index];
    const uint64_t distance =
        choice == DistanceChoice::Smallest ? row.length : std::min(MaxDistance(row), kReachableDistance);
    const ByteStream token = RowToken(row, distance);

    ByteStream written;
    AppendMatch(written, kEncoderForms[index], distance);
    EXPECT_EQ(written, token) << "the stream writer disagrees with the table";

    // The history reaches exactly back to the first output byte.
    ExpectMatchDecodes(token, distance, row.length, distance, placement);
    ExpectMatchRejected(token, distance - 1, placement, Decompress_Error_DistanceBeforeStart);
}

INSTANTIATE_TEST_SUITE_P(
    AllForms, DecompressEncoding,
    ::testing::Combine(::testing::Range<size_t>(0, 45),
                       ::testing::Values(DistanceChoice::Smallest, DistanceChoice::Largest),
                       ::testing::Values(Placement::AtEnd, Placement::BeforeTail)),
    [](const auto &info) {
        const EncodingRow &row = kEncodingRows[std::get<0>(info.param)];
        return std::to_string(row.length) + row.class_name + std::to_string(row.token_bytes) + "Bytes" +
               (std::get<1>(info.param) == DistanceChoice::Smallest ? "Smallest" : "Largest") +
               PlacementName(std::get<2>(info.param));
    });

// Distances beyond any history a test can hold: the largest of the form and
// its top bit with a small remainder. Both must be read in full and
// rejected; a decoder that dropped high bits would find a valid distance.
TEST(DecompressEncodingBeyondMemory, FieldsAreReadToTheirTopBit)
{
    for (size_t index = 0; index < 45; ++index) {
        const EncodingRow &row = kEncodingRows[index];
        if (MaxDistance(row) <= kReachableDistance)
            continue;
        SCOPED_TRACE(std::to_string(row.length) + row.class_name + std::to_string(row.token_bytes));
        const uint64_t top_bit = uint64_t(1) << (row.distance_bits - 1);
        for (uint64_t distance : {MaxDistance(row), top_bit + 1000})
            for (Placement placement : {Placement::AtEnd, Placement::BeforeTail})
                ExpectMatchRejected(RowToken(row, distance), 2000, placement, Decompress_Error_DistanceBeforeStart);
    }
}

// ---- Forms the encoder never writes ----

struct SampleCase {
    const char *name;
    void (*build)(Sample &s);
};

class DecompressUnwrittenForm : public ::testing::TestWithParam<std::tuple<SampleCase, Placement>> {};

TEST_P(DecompressUnwrittenForm, DecodesAsTheFormatDefines)
{
    const auto &[sample_case, placement] = GetParam();
    Sample s;
    s.Literals(HistoryBytes(0, 1500));
    sample_case.build(s);
    AppendTail(s.stream, s.decoded, placement);
    ExpectDecodes(s.stream, s.decoded);
}

INSTANTIATE_TEST_SUITE_P(
    Unwritten, DecompressUnwrittenForm,
    ::testing::Combine(
        ::testing::Values(
            SampleCase{"Even22TwoBytes", [](Sample &s) { s.Match([](ByteStream &t) { AppendEven(t, 22, 511, 2); }, 22, 511); }},
            SampleCase{"Even22ThreeBytes", [](Sample &s) { s.Match([](ByteStream &t) { AppendEven(t, 22, 22, 3); }, 22, 22); }},
            SampleCase{"Even30TwoBytes", [](Sample &s) { s.Match([](ByteStream &t) { AppendEven(t, 30, 30, 2); }, 30, 30); }},
            SampleCase{"Even30ThreeBytes", [](Sample &s) { s.Match([](ByteStream &t) { AppendEven(t, 30, 1234, 3); }, 30, 1234); }},
            SampleCase{"Even22Repeated", [](Sample &s) { s.Match([](ByteStream &t) { AppendEven(t, 22, 100, 2); }, 22, 100, 2); }},
            SampleCase{"FarTwoRepeats", [](Sample &s) { s.Match([](ByteStream &t) { AppendFar(t, 1000); }, 64, 1000, 2); }},
            SampleCase{"FarManyRepeats", [](Sample &s) { s.Match([](ByteStream &t) { AppendFar(t, 1400); }, 64, 1400, 20); }},
            SampleCase{"TwentyFourThreeRepeats", [](Sample &s) { s.Match([](ByteStream &t) { AppendTwentyFour(t, 96, 2); }, 24, 96, 3); }},
            SampleCase{"Prefixed28TwoRepeats", [](Sample &s) { s.Match([](ByteStream &t) { AppendPrefixed(t, 28, 84, 3); }, 28, 84, 2); }},
            SampleCase{"Even6FourRepeats", [](Sample &s) { s.Match([](ByteStream &t) { AppendEven(t, 6, 30, 2); }, 6, 30, 4); }},
            // Each copy of a repeat reaches only its own length back, less
            // than the whole match: still exact, since each copy is.
            SampleCase{"RepeatFromItsOwnLength", [](Sample &s) { s.Match([](ByteStream &t) { AppendTwentyFour(t, 24, 2); }, 24, 24, 3); }},
            SampleCase{"FarFrom0x83AfterLiterals", [](Sample &s) { s.Match([](ByteStream &t) { AppendFar(t, 700, 0x83); }, 64, 700); }},
            SampleCase{"FarFrom0x83AfterShort", [](Sample &s) {
                s.Match([](ByteStream &t) { AppendShort(t, 8, 100, 2); }, 8, 100);
                s.Match([](ByteStream &t) { AppendFar(t, 64, 0x83); }, 64, 64);
            }},
            SampleCase{"FarFrom0x83AfterWide", [](Sample &s) {
                s.Match([](ByteStream &t) { AppendWide(t, 10, 1000); }, 10, 1000);
                s.Match([](ByteStream &t) { AppendFar(t, 65, 0x83); }, 64, 65, 1);
            }}),
        ::testing::Values(Placement::AtEnd, Placement::BeforeTail)),
    [](const auto &info) {
        return std::string(std::get<0>(info.param).name) + PlacementName(std::get<1>(info.param));
    });

// ---- Streams as a whole ----

TEST(Decompress, EmptyStreamDecodesToNothingAndWritesNothing)
{
    uint8_t target[16];
    std::memset(target, 0xAA, sizeof target);
    const uint8_t source[1] = {0x73};
    EXPECT_EQ(Decompress(target, sizeof target, source, 0), 0u);
    for (uint8_t byte : target)
        EXPECT_EQ(byte, 0xAA);
    EXPECT_EQ(Decompress(nullptr, 0, nullptr, 0), 0u);
}

TEST(Decompress, RunsOfEveryLengthReproduceTheirLiterals)
{
    Sample s;
    for (size_t n = 1; n <= 7; ++n)
        s.Literals(HistoryBytes(100 * n, n));
    ASSERT_EQ(s.decoded.size(), 28u);
    ExpectDecodes(s.stream, s.decoded);
}

TEST(Decompress, RepeatableTokenAtTheVeryEndIsNotExtended)
{
    Sample s;
    s.Literals(HistoryBytes(0, 100));
    s.Match([](ByteStream &t) { AppendTwentyFour(t, 50, 2); }, 24, 50);
    ExpectDecodes(s.stream, s.decoded);

    // A repeat byte just behind the stream, outside size, is not read.
    ByteStream padded = s.stream;
    padded.push_back(0x83);
    ExactBlock source(padded.data(), padded.size());
    ExactBlock target(s.decoded.size());
    EXPECT_EQ(Decompress(target.bytes.get(), target.size, source.bytes.get(), s.stream.size()), s.decoded.size());
}

TEST(Decompress, StreamsBackToBackDecodeToTheirOutputsBackToBack)
{
    const Sample first = MixedSample(1);
    const Sample second = MixedSample(2);
    ByteStream stream = first.stream;
    stream.insert(stream.end(), second.stream.begin(), second.stream.end());
    ByteStream expected = first.decoded;
    expected.insert(expected.end(), second.decoded.begin(), second.decoded.end());
    ExpectDecodes(stream, expected);
}

TEST(Decompress, DecodingTwiceIntoTheSameTargetGivesTheSameResult)
{
    const Sample s = MixedSample(3);
    ExactBlock source(s.stream.data(), s.stream.size());
    ExactBlock target(s.decoded.size());
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(Decompress(target.bytes.get(), target.size, source.bytes.get(), source.size), s.decoded.size());
        EXPECT_EQ(0, std::memcmp(target.bytes.get(), s.decoded.data(), s.decoded.size()));
    }
}

// Every prefix of a valid stream is either a shorter valid stream, cut
// between tokens, or cut inside a token, and then rejected.
TEST(Decompress, EveryCutOfAStreamDecodesItsPrefixOrIsRejected)
{
    const Sample s = MixedSample(4);
    for (size_t cut = 0; cut <= s.stream.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        const Decoded decoded = DecodeExact(s.stream, s.decoded.size(), cut);
        const auto boundary = s.cuts.find(cut);
        if (boundary == s.cuts.end()) {
            EXPECT_EQ(decoded.result, Decompress_Error_TokenCutOff) << Decompress_ErrorText(decoded.result);
        } else {
            ASSERT_EQ(decoded.result, boundary->second) << Decompress_ErrorText(decoded.result);
            EXPECT_TRUE(std::equal(decoded.output.begin(), decoded.output.end(), s.decoded.begin()));
        }
    }
}

// A target of every capacity: the stream fits exactly when it holds the
// whole output, and is rejected with any less.
TEST(Decompress, EveryCapacityFitsTheOutputOrIsRejected)
{
    const Sample s = MixedSample(5);
    const uint64_t size = s.decoded.size();
    for (uint64_t capacity = 0; capacity <= size + 70; ++capacity) {
        SCOPED_TRACE("capacity " + std::to_string(capacity));
        const Decoded decoded = DecodeExact(s.stream, capacity);
        if (capacity < size) {
            EXPECT_EQ(decoded.result, Decompress_Error_OutputTooLarge) << Decompress_ErrorText(decoded.result);
        } else {
            ASSERT_EQ(decoded.result, size) << Decompress_ErrorText(decoded.result);
            EXPECT_EQ(decoded.output, s.decoded);
        }
    }
}

// ---- Malformed matches ----

struct MalformedCase {
    const char *name;
    ByteStream token;
    uint64_t history;
    uint64_t error;
};

ByteStream Token(void (*append)(ByteStream &))
{
    ByteStream token;
    append(token);
    return token;
}

class DecompressMalformed : public ::testing::TestWithParam<std::tuple<MalformedCase, Placement>> {};

TEST_P(DecompressMalformed, IsRejectedWithItsError)
{
    const auto &[malformed, placement] = GetParam();
    ExpectMatchRejected(malformed.token, malformed.history, placement, malformed.error);
}

constexpr uint64_t kBeforeStart = Decompress_Error_DistanceBeforeStart;
constexpr uint64_t kBelowLength = Decompress_Error_DistanceBelowLength;

INSTANTIATE_TEST_SUITE_P(
    Matches, DecompressMalformed,
    ::testing::Combine(
        ::testing::Values(
            MalformedCase{"ShortBeforeStart", Token([](ByteStream &t) { AppendShort(t, 4, 11, 1); }), 10, kBeforeStart},
            MalformedCase{"TwentyFourBeforeStart", Token([](ByteStream &t) { AppendTwentyFour(t, 301, 2); }), 300, kBeforeStart},
            MalformedCase{"WideBeforeStart", Token([](ByteStream &t) { AppendWide(t, 6, 5000); }), 300, kBeforeStart},
            MalformedCase{"EvenBeforeStart", Token([](ByteStream &t) { AppendEven(t, 14, 400, 2); }), 300, kBeforeStart},
            MalformedCase{"PrefixedBeforeStart", Token([](ByteStream &t) { AppendPrefixed(t, 18, 8191, 3); }), 300, kBeforeStart},
            MalformedCase{"FarBeforeStart", Token([](ByteStream &t) { AppendFar(t, 301); }), 300, kBeforeStart},
            MalformedCase{"FarAt32BitsBeforeStart", Token([](ByteStream &t) { AppendFar(t, (uint64_t(1) << 32) + 100); }), 300, kBeforeStart},
            MalformedCase{"ShortZeroDistance", Token([](ByteStream &t) { AppendShort(t, 12, 0, 1); }), 300, kBelowLength},
            MalformedCase{"ShortBelowLength", Token([](ByteStream &t) { AppendShort(t, 16, 15, 2); }), 300, kBelowLength},
            MalformedCase{"TwentyFourBelowLength", Token([](ByteStream &t) { AppendTwentyFour(t, 23, 3); }), 300, kBelowLength},
            MalformedCase{"WideBelowLength", Token([](ByteStream &t) { AppendWide(t, 16, 15); }), 300, kBelowLength},
            MalformedCase{"EvenBelowLength", Token([](ByteStream &t) { AppendEven(t, 30, 29, 3); }), 300, kBelowLength},
            MalformedCase{"PrefixedBelowLength", Token([](ByteStream &t) { AppendPrefixed(t, 28, 27, 6); }), 300, kBelowLength},
            MalformedCase{"FarBelowLength", Token([](ByteStream &t) { AppendFar(t, 63); }), 300, kBelowLength}),
        ::testing::Values(Placement::AtEnd, Placement::BeforeTail)),
    [](const auto &info) {
        return std::string(std::get<0>(info.param).name) + PlacementName(std::get<1>(info.param));
    });

// A prefixed or far match within the first bytes of the input, where the
// wide field load would start in front of the buffer, with enough input
// behind it for the fast loop: rejected, since no output lies behind it,
// and read without leaving the buffer.
TEST(Decompress, FieldLoadsNearTheStartOfTheInputStayInside)
{
    const ByteStream tail = HistoryBytes(500, 20);
    for (size_t literals = 0; literals <= 3; ++literals) {
        for (unsigned token_bytes = 3; token_bytes <= 7; ++token_bytes) {
            SCOPED_TRACE(std::to_string(literals) + " literals, token of " + std::to_string(token_bytes));
            ByteStream stream;
            const ByteStream bytes = HistoryBytes(0, literals);
            AppendLiterals(stream, bytes.data(), bytes.size());
            if (token_bytes == 7)
                AppendFar(stream, 64);
            else
                AppendPrefixed(stream, 18, 18, token_bytes);
            AppendLiterals(stream, tail.data(), tail.size());
            ExpectRejected(stream, 1000, kBeforeStart);
        }
    }
}

TEST(Decompress, LiteralRunCutOffIsRejected)
{
    const ByteStream stream = {0x73, 1, 2, 3, 4, 5, 6};
    ExpectRejected(stream, 100, Decompress_Error_TokenCutOff);
}

TEST(Decompress, ErrorValuesAreErrorsWithTheirTexts)
{
    EXPECT_STREQ(Decompress_ErrorText(Decompress_Error_DistanceBeforeStart), "distance beyond the start of the output");
    EXPECT_STREQ(Decompress_ErrorText(Decompress_Error_DistanceBelowLength), "distance shorter than the match length");
    EXPECT_STREQ(Decompress_ErrorText(Decompress_Error_TokenCutOff), "token cut off by the end of the stream");
    EXPECT_STREQ(Decompress_ErrorText(Decompress_Error_OutputTooLarge), "output exceeds the capacity of the target");
    for (uint64_t error : {Decompress_Error_DistanceBeforeStart, Decompress_Error_DistanceBelowLength,
                           Decompress_Error_TokenCutOff, Decompress_Error_OutputTooLarge})
        EXPECT_TRUE(Decompress_IsError(error));
    for (uint64_t size : {uint64_t(0), uint64_t(5368709120), uint64_t(Decompress_Error_OutputTooLarge) - 1}) {
        EXPECT_FALSE(Decompress_IsError(size));
        EXPECT_STREQ(Decompress_ErrorText(size), "no error");
    }
}
