// matchfinder_test.cpp - SearchIntoSlidingWindow: registration, look-up, window bounds, the preference list and the depth limit.
#include "compress_support.h"

#include <gtest/gtest.h>


namespace {

struct Found {
    uint32_t repeat_count, encoded_length;
    uint64_t token_value;
    uint32_t match_length;
    bool operator==(const Found &o) const
    {
        return repeat_count == o.repeat_count && encoded_length == o.encoded_length && token_value == o.token_value &&
               match_length == o.match_length;
    }
};

std::ostream &operator<<(std::ostream &os, const Found &f)
{
    return os << "{repeat " << f.repeat_count << ", encoded " << f.encoded_length << ", token 0x" << std::hex
              << f.token_value << std::dec << ", length " << f.match_length << "}";
}

const Found kNone = {0, 0, 0, 0};

Found Search(MatchFinder *finder, const uint8_t *base, const uint8_t *pos)
{
    Found f = {9, 9, 9, 9}; // every result must be written
    EXPECT_EQ(SearchIntoSlidingWindow(finder, f.repeat_count, f.encoded_length, f.token_value, f.match_length, base, pos),
              TV_OK);
    return f;
}

std::string Pack(const std::vector<Found> &found)
{
    return std::string((const char *)found.data(), found.size() * sizeof(Found));
}

std::vector<Found> Unpack(const std::string &bytes)
{
    std::vector<Found> found(bytes.size() / sizeof(Found));
    memcpy(found.data(), bytes.data(), found.size() * sizeof(Found));
    return found;
}

// Builds the index over source in a child and searches at each position in
// turn (increasing), with the source start as window base.
std::vector<Found> SearchAt(const std::string &source, const std::vector<uint64_t> &positions, const Tuning &t = {})
{
    ChildResult r = RunInChild([&] {
        uint8_t *buffer = SourceBuffer(source);
        Prepared *prepared = PrepareIndex(buffer, source.size(), t);
        std::vector<Found> found;
        for (uint64_t p : positions)
            found.push_back(Search(&prepared->finder, buffer, buffer + p));
        return Pack(found);
    });
    EXPECT_EQ(r.exit_code, 0) << r.out;
    return Unpack(r.payload);
}

// A run of one repeated byte behind other bytes: length L finds its
// candidate exactly L back once the run is L bytes long.
TEST(MatchFinder, RunOfOneByteFindsEachLengthLBack)
{
    const std::string source = "ABCDEFGHIJ" + std::string(40, 'x') + RandomBytes(100, 1);
    std::vector<Found> found = SearchAt(source, {10, 11, 13, 14, 18, 26});
    ASSERT_EQ(found.size(), 6u);
    EXPECT_EQ(found[0], kNone);              // the run's first byte: nothing ends inside the run yet
    EXPECT_EQ(found[1], kNone);              // one byte in
    EXPECT_EQ(found[2], kNone);              // three bytes in: "xxxx" at 10 does not end by 13
    EXPECT_EQ(found[3], (Found{0, 1, 0x4F, 4}));  // four in: 4-byte short match, 4 back
    EXPECT_EQ(found[4], (Found{0, 1, 0x8B, 8}));  // eight in: 8-byte short match, 8 back
    EXPECT_EQ(found[5], (Found{0, 1, 0xC7, 12})); // sixteen in: the 12-byte form ranks above the 16-byte one
}

TEST(MatchFinder, TheWorkedExamples)
{
    // Lengths 4 to 64 registered 100 back, the 128-byte BB never.
    const std::string block100 = RandomBytes(100, 2);
    std::vector<Found> far = SearchAt(block100 + block100 + RandomBytes(300, 3), {100});
    EXPECT_EQ(far[0], (Found{1, 2, 0x648, 48}));
    // Everything up to 20 bytes registered 20 back.
    const std::string block20 = RandomBytes(20, 4);
    std::vector<Found> near = SearchAt(block20 + block20 + RandomBytes(300, 5), {20});
    EXPECT_EQ(near[0], (Found{0, 2, 0x142, 16}));
}

// Only registered records are candidates: the first occurrence of a BB has
// a record (its count) but no position yet, and so do overlapping repeats.
TEST(MatchFinder, CountsAreNeverTakenForPositions)
{
    const std::string source = RandomBytes(16, 6) + "xxxxxxx" + RandomBytes(16, 7) + "qrst" + RandomBytes(8, 8) +
                               "qrst" + RandomBytes(100, 9);
    // 16: "xxxx" occurs at 16, 17, 18, 19; at 17 to 19 the earlier ones overlap.
    // 39: the first "qrst"; 51: the second.
    std::vector<Found> found = SearchAt(source, {16, 17, 18, 19, 39, 51});
    for (int k = 0; k < 5; k++)
        EXPECT_EQ(found[k], kNone) << "position index " << k;
    EXPECT_EQ(found[5], (Found{0, 1, 12 * 16 + 0xF, 4}));
}

// A BB that would run past the end has no candidate, and the look-up reads
// nothing behind the source: this source buffer has no margin at all.
TEST(MatchFinder, NothingIsReadPastTheEndOfTheSource)
{
    ChildResult r = RunInChild([] {
        const std::string bytes = RandomBytes(30, 10) + "abcd" + RandomBytes(30, 11) + "abcd";
        uint8_t *exact = (uint8_t *)malloc(bytes.size());
        memcpy(exact, bytes.data(), bytes.size());
        Prepared *prepared = PrepareIndex(exact, bytes.size(), Tuning{});
        std::vector<Found> found;
        for (uint64_t p = bytes.size() - 4; p < bytes.size(); p++)
            found.push_back(Search(&prepared->finder, exact, exact + p));
        return Pack(found);
    });
    ASSERT_EQ(r.exit_code, 0) << r.out;
    std::vector<Found> found = Unpack(r.payload);
    ASSERT_EQ(found.size(), 4u);
    EXPECT_EQ(found[0], (Found{0, 2, 34 * 16 + 0xE, 4}));
    for (int k = 1; k < 4; k++)
        EXPECT_EQ(found[k], kNone);
}

// No match reaches before the window base.
TEST(MatchFinder, TheWindowBaseBoundsEveryWidth)
{
    ChildResult r = RunInChild([] {
        const std::string bytes = RandomBytes(100, 12) + RandomBytes(100, 12) + RandomBytes(300, 13);
        uint8_t *buffer = SourceBuffer(bytes);
        Prepared *prepared = PrepareIndex(buffer, bytes.size(), Tuning{});
        return Pack({Search(&prepared->finder, buffer + 1, buffer + 100)});
    });
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(Unpack(r.payload)[0], kNone);
}

// ---- Distance widths ----
//
// A candidate exactly 2^w - 1 back fits width w; one byte further needs the
// next wider acceptable encoding. A block R of Lx random bytes at c and
// again at c + D gives every key length up to Lx a candidate D back, with a
// record, and the longer ones neither: that is what the choice is given for
// every case, up to distances of 2^40. Where the source stays small
// (D <= 2^17) the same source, with random bytes around the copies, goes
// through the whole match finder as well.
struct WidthCase {
    uint32_t lx;     // length of the repeated block
    uint64_t d;      // its distance
    Found expected;  // the token chosen
};

void PrintTo(const WidthCase &c, std::ostream *os) { *os << "block " << c.lx << " at distance " << c.d; }

class Widths : public testing::TestWithParam<WidthCase> {};

constexpr uint64_t kC = 4096;

TEST_P(Widths, TheFirstAcceptableEncodingWins)
{
    const WidthCase c = GetParam();
    Candidates found = {};
    for (int k = 0; k < ORDER_COUNT; k++) {
        const bool repeated = (uint32_t)MatchLens[k] <= c.lx;
        found.distance[k] = repeated ? c.d : 0;
        found.record[k] = repeated;
    }
    Found chosen = kNone;
    ChooseMatch(found, kC + c.d, chosen.repeat_count, chosen.encoded_length, chosen.token_value, chosen.match_length);
    EXPECT_EQ(chosen, c.expected);

    if (c.d > (1u << 17))
        return;
    const std::string block = RandomBytes(c.lx, c.lx);
    std::string source = RandomBytes(kC + c.d + 4096, 100);
    source.replace(kC, c.lx, block);
    source.replace(kC + c.d, c.lx, block);
    EXPECT_EQ(SearchAt(source, {kC + c.d}), std::vector<Found>{c.expected});
}

constexpr uint32_t P = 3333, F = 9999; // the prefix offsets of the encoded length

INSTANTIATE_TEST_SUITE_P(
    Edges, Widths,
    testing::Values(
        // 4-byte blocks: short matches of 4, 12 and 20 bits.
        WidthCase{4, 4, {0, 1, 4 * 16 + 0xF, 4}}, WidthCase{4, 15, {0, 1, 15 * 16 + 0xF, 4}},
        WidthCase{4, 16, {0, 2, 16 * 16 + 0xE, 4}}, WidthCase{4, 4095, {0, 2, 4095 * 16 + 0xE, 4}},
        WidthCase{4, 4096, {0, 3, 4096 * 16 + 0xD, 4}}, WidthCase{4, (1 << 20) - 1, {0, 3, ((1 << 20) - 1) * 16 + 0xD, 4}},
        WidthCase{4, 1 << 20, kNone},
        // 6-byte blocks: even matches of 9 and 17 bits, then the wide match of 24.
        WidthCase{6, 511, {0, 2, 511 * 128 + 0x4C, 6}}, WidthCase{6, 512, {0, 3, 512 * 128 + 0x0C, 6}},
        WidthCase{6, 131071, {0, 3, 131071ull * 128 + 0x0C, 6}}, WidthCase{6, 131072, {0, 4, 0xF3 + (131072ull << 8), 6}},
        WidthCase{6, (1 << 24) - 1, {0, 4, 0xF3 + (((1ull << 24) - 1) << 8), 6}}, WidthCase{6, 1 << 24, kNone},
        // 18-byte blocks: prefixed matches of 13, 21, 29 and 37 bits, with
        // the shorter forms that rank between them.
        WidthCase{18, 8191, {0, P + 3, 8191 * 8 + 3, 18}}, WidthCase{18, 8192, {0, 3, 8192 * 16 + 1, 16}},
        WidthCase{18, (1 << 20) - 1, {0, 3, ((1 << 20) - 1) * 16 + 1, 16}},
        WidthCase{18, 1 << 20, {0, P + 4, (1ull << 20) * 8 + 2, 18}},
        WidthCase{18, (1 << 21) - 1, {0, P + 4, ((1ull << 21) - 1) * 8 + 2, 18}},
        WidthCase{18, 1 << 21, {0, 4, 0xA3 + ((1ull << 21) << 8), 16}},
        WidthCase{18, (1 << 24) - 1, {0, 4, 0xA3 + (((1ull << 24) - 1) << 8), 16}},
        WidthCase{18, 1 << 24, {0, P + 5, (1ull << 24) * 8 + 1, 18}},
        WidthCase{18, (1ull << 29) - 1, {0, P + 5, ((1ull << 29) - 1) * 8 + 1, 18}},
        WidthCase{18, 1ull << 29, {0, P + 6, (1ull << 29) * 8, 18}},
        WidthCase{18, (1ull << 37) - 1, {0, P + 6, ((1ull << 37) - 1) * 8, 18}}, WidthCase{18, 1ull << 37, kNone},
        // 24-byte blocks: the 24-byte match of 28 bits.
        WidthCase{24, 24, {0, 2, 24 * 16 + 0x8, 24}}, WidthCase{24, (1 << 28) - 1, {0, 4, ((1ull << 28) - 1) * 16, 24}},
        WidthCase{24, 1 << 28, {0, P + 5, (1ull << 28) * 8 + 1, 18}},
        WidthCase{24, (1 << 20) - 1, {0, 3, ((1ull << 20) - 1) * 16 + 0x4, 24}},
        WidthCase{12, 12, {0, 1, 12 * 16 + 0x7, 12}},
        // 28- and 36-byte blocks: prefixed matches, the 36-byte ones repeated.
        WidthCase{28, 8191, {0, P + 3, 8191 * 8 + 7, 28}},
        WidthCase{28, (1 << 21) - 1, {0, P + 4, ((1ull << 21) - 1) * 8 + 6, 28}},
        WidthCase{28, (1 << 29) - 1, {0, P + 5, ((1ull << 29) - 1) * 8 + 5, 28}},
        WidthCase{28, (1ull << 37) - 1, {0, P + 6, ((1ull << 37) - 1) * 8 + 4, 28}},
        WidthCase{36, (1 << 21) - 1, {1, P + 4, ((1ull << 21) - 1) * 8 + 2, 36}},
        WidthCase{36, (1 << 29) - 1, {1, P + 5, ((1ull << 29) - 1) * 8 + 1, 36}},
        WidthCase{36, (1ull << 37) - 1, {1, P + 6, ((1ull << 37) - 1) * 8 + 0, 36}},
        // 48- and 56-byte blocks: repeated 24-byte and prefixed matches; at a
        // distance of 56 the 48-byte form of 12 bits ranks first.
        WidthCase{48, 48, {1, 2, 48 * 16 + 0x8, 48}}, WidthCase{56, 56, {1, 2, 56 * 16 + 0x8, 48}},
        WidthCase{48, (1 << 20) - 1, {1, 3, ((1ull << 20) - 1) * 16 + 0x4, 48}},
        WidthCase{48, (1 << 28) - 1, {1, 4, ((1ull << 28) - 1) * 16 + 0x0, 48}},
        WidthCase{56, (1 << 21) - 1, {1, P + 4, ((1ull << 21) - 1) * 8 + 6, 56}},
        WidthCase{56, (1 << 29) - 1, {1, P + 5, ((1ull << 29) - 1) * 8 + 5, 56}},
        WidthCase{56, 4096, {1, P + 3, 4096 * 8 + 7, 56}}, WidthCase{56, 8191, {1, P + 3, 8191 * 8 + 7, 56}},
        WidthCase{56, 8192, {1, 3, 8192 * 16 + 0x4, 48}},
        WidthCase{56, (1ull << 37) - 1, {1, P + 6, ((1ull << 37) - 1) * 8 + 4, 56}}, WidthCase{56, 1ull << 37, kNone},
        // 64- and 128-byte blocks: far matches of 40 bits.
        WidthCase{64, (1ull << 40) - 1, {0, F + 6, (1ull << 40) - 1, 64}},
        WidthCase{64, 1ull << 40, kNone}, WidthCase{128, 128, {1, F + 6, 128, 128}},
        WidthCase{128, (1ull << 40) - 1, {1, F + 6, (1ull << 40) - 1, 128}}));

// ---- Depth limit ----
//
// A hand-made chain of single-key nodes, each key above every BB of the
// source, so that a walk always steps down child 0: 12,288 steps are
// allowed, the 12,289th fails the search, on one thread or several (the
// lane of 4-byte keys, whose tree the chain is, then stops, and the lanes
// that wait for its words run on).
ChildResult WalkChain(int nodes, int32_t threads)
{
    return RunInChild([nodes, threads] {
        const uint32_t L = 4;
        std::vector<uint8_t> chain((size_t)nodes * NodeSize(L));
        for (int i = 0; i < nodes; i++) {
            uint8_t *node = chain.data() + (size_t)i * NodeSize(L);
            uint64_t child = i + 1 < nodes ? (uint64_t)(uintptr_t)(node + NodeSize(L)) : 0;
            memcpy(node, &child, 8);
            node[KeySlotOffset(L, 0)] = (uint8_t)L;
            memset(node + KeySlotOffset(L, 0) + 1, 0xFF, L);
        }
        static uint64_t pot[16];
        pot[0] = (uint64_t)(uintptr_t)chain.data();
        static RootWord root_words[ORDER_COUNT];
        root_words[0] = RootWord{1, 0};
        CompressionSettings settings = SettingsFor(Tuning{0, 16, BTREES_INTERNAL});
        settings.threads = threads;
        Index index;
        Index_Init(&index, &settings);
        index.GLOBAL_HASHPOT = pot;
        for (int k = 0; k < ORDER_COUNT; k++)
            index.root_words[k] = &root_words[k];
        IndexScratch *scratch;
        if (IndexScratch_Create(&scratch) != TV_OK)
            _exit(121);
        static uint8_t source[64 + 512];
        memset(source, 'a', 64);
        MatchFinder *finder = new MatchFinder;
        if (MatchFinder_Init(finder, &index, scratch, source, 64) != TV_OK)
            _exit(122);
        Found f = {9, 9, 9, 9};
        const TvStatus status =
            SearchIntoSlidingWindow(finder, f.repeat_count, f.encoded_length, f.token_value, f.match_length, source, source + 4);
        return std::to_string((int)status) + " " + Pack({f});
    });
}

// The status of a chain walk and what it found.
std::pair<TvStatus, Found> WalkResult(const ChildResult &r)
{
    const size_t space = r.payload.find(' ');
    return {(TvStatus)std::stoi(r.payload.substr(0, space)), Unpack(r.payload.substr(space + 1)).at(0)};
}

TEST(MatchFinder, AWalkOf12288StepsIsAllowed)
{
    for (int32_t threads : {1, 4}) {
        ChildResult r = WalkChain(12288, threads);
        ASSERT_EQ(r.exit_code, 0) << r.out;
        EXPECT_EQ(WalkResult(r), std::make_pair(TV_OK, kNone)) << "threads " << threads;
    }
}

// The failure comes back with the results cleared, and nothing is printed.
TEST(MatchFinder, ATooDeepWalkFailsTheSearch)
{
    for (int32_t threads : {1, 4}) {
        ChildResult r = WalkChain(12289, threads);
        ASSERT_EQ(r.exit_code, 0) << r.out;
        EXPECT_EQ(WalkResult(r), std::make_pair(TV_DESCENT_STACK_OVERFLOW, kNone)) << "threads " << threads;
        EXPECT_EQ(r.out, "");
    }
}

} // namespace
