// lanes_test.cpp - the order lanes' schedules: which one a run gets, and that every schedule and thread count finds the same candidates.
#include "compress_sources.h"
#include "compress_support.h"
#include "lanes.h"

#include <gtest/gtest.h>

#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

constexpr uint64_t kBlock = 8192;
constexpr uint64_t MiB = 1ull << 20, GiB = 1ull << 30;

struct ScheduleCase {
    const char *name;
    uint64_t size;
    uint64_t trees, largest, memory;
    LaneSchedule expected;
};

class ScheduleFor : public testing::TestWithParam<ScheduleCase> {};

TEST_P(ScheduleFor, FitsTheTreesToTheMemory)
{
    const ScheduleCase &c = GetParam();
    const LaneSchedule s = Lanes_ScheduleFor(c.size, c.trees, c.largest, c.memory);
    EXPECT_EQ(s.ring_blocks, c.expected.ring_blocks);
    EXPECT_EQ(s.tree_budget, c.expected.tree_budget);
    EXPECT_EQ(s.word_bytes, c.expected.word_bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScheduleFor,
    testing::Values(
        // Trees in RAM, or taking at most half the memory: all orders
        // together, in a ring of a sixteenth of the blocks (5 MiB: 640
        // blocks; 16 MiB: 2,048; 128 MiB: 16,384), at least 16 blocks and
        // at most 1,024, whatever the number of threads.
        ScheduleCase{"FiveMiB", 5 * MiB, 0, 0, 1 * GiB, {40, LANES_ALL_AT_ONCE, 4}},
        ScheduleCase{"SixteenMiB", 16 * MiB, 0, 0, UINT64_MAX, {128, LANES_ALL_AT_ONCE, 4}},
        ScheduleCase{"JustBelowTheBound", 128 * MiB - 16 * kBlock, 0, 0, UINT64_MAX, {1023, LANES_ALL_AT_ONCE, 4}},
        ScheduleCase{"AtTheBound", 128 * MiB, 0, 0, UINT64_MAX, {1024, LANES_ALL_AT_ONCE, 4}},
        ScheduleCase{"TreesInRam", 400 * MiB, 0, 0, 1 * GiB, {1024, LANES_ALL_AT_ONCE, 4}},
        ScheduleCase{"HalfTheMemory", 400 * MiB, 8 * GiB, 1 * GiB, 16 * GiB, {1024, LANES_ALL_AT_ONCE, 4}},
        ScheduleCase{"WideWordsInRam", 3 * GiB, 0, 0, UINT64_MAX, {1024, LANES_ALL_AT_ONCE, 8}},
        ScheduleCase{"ShortInput", 100 * kBlock, 0, 0, UINT64_MAX, {16, LANES_ALL_AT_ONCE, 4}},
        ScheduleCase{"OneByte", 1, 0, 0, UINT64_MAX, {16, LANES_ALL_AT_ONCE, 4}},
        // No more blocks than the short ring holds: nothing to gain from stretches.
        ScheduleCase{"FewBlocks", 16 * kBlock, 8 * GiB, 1 * GiB, 1 * GiB, {16, LANES_ALL_AT_ONCE, 4}},
        // 29 GB of trees, 2 GiB the largest order's, 16 GiB free: 3 GiB of
        // trees at once, the ring in the 9 GiB left of 12 (19,660 blocks of
        // 480 KiB, 154 Mi positions).
        ScheduleCase{"LargerThanMemory", 516 * MiB, 29 * GiB, 2 * GiB, 16 * GiB, {19660, 3 * GiB, 4}},
        // Over 2 GiB of input, 8-byte words: 9,830 blocks of 960 KiB.
        ScheduleCase{"WideWords", 3 * GiB, 200 * GiB, 2 * GiB, 16 * GiB, {9830, 3 * GiB, 8}},
        ScheduleCase{"NarrowUpTo2GiB", 2 * GiB, 200 * GiB, 2 * GiB, 16 * GiB, {19660, 3 * GiB, 4}},
        // Trees walked at once in half the memory at most: 4 of 8 GiB, the ring in 2 GiB.
        ScheduleCase{"BudgetInHalf", 516 * MiB, 29 * GiB, 5 * GiB, 8 * GiB, {4369, 4 * GiB, 4}},
        // Never more ring than the input (one stretch), nor less than the short one.
        ScheduleCase{"RingNoLongerThanTheInput", 100 * kBlock, 40 * GiB, 100 * MiB, 3 * GiB, {100, 150 * MiB, 4}},
        ScheduleCase{"RingNoShorterThanUsual", 400 * MiB, 40 * GiB, 4 * GiB, 10 * MiB, {16, 5 * MiB, 4}}),
    [](const testing::TestParamInfo<ScheduleCase> &i) { return std::string(i.param.name); });

// The candidates of every position, with the lanes run by a schedule on a
// number of threads, over a fresh index (registrations write into it):
// a digest of all the words and how many positions had a candidate.
struct Digest {
    uint64_t hash = 1469598103934665603ull;
    uint64_t with_candidate = 0;
    uint64_t swap_file = 0; // of the trees' bytes in the swap file once the lanes stopped (0: trees in RAM)
};

// FNV-1a of the swap file's trees, read from the file itself, not through its mapping.
uint64_t SwapFileDigest(const Index &index)
{
    const uint64_t end = index.order_end[ORDER_COUNT - 1];
    std::vector<uint8_t> bytes(end - index.pool_base);
    if (!Platform_ReadAt(index.fp_outRG, bytes.data(), bytes.size(), index.pool_base))
        return 0;
    uint64_t hash = 1469598103934665603ull;
    for (uint8_t byte : bytes)
        hash = (hash ^ byte) * 1099511628211ull;
    return hash;
}

// The trees are in the swap file by tree_type, walked by positioned reads
// even where it is mapped when unmapped is set; the candidates are asked
// for from position from on.
Digest CandidatesOf(const std::string &text, int32_t tree_type, uint32_t threads, LaneSchedule schedule,
                    int32_t hash_bits = 12, bool unmapped = false, uint64_t from = 0)
{
    Tuning tuning;
    tuning.hash_bits = hash_bits;
    tuning.pool_mb = 64;
    tuning.tree_type = tree_type;
    ChildResult r = RunInChild([&] {
        uint8_t *source = SourceBuffer(text);
        Prepared *prepared = PrepareIndex(source, text.size(), tuning);
        if (prepared->status != TV_OK)
            _exit(123);
        MatchFinder_End(&prepared->finder); // its lanes run by the default schedule
        if (unmapped && prepared->index.store == STORE_MAPPED)
            prepared->index.store = STORE_SWAP;
        Lanes *lanes = nullptr;
        if (Lanes_Start(&prepared->index, prepared->scratch, source, text.size(), threads, schedule, &lanes) != TV_OK)
            _exit(124);
        Digest d;
        for (uint64_t p = from; p < text.size(); p++) {
            Candidates found;
            if (Lanes_Candidates(lanes, p, &found) != TV_OK)
                _exit(125);
            for (int k = 0; k < ORDER_COUNT; k++) {
                d.hash = (d.hash ^ (found.distance[k] * 2 + found.record[k])) * 1099511628211ull;
                d.with_candidate += found.distance[k] != 0;
            }
        }
        if (Lanes_Stop(lanes) != TV_OK)
            _exit(126);
        if (prepared->index.fp_outRG >= 0)
            d.swap_file = SwapFileDigest(prepared->index);
        return std::string((const char *)&d, sizeof d);
    });
    EXPECT_EQ(r.exit_code, 0) << r.out;
    Digest d;
    if (r.payload.size() == sizeof d)
        memcpy(&d, r.payload.data(), sizeof d);
    return d;
}

// In stretches the orders walk by turns, an order only once those that do
// not fit beside it have walked the whole stretch, and the encoder's
// thread runs lanes to the stretch's end. None of it may change a
// candidate, in RAM or in the mapped swap file, on one thread or several:
// stretches of 1, 5 and 8 blocks over 38 blocks (the last one short), one
// order at a time (budget 0), a few (3 MB of the trees' 20), all of them;
// all orders at once in a ring of 2 blocks, where the lanes that wait for
// the words of shorter ones hold each other up the most, and of 16, and
// in a ring of 1, which one thread runs block by block, each lane in turn;
// ring words of 8 bytes (the reference) and of 4.
TEST(Lanes, EverySchedulingFindsTheSameCandidates)
{
    const std::string text = RepetitiveSource(300000, 7) + RandomBytes(5000, 8) + RepetitiveSource(1000, 9);
    for (int32_t tree_type : {BTREES_INTERNAL, BTREES_EXTERNAL}) {
        const Digest expected = CandidatesOf(text, tree_type, 1, LaneSchedule{16, LANES_ALL_AT_ONCE});
        EXPECT_GT(expected.with_candidate, text.size());
        for (uint32_t threads : {1u, 4u}) {
            for (LaneSchedule schedule : {LaneSchedule{1, 0, 4}, LaneSchedule{5, 3 << 20, 8},
                                          LaneSchedule{8, 1ull << 40, 4}, LaneSchedule{2, LANES_ALL_AT_ONCE, 4},
                                          LaneSchedule{16, LANES_ALL_AT_ONCE, 4}, LaneSchedule{1, LANES_ALL_AT_ONCE, 4}}) {
                const Digest d = CandidatesOf(text, tree_type, threads, schedule);
                EXPECT_EQ(d.hash, expected.hash) << "trees " << tree_type << ", threads " << threads << ", ring "
                                                 << schedule.ring_blocks << ", budget " << schedule.tree_budget
                                                 << ", words of " << schedule.word_bytes;
                EXPECT_EQ(d.with_candidate, expected.with_candidate);
                // Trees a stretch took into memory of their own are all back in the file.
                EXPECT_EQ(d.swap_file, expected.swap_file);
            }
        }
        EXPECT_EQ(expected.swap_file != 0, tree_type == BTREES_EXTERNAL);
    }
}

// What the lanes must find at every position, worked out from the source
// alone: per order, whether the block of L bytes at p occurs twice or more
// (it then has a record) and the distance back to its latest occurrence c
// with c + L <= p (0: none), as words of the digest of CandidatesOf.
Digest ReferenceCandidates(const std::string &text, uint64_t from = 0)
{
    std::vector<std::vector<uint64_t>> words(text.size(), std::vector<uint64_t>(ORDER_COUNT));
    for (int k = 0; k < ORDER_COUNT; k++) {
        const size_t L = (size_t)MatchLens[k];
        std::unordered_map<std::string_view, uint64_t> count, latest;
        const std::string_view all(text);
        for (size_t p = 0; p + L <= text.size(); p++)
            count[all.substr(p, L)]++;
        for (size_t p = 0; p < text.size(); p++) {
            if (p >= L)
                latest[all.substr(p - L, L)] = p - L + 1;
            if (p + L > text.size() || count[all.substr(p, L)] < 2)
                continue;
            const auto seen = latest.find(all.substr(p, L));
            words[p][k] = (seen == latest.end() ? 0 : (p - (seen->second - 1)) * 2) + 1;
        }
    }
    Digest d;
    for (uint64_t p = from; p < text.size(); p++) {
        for (uint64_t word : words[p]) {
            d.hash = (d.hash ^ word) * 1099511628211ull;
            d.with_candidate += word > 1;
        }
    }
    return d;
}

// Every candidate and record bit as the source alone defines them, with the
// trees walked in place (RAM, the mapped swap file) and by positioned reads
// (the swap file without its mapping): hash bits 0 (one deep tree per
// order: nearly every look-up goes past the root's first key), 12 and 16
// (mostly a key or two per tree, found at the root's first key); on one
// thread, and at 12 bits on four as well.
TEST(Lanes, EveryCandidateIsTheLatestEarlierOccurrence)
{
    const std::string text = RepetitiveSource(60000, 11) + RandomBytes(3000, 12) + RepetitiveSource(20000, 11) + "abcd";
    const Digest expected = ReferenceCandidates(text);
    EXPECT_GT(expected.with_candidate, text.size());
    for (int32_t bits : {0, 12, 16}) {
        for (NodeStore store : {STORE_MEMORY, STORE_MAPPED, STORE_SWAP}) {
            for (uint32_t threads : bits == 12 ? std::vector<uint32_t>{1, 4} : std::vector<uint32_t>{1}) {
                const Digest d = CandidatesOf(text, store == STORE_MEMORY ? BTREES_INTERNAL : BTREES_EXTERNAL, threads,
                                              LaneSchedule{16, LANES_ALL_AT_ONCE, 4}, bits, store == STORE_SWAP);
                EXPECT_EQ(d.hash, expected.hash)
                    << "hash bits " << bits << ", store " << store << ", threads " << threads;
                EXPECT_EQ(d.with_candidate, expected.with_candidate);
            }
        }
    }
}

// A lane walks no position whose BB holds one that a shorter lane found to
// have no record, reading the shorter lane's words of its own block and,
// for the last positions of a block, of the next one where that is written
// already: orders that walk stretches one after the other find it written
// even on one thread. Text that repeats all through but for islands of a
// few bytes found nowhere else, just before, at and just after block
// boundaries: every candidate and record bit stays as the source alone
// gives it, with the words of every key length changing around each island,
// in RAM and by positioned reads, on one thread and on four, all orders at
// once and one at a time in stretches of four blocks.
TEST(Lanes, UniqueBytesAtTheEdgesOfBlocksLeaveEveryCandidate)
{
    const std::string chunk = RepetitiveSource(3000, 21);
    std::string text;
    while (text.size() < 12 * kBlock + 500)
        text += chunk;
    // In stretches of four blocks the orders rise through blocks 0 to 3
    // and 8 to 11: islands past the boundaries there end the walks of the
    // block before through the words of the next one.
    const int64_t offsets[] = {-140, 3, 61, 100, -9, -1, 20};
    for (uint64_t b = 1; b < 12; b++) {
        const std::string island = "\xff" + RandomBytes(1 + b % 4, 30 + (uint32_t)b) + "\xfe";
        text.replace((size_t)((int64_t)(b * kBlock) + offsets[b % 7]), island.size(), island);
    }
    const Digest expected = ReferenceCandidates(text);
    EXPECT_GT(expected.with_candidate, text.size());
    for (bool unmapped : {false, true}) {
        for (uint32_t threads : {1u, 4u}) {
            for (LaneSchedule schedule : {LaneSchedule{16, LANES_ALL_AT_ONCE, 4}, LaneSchedule{4, 0, 4}}) {
                const Digest d = CandidatesOf(text, unmapped ? BTREES_EXTERNAL : BTREES_INTERNAL, threads, schedule,
                                              12, unmapped);
                EXPECT_EQ(d.hash, expected.hash) << "unmapped " << unmapped << ", threads " << threads
                                                 << ", budget " << schedule.tree_budget;
                EXPECT_EQ(d.with_candidate, expected.with_candidate);
            }
        }
    }
}

// Where the nodes are walked in place, a BB walked last a few blocks back
// takes its record from that walk, and the latest occurrence is the
// candidate once it ends at or before the position; an occurrence that
// overlaps the position reads the record's field instead. Text made of one
// piece repeated with a period shorter than most key lengths (the
// candidates then overlap), around the length of the table's window (just
// within, just beyond: 7 x 8,192 positions before a block's start, and 3 x
// 8,192, the window of a shorter ring; 8 x 8,192 - 40, whose occurrences
// at the end of a block lie just past the window, their recall entries
// cleared by the block's own positions that need no walk) and beyond it, each piece with a few
// bytes of its own (a piece longer than 5 x 8,192 bytes is made of those
// past its first 5 x 8,192, which keeps the trees within the test's pool;
// these at hash bits 16, the others at 12),
// at least two pieces: every candidate and record bit stays as the source
// alone gives it, on one thread and on four.
TEST(Lanes, RecordsTakenFromNearbyWalksAreTheTreesOwn)
{
    const uint64_t periods[] = {5,          37, 3 * kBlock - 3, 3 * kBlock + 2, 5 * kBlock, 7 * kBlock - 3,
                                7 * kBlock + 2, 8 * kBlock - 40, 9 * kBlock};
    for (uint64_t period : periods) {
        const uint64_t repeated = period < 5 * kBlock ? period : 5 * kBlock;
        // Enough slots that the latest walk of a BB a long period back is often still in the table.
        const int32_t hash_bits = period > repeated ? 16 : 12;
        const std::string piece = RepetitiveSource(repeated, 40 + (uint32_t)period);
        std::string text;
        for (uint32_t copy = 0; text.size() < 13 * kBlock || copy < 2; copy++)
            text += piece + (period > repeated           ? RandomBytes(period - repeated, 70 + copy)
                             : copy % 3 == 0 ? RandomBytes(2, 70 + copy)
                                             : std::string());
        const Digest expected = ReferenceCandidates(text);
        EXPECT_GT(expected.with_candidate, text.size()) << "period " << period;
        for (uint32_t threads : {1u, 4u}) {
            const Digest d =
                CandidatesOf(text, BTREES_INTERNAL, threads, LaneSchedule{16, LANES_ALL_AT_ONCE, 4}, hash_bits);
            EXPECT_EQ(d.hash, expected.hash) << "period " << period << ", threads " << threads;
            EXPECT_EQ(d.with_candidate, expected.with_candidate);
        }
    }
}

// The match finder's positions only rise, so its first look-up may come
// far into the source: the lanes then run every block up to it, and a lane
// still reads the words of the lane of the next shorter key length for its
// own blocks, not the words of later blocks that took their ring slots.
// First look-ups 17, 30 and 44 blocks in (the last block, past the ones
// the encoder is sure to ask for), on one thread and on four, in rings of
// 1, 2 and 16 blocks: from there on every candidate and record bit is the
// one the source alone gives.
TEST(Lanes, AFirstLookUpFarAheadFindsTheSameCandidates)
{
    const std::string text = RepetitiveSource(200000, 51) + RandomBytes(4000, 52) + RepetitiveSource(100000, 53) +
                             RepetitiveSource(60000, 51);
    for (uint64_t from : {17 * kBlock + 5, 30 * kBlock, 44 * kBlock + 100}) {
        const Digest expected = ReferenceCandidates(text, from);
        EXPECT_GT(expected.with_candidate, text.size() - from);
        for (uint32_t threads : {1u, 4u}) {
            for (uint64_t ring : {1u, 2u, 16u}) {
                const Digest d = CandidatesOf(text, BTREES_INTERNAL, threads, LaneSchedule{ring, LANES_ALL_AT_ONCE, 4},
                                              12, false, from);
                EXPECT_EQ(d.hash, expected.hash) << "from " << from << ", threads " << threads << ", ring " << ring;
                EXPECT_EQ(d.with_candidate, expected.with_candidate);
            }
        }
    }
}

// With threads, lanes run on whichever thread takes them, each waiting for
// the words of the lane of the next shorter key length, a worker keeping
// the lane it ran last, the encoder's thread running lanes whenever its
// block is not ready. None of it may change a candidate or a record bit,
// nor how the trees' fields end (the mapped swap file's bytes, against one
// thread's): on one thread in rings of 1 and 16 blocks (each lane through
// the ring in its turn), on 2, 4 and 15 threads, with rings of 1 block (every lane waits for the
// encoder at every block), 2, 16 and 64 (longer than the input, as a
// threaded run's 16 blocks are over fewer: no lane waits for the encoder
// before its last block, nor does any ring slot hold two blocks), in RAM and in the
// mapped swap file, at hash bits 12 over 45 blocks and 0 over 17 (one deep
// tree per order: every look-up goes past the root's first key; more text
// outgrows the test's pool).
TEST(Lanes, EveryThreadCountAndRingFindsTheSameCandidates)
{
    for (int32_t bits : {0, 12}) {
        const std::string text = bits == 0 ? RepetitiveSource(100000, 51) + RandomBytes(4000, 52) +
                                                 RepetitiveSource(30000, 51)
                                           : RepetitiveSource(200000, 51) + RandomBytes(4000, 52) +
                                                 RepetitiveSource(100000, 53) + RepetitiveSource(60000, 51);
        const Digest expected = ReferenceCandidates(text);
        EXPECT_GT(expected.with_candidate, text.size());
        for (int32_t tree_type : {BTREES_INTERNAL, BTREES_EXTERNAL}) {
            const Digest one = CandidatesOf(text, tree_type, 1, LaneSchedule{16, LANES_ALL_AT_ONCE, 4}, bits);
            EXPECT_EQ(one.hash, expected.hash) << "hash bits " << bits << ", trees " << tree_type;
            const struct {
                uint32_t threads;
                uint64_t ring;
            } cases[] = {{1, 1}, {2, 1}, {2, 16}, {4, 2}, {15, 1}, {15, 16}, {15, 64}};
            for (const auto &c : cases) {
                const Digest d =
                    CandidatesOf(text, tree_type, c.threads, LaneSchedule{c.ring, LANES_ALL_AT_ONCE, 4}, bits);
                EXPECT_EQ(d.hash, expected.hash) << "hash bits " << bits << ", trees " << tree_type << ", threads "
                                                 << c.threads << ", ring " << c.ring;
                EXPECT_EQ(d.with_candidate, expected.with_candidate);
                EXPECT_EQ(d.swap_file, one.swap_file);
            }
        }
    }
}

} // namespace
