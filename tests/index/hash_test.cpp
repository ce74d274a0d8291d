// hash_test.cpp - the slot hash against its worked values, the revision line, the hash pot and the tuning checks.
#include <cstring>
#include <string>
#include <vector>

#include "index_test_util.h"

namespace {

class HashTest : public IndexTest {};

struct WorkedValue {
    const char *key;
    uint32_t x;      // the folded 32 bits: the slot at bits 32
    uint32_t slot24; // at bits 24
    uint32_t slot20; // at bits 20
};

class WorkedValueTest : public testing::TestWithParam<WorkedValue> {
protected:
    uint32_t Slot(int bits)
    {
        // A key buffer with garbage behind the key: only the key's bytes count.
        uint8_t buffer[64];
        memset(buffer, 0xA5, sizeof buffer);
        memcpy(buffer, GetParam().key, strlen(GetParam().key));
        return FNV1A_Tikka_Orrin(buffer, strlen(GetParam().key), bits);
    }
};

TEST_P(WorkedValueTest, SlotAtEachSize)
{
    EXPECT_EQ(Slot(32), GetParam().x);
    EXPECT_EQ(Slot(24), GetParam().slot24);
    EXPECT_EQ(Slot(20), GetParam().slot20);
    EXPECT_EQ(Slot(0), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WorkedValueTest,
    testing::Values(WorkedValue{"abcd", 0x6ed36c75, 0xd36c75, 0x36c75}, WorkedValue{"alfa", 0xc49e3654, 0x9e3654, 0xe3654},
                    WorkedValue{"abcdef", 0x52418612, 0x418612, 0x18612},
                    WorkedValue{"abcdefgh", 0x251cf14f, 0x1cf14f, 0xcf14f},
                    WorkedValue{"0123456789", 0x045b49d8, 0x5b49d8, 0xb49d8},
                    WorkedValue{"abcdefghijklmnop", 0xbe8c2cfa, 0x8c2cfa, 0xc2cfa},
                    WorkedValue{"abcdefghijklmnopqr", 0x3353ee1c, 0x53ee1c, 0x3ee1c},
                    WorkedValue{"abcdefghijklmnopqrstuvwxyz0123456789", 0xf18f7e5f, 0x8f7e5f, 0xf7e5f}));

// The steps of the slot hash transcribed literally, byte by byte: the words
// are put together from single bytes, and rounds are counted as written.
uint32_t LiteralSlotHash(const uint8_t *key, uint64_t n, int bits)
{
    auto load = [key](uint64_t at) {
        uint64_t v = 0;
        for (int i = 7; i >= 0; i--)
            v = v << 8 | key[at + (uint64_t)i];
        return v;
    };
    const uint64_t P = 591798841, B = 0xcbf29ce484222325ull;
    uint64_t h;
    if (n <= 8) {
        uint64_t v = 0;
        for (uint64_t i = n; i-- > 0;)
            v = v << 8 | key[i];
        h = (v ^ B) * P;
    } else {
        uint64_t a = (n - 1) / 16, w = 8 * (a + 1);
        h = B;
        for (uint64_t k = 0; k <= a; k++) {
            h = (h ^ load(8 * k)) * P;
            h = (h ^ load(8 * k + n - w)) * P;
        }
    }
    uint32_t x = (uint32_t)(h >> 32) ^ (uint32_t)h;
    x ^= x >> 16;
    return bits >= 32 ? x : x & ((1u << bits) - 1);
}

// Every length up to the key buffer's 137 bytes, random contents, several pot sizes.
TEST_F(HashTest, AgreesWithTheLiteralStepsForAllLengths)
{
    uint8_t key[MAX_RECORD_SIZE + 8];
    uint32_t state = 12345;
    for (int trial = 0; trial < 20; trial++) {
        for (uint8_t &b : key)
            b = (uint8_t)((state = state * 1103515245u + 12345u) >> 24);
        for (uint64_t n = 1; n <= MAX_RECORD_SIZE; n++) {
            for (int bits : {0, 7, 24, 32})
                ASSERT_EQ(FNV1A_Tikka_Orrin(key, n, bits), LiteralSlotHash(key, n, bits)) << "n " << n << ", bits " << bits;
        }
    }
}

// The four-key form gives each key's slot, for every length (the indexed
// ones compiled at their fixed length, as the sorts call it, and every
// other at run time) and pot size, keys at every offset of a line.
TEST_F(HashTest, FourKeysAtOnceGiveEachKeysSlot)
{
    uint8_t text[MAX_RECORD_SIZE + 64];
    uint32_t state = 777;
    for (uint8_t &b : text)
        b = (uint8_t)((state = state * 1103515245u + 12345u) >> 24);
    for (uint64_t n = 1; n <= MAX_RECORD_SIZE; n++) {
        for (int bits : {0, 12, 24, 32}) {
            for (uint64_t at = 0; at < 8; at++) {
                uint32_t four[4];
                WithKeyLength((uint32_t)n, [&](auto length) { FNV1A_Tikka_Orrin4(text + at, length, bits, four); });
                for (uint64_t i = 0; i < 4; i++)
                    ASSERT_EQ(four[i], FNV1A_Tikka_Orrin(text + at + i, n, bits))
                        << "n " << n << ", bits " << bits << ", key " << at + i;
            }
        }
    }
}

TEST_F(HashTest, ShortKeysDifferingOnlyBeyondTheirLengthShareASlot)
{
    const uint8_t a[8] = {'a', 'b', 'c', 'd', 0, 0, 0, 0};
    const uint8_t b[8] = {'a', 'b', 'c', 'd', 'z', 'z', 'z', 'z'};
    for (int bits : {0, 8, 24, 32})
        for (uint64_t n = 1; n <= 4; n++)
            EXPECT_EQ(FNV1A_Tikka_Orrin(a, n, bits), FNV1A_Tikka_Orrin(b, n, bits)) << "bits " << bits << ", n " << n;
    EXPECT_NE(FNV1A_Tikka_Orrin(a, 8, 32), FNV1A_Tikka_Orrin(b, 8, 32));
}

TEST_F(HashTest, SlotStaysBelowThePoolSize)
{
    uint8_t key[MAX_KEY_LENGTH + 8] = {};
    for (int bits = 0; bits < 32; bits++) {
        for (int i = 0; i < 64; i++) {
            key[0] = (uint8_t)i;
            EXPECT_LT(FNV1A_Tikka_Orrin(key, 36, bits), 1ull << bits);
        }
    }
}

struct RevisionCase {
    int bits;
    const char *first; // the size of one hash pool with its unit
    const char *trees; // 2^bits
};

class RevisionLineTest : public testing::TestWithParam<RevisionCase> {};

TEST_P(RevisionLineTest, UnitAndNumbers)
{
    const RevisionCase &c = GetParam();
    CompressionSettings settings;
    settings.console = stdout;
    settings.HashInBITS_GLOBAL = c.bits;
    for (auto [type, word] : {std::pair{BTREES_INTERNAL, "internal"}, std::pair{BTREES_EXTERNAL, "external"}}) {
        settings.BSTorBtree = type;
        std::string expected = std::string("Marrowkind: In this revision ") + c.first +
                               " 15-way hash is used which results in 15 x " + c.trees + " " + word +
                               " B-Trees of order 3.\n";
        EXPECT_EQ(CapturedStdout([&] { PrintRevisionLine(&settings); }), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(UnitBorders, RevisionLineTest,
                         testing::Values(RevisionCase{0, "8bytes", "1"}, RevisionCase{6, "512bytes", "64"},
                                         RevisionCase{7, "1KB", "128"}, RevisionCase{16, "512KB", "65,536"},
                                         RevisionCase{17, "1MB", "131,072"}, RevisionCase{24, "128MB", "16,777,216"},
                                         RevisionCase{29, "4,096MB", "536,870,912"},
                                         RevisionCase{32, "32,768MB", "4,294,967,296"}));

TEST_F(HashTest, RevisionLineOnlyForTheTwoTreeTypes)
{
    CompressionSettings settings;
    settings.console = stdout;
    settings.BSTorBtree = 1;
    EXPECT_EQ(CapturedStdout([&] { PrintRevisionLine(&settings); }), "");
}

// A new index with its pot of 2^bits slots per pool, and what its creation printed.
struct Pot {
    Index *index;
    TvStatus status;
    std::string out;
};

class PotTest : public IndexTest {
protected:
    Pot Create(int32_t bits)
    {
        Pot pot{NewIndex(), TV_OK, ""};
        SettingsOf(pot.index).HashInBITS_GLOBAL = bits;
        pot.out = CapturedStdout([&] { pot.status = CreateHashPot(pot.index); });
        return pot;
    }
};

TEST_F(PotTest, PotOfBitsZeroIs128BytesIn193)
{
    Pot pot = Create(0);
    ASSERT_EQ(pot.status, TV_OK);
    EXPECT_EQ(pot.out, "Marrowkind: Allocating HASH memory 193 bytes = 8*(15+1)*2^(0) ... OK\n");
    EXPECT_EQ((uintptr_t)pot.index->GLOBAL_HASHPOT % 64, 0u);
    for (int pool = 0; pool < 16; pool++) {
        EXPECT_EQ(HashPool(pot.index, pool), pot.index->GLOBAL_HASHPOT + pool);
        EXPECT_EQ(*HashPool(pot.index, pool), 0u);
    }
}

TEST_F(PotTest, PotIsZeroAlignedAndLaidOutByPools)
{
    Pot pot = Create(10);
    ASSERT_EQ(pot.status, TV_OK);
    EXPECT_EQ(pot.out, "Marrowkind: Allocating HASH memory 131,137 bytes = 8*(15+1)*2^(10) ... OK\n");
    const uint64_t *slots = pot.index->GLOBAL_HASHPOT;
    EXPECT_EQ((uintptr_t)slots % 64, 0u);
    for (uint64_t i = 0; i < 16 * 1024; i++)
        ASSERT_EQ(slots[i], 0u) << "slot " << i;
    EXPECT_EQ((uint8_t *)HashPool(pot.index, 15) - (uint8_t *)slots, 8 * 15 * 1024);
}

// Two indexes have pots of their own, and each is gone with its index.
TEST_F(PotTest, EveryIndexHasItsOwnPot)
{
    Pot a = Create(4), b = Create(4);
    ASSERT_EQ(a.status, TV_OK);
    ASSERT_EQ(b.status, TV_OK);
    EXPECT_NE(a.index->GLOBAL_HASHPOT, b.index->GLOBAL_HASHPOT);
    HashPool(a.index, 3)[5] = 77;
    EXPECT_EQ(HashPool(b.index, 3)[5], 0u);
    Index_Free(a.index);
    EXPECT_EQ(a.index->GLOBAL_HASHPOT, nullptr);
    EXPECT_EQ(a.index->pot_block, nullptr);
}

TEST_F(PotTest, DeniedPotIsReturned)
{
    if (UnderAddressSanitizer())
        GTEST_SKIP() << "the sanitizer needs more address space than the limit leaves";
    // An address-space limit makes the 2 GB block impossible to get.
    const rlimit old = LimitAddressSpace(1ull << 30);
    Pot pot = Create(24);
    RestoreAddressSpace(old);
    EXPECT_EQ(pot.status, TV_MEMORY_DENIED);
    EXPECT_EQ(pot.out, "Marrowkind: Allocating HASH memory 2,147,483,713 bytes = 8*(15+1)*2^(24) ... ");
    EXPECT_EQ(pot.index->GLOBAL_HASHPOT, nullptr);
}

// ---- The roots of an order: packed in slot order, found by bitmap and rank ----

struct RootsCase {
    const char *name;
    int32_t bits;
    std::vector<uint32_t> slots; // ascending: the slots that root a tree
};

class RootsTest : public PotTest, public testing::WithParamInterface<RootsCase> {
protected:
    // Roots the slots in order 3 of a fresh pot (root of slot n: 1000 + n).
    Index *Rooted(const std::vector<uint32_t> &slots)
    {
        Pot pot = Create(GetParam().bits);
        EXPECT_EQ(pot.status, TV_OK);
        RootSink sink = OrderRootSink(pot.index, 3);
        for (uint32_t n : slots)
            RootSink_Put(&sink, n, 1000 + n);
        pot.index->root_count[3] = sink.count;
        return pot.index;
    }
    // Every slot of order 3 gives the root it was given, or 0; the roots
    // fill the first entries of hash pool 3 and nothing beyond; no other
    // order roots anything.
    static void ExpectRoots(const Index *index, const std::vector<uint32_t> &slots)
    {
        const uint64_t count = uint64_t{1} << index->settings->HashInBITS_GLOBAL;
        ASSERT_EQ(index->root_count[3], slots.size());
        for (uint64_t n = 0, next = 0; n < count; n++) {
            const bool rooted = next < slots.size() && slots[next] == n;
            EXPECT_EQ(RootOfSlot(index, 3, (uint32_t)n), rooted ? 1000 + n : 0) << "slot " << n;
            EXPECT_EQ(RootOfSlot(index, 4, (uint32_t)n), 0u) << "slot " << n;
            next += rooted;
        }
        for (uint64_t e = 0; e < count; e++)
            EXPECT_EQ(HashPool(index, 3)[e], e < slots.size() ? 1000 + slots[e] : 0) << "entry " << e;
    }
};

TEST_P(RootsTest, EverySlotFindsItsRoot)
{
    const Index *index = Rooted(GetParam().slots);
    ExpectRoots(index, GetParam().slots);
}

// A restart or an aborted pass forgets the roots of a slot range at the
// top, which may begin or end inside a word (passes of fewer than 64
// slots); rooting the range again gives the same roots as rooting it once.
TEST_P(RootsTest, DroppedRangesAreRootedAgain)
{
    const std::vector<uint32_t> &slots = GetParam().slots;
    const uint64_t count = uint64_t{1} << GetParam().bits;
    for (uint64_t first : {uint64_t{0}, count / 2, count / 2 + 3, count - 1}) {
        SCOPED_TRACE(first);
        Index *index = Rooted(slots);
        uint64_t kept = 0;
        while (kept < slots.size() && slots[kept] < first)
            kept++;
        Roots_Drop(index, 3, first, count, kept);
        ExpectRoots(index, std::vector<uint32_t>(slots.begin(), slots.begin() + (long)kept));
        RootSink sink = OrderRootSink(index, 3);
        for (uint64_t e = kept; e < slots.size(); e++)
            RootSink_Put(&sink, slots[e], 1000 + slots[e]);
        index->root_count[3] = sink.count;
        ExpectRoots(index, slots);
    }
}

std::vector<uint32_t> EverySlot(uint32_t count, uint32_t step)
{
    std::vector<uint32_t> slots;
    for (uint32_t n = 0; n < count; n += step)
        slots.push_back(n);
    return slots;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RootsTest,
    testing::Values(RootsCase{"none", 10, {}}, RootsCase{"HashSizeZero", 0, {0}},
                    RootsCase{"TwoSlotsInOnePartialWord", 3, {2, 7}},
                    RootsCase{"WordEdges", 8, {0, 62, 63, 64, 65, 127, 128, 255}},
                    RootsCase{"EverySlot", 7, EverySlot(128, 1)}, RootsCase{"EveryThirdSlot", 10, EverySlot(1024, 3)},
                    RootsCase{"LastSlotOnly", 12, {4095}}),
    [](const testing::TestParamInfo<RootsCase> &info) { return std::string(info.param.name); });

struct BadTuning {
    int32_t hashsize;
    int32_t treesize;
    TvStatus status;
};

class BadTuningTest : public testing::TestWithParam<BadTuning> {};

TEST_P(BadTuningTest, IsRejected)
{
    CompressionSettings settings;
    settings.console = stdout;
    settings.HashInBITS_GLOBAL = GetParam().hashsize;
    settings.RAMpoolInKB_GLOBAL = GetParam().treesize;
    std::string out = CapturedStdout([&] { EXPECT_EQ(ValidateTuning(&settings), GetParam().status); });
    EXPECT_EQ(out, "");
}

INSTANTIATE_TEST_SUITE_P(OutOfRange, BadTuningTest,
                         testing::Values(BadTuning{33, 16, TV_HASHSIZE_OUT_OF_RANGE},
                                         BadTuning{-1, 16, TV_HASHSIZE_OUT_OF_RANGE},
                                         BadTuning{2147483647, 16, TV_HASHSIZE_OUT_OF_RANGE},
                                         BadTuning{-1, -1, TV_HASHSIZE_OUT_OF_RANGE},
                                         BadTuning{24, -1, TV_TREESIZE_OUT_OF_RANGE},
                                         BadTuning{24, -2147483647 - 1, TV_TREESIZE_OUT_OF_RANGE}));

TEST_F(HashTest, TuningAtTheRangeEdgesIsAccepted)
{
    for (auto [hashsize, treesize] : {std::pair{0, 0}, std::pair{32, 2147483647}, std::pair{24, 5120}}) {
        CompressionSettings settings;
        settings.console = stdout;
        settings.HashInBITS_GLOBAL = hashsize;
        settings.RAMpoolInKB_GLOBAL = treesize;
        std::string out = CapturedStdout([&] { EXPECT_EQ(ValidateTuning(&settings), TV_OK); });
        EXPECT_EQ(out, "");
    }
}

} // namespace
