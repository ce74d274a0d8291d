// hash_test.cpp - the slot hash against its worked values, the revision line, the hash pot and the tuning checks.
#include <cstring>
#include <string>

#include "index_test_util.h"

namespace {

class HashTest : public TuningTest {};

struct WorkedValue {
    const char *key;
    uint32_t x;      // the folded 32 bits: the slot at bits 32
    uint32_t slot24; // at bits 24
    uint32_t slot20; // at bits 20
};

class WorkedValueTest : public testing::TestWithParam<WorkedValue> {
protected:
    void TearDown() override { HashInBITS_GLOBAL = 24; }
    uint32_t Slot(int bits)
    {
        // A key buffer with garbage behind the key: only the key's bytes count.
        uint8_t buffer[64];
        memset(buffer, 0xA5, sizeof buffer);
        memcpy(buffer, GetParam().key, strlen(GetParam().key));
        HashInBITS_GLOBAL = bits;
        return FNV1A_Tikka_Orrin(buffer, strlen(GetParam().key));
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
            for (int bits : {0, 7, 24, 32}) {
                HashInBITS_GLOBAL = bits;
                ASSERT_EQ(FNV1A_Tikka_Orrin(key, n), LiteralSlotHash(key, n, bits)) << "n " << n << ", bits " << bits;
            }
        }
    }
}

TEST_F(HashTest, ShortKeysDifferingOnlyBeyondTheirLengthShareASlot)
{
    const uint8_t a[8] = {'a', 'b', 'c', 'd', 0, 0, 0, 0};
    const uint8_t b[8] = {'a', 'b', 'c', 'd', 'z', 'z', 'z', 'z'};
    for (int bits : {0, 8, 24, 32}) {
        HashInBITS_GLOBAL = bits;
        for (uint64_t n = 1; n <= 4; n++)
            EXPECT_EQ(FNV1A_Tikka_Orrin(a, n), FNV1A_Tikka_Orrin(b, n)) << "bits " << bits << ", n " << n;
    }
    HashInBITS_GLOBAL = 32;
    EXPECT_NE(FNV1A_Tikka_Orrin(a, 8), FNV1A_Tikka_Orrin(b, 8));
}

TEST_F(HashTest, SlotStaysBelowThePoolSize)
{
    uint8_t key[MAX_KEY_LENGTH + 8] = {};
    for (int bits = 0; bits < 32; bits++) {
        HashInBITS_GLOBAL = bits;
        for (int i = 0; i < 64; i++) {
            key[0] = (uint8_t)i;
            EXPECT_LT(FNV1A_Tikka_Orrin(key, 36), 1ull << bits);
        }
    }
}

struct RevisionCase {
    int bits;
    const char *first; // the size of one hash pool with its unit
    const char *trees; // 2^bits
};

class RevisionLineTest : public testing::TestWithParam<RevisionCase> {
protected:
    void TearDown() override
    {
        HashInBITS_GLOBAL = 24;
        BSTorBtree = BTREES_INTERNAL;
    }
};

TEST_P(RevisionLineTest, UnitAndNumbers)
{
    const RevisionCase &c = GetParam();
    HashInBITS_GLOBAL = c.bits;
    for (auto [type, word] : {std::pair{BTREES_INTERNAL, "internal"}, std::pair{BTREES_EXTERNAL, "external"}}) {
        BSTorBtree = type;
        std::string expected = std::string("Marrowkind: In this revision ") + c.first +
                               " 15-way hash is used which results in 15 x " + c.trees + " " + word +
                               " B-Trees of order 3.\n";
        EXPECT_EQ(CapturedStdout(PrintRevisionLine), expected);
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
    BSTorBtree = 1;
    EXPECT_EQ(CapturedStdout(PrintRevisionLine), "");
}

TEST_F(HashTest, PotOfBitsZeroIs128BytesIn193)
{
    HashInBITS_GLOBAL = 0;
    EXPECT_EQ(CapturedStdout(CreateHashPot), "Marrowkind: Allocating HASH memory 193 bytes = 8*(15+1)*2^(0) ... OK\n");
    EXPECT_EQ((uintptr_t)GLOBAL_HASHPOT % 64, 0u);
    for (int pool = 0; pool < 16; pool++) {
        EXPECT_EQ(HashPool(pool), GLOBAL_HASHPOT + pool);
        EXPECT_EQ(*HashPool(pool), 0u);
    }
}

TEST_F(HashTest, PotIsZeroAlignedAndLaidOutByPools)
{
    HashInBITS_GLOBAL = 10;
    EXPECT_EQ(CapturedStdout(CreateHashPot),
              "Marrowkind: Allocating HASH memory 131,137 bytes = 8*(15+1)*2^(10) ... OK\n");
    EXPECT_EQ((uintptr_t)GLOBAL_HASHPOT % 64, 0u);
    for (uint64_t i = 0; i < 16 * 1024; i++)
        ASSERT_EQ(GLOBAL_HASHPOT[i], 0u) << "slot " << i;
    EXPECT_EQ((uint8_t *)HashPool(15) - (uint8_t *)GLOBAL_HASHPOT, 8 * 15 * 1024);
}

#ifndef INDEX_TEST_ASAN
TEST_F(HashTest, DeniedPotEndsWithCode7)
{
    // An address-space limit makes the 2 GB block impossible to get.
    EXPECT_INDEX_EXIT(
        {
            LimitAddressSpace(1ull << 30);
            HashInBITS_GLOBAL = 24;
            CreateHashPot();
        },
        7, "Allocating HASH memory 2,147,483,713 bytes = 8\\*\\(15\\+1\\)\\*2\\^\\(24\\) ... \nMarrowkind: Needed memory allocation denied!\n\n$");
}
#endif

struct BadTuning {
    int32_t hashsize;
    int32_t treesize;
    const char *message;
};

class BadTuningTest : public testing::TestWithParam<BadTuning> {};

TEST_P(BadTuningTest, RejectedWithCode7)
{
    EXPECT_INDEX_EXIT(
        {
            HashInBITS_GLOBAL = GetParam().hashsize;
            RAMpoolInKB_GLOBAL = GetParam().treesize;
            ValidateTuning();
        },
        7, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    OutOfRange, BadTuningTest,
    testing::Values(BadTuning{33, 16, "^Marrowkind: hashsize 33 is out of range, admitted are 0\\.\\.32\\.\n$"},
                    BadTuning{-1, 16, "^Marrowkind: hashsize -1 is out of range, admitted are 0\\.\\.32\\.\n$"},
                    BadTuning{2147483647, 16, "hashsize 2147483647 is out of range"},
                    BadTuning{24, -1, "^Marrowkind: treesize -1 is out of range, admitted are 0\\.\\.2147483647"},
                    BadTuning{24, -2147483647 - 1, "treesize -2147483648 is out of range"}));

TEST_F(HashTest, TuningAtTheRangeEdgesIsAccepted)
{
    for (auto [hashsize, treesize] : {std::pair{0, 0}, std::pair{32, 2147483647}, std::pair{24, 5120}}) {
        HashInBITS_GLOBAL = hashsize;
        RAMpoolInKB_GLOBAL = treesize;
        EXPECT_EQ(CapturedStdout(ValidateTuning), "");
    }
}

} // namespace
