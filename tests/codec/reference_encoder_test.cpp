// reference_encoder_test.cpp - an independent, slow encoder written from the format alone, against Compress.
//
// The reference knows nothing of the index. At every position outside the
// 705-byte tail it finds, for each key length, the latest earlier
// occurrence that ends at or before the position by scanning backwards;
// it ranks the encoder's 45 token forms by source bytes per token byte
// (ties: the longer match first), takes the first whose distance fits, and
// writes tokens and literal runs with the test stream writer.
#include "compress_support.h"
#include "stream_writer.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

const uint32_t kKeyLengths[15] = {4, 6, 8, 10, 12, 14, 16, 18, 36, 64, 24, 28, 48, 56, 128};

uint32_t Covered(const MatchForm &f) { return f.length * (1 + f.repeats); }

std::vector<MatchForm> RankedForms()
{
    std::vector<MatchForm> forms(std::begin(kEncoderForms), std::end(kEncoderForms));
    std::stable_sort(forms.begin(), forms.end(), [](const MatchForm &a, const MatchForm &b) {
        const uint64_t ca = Covered(a), cb = Covered(b), ba = a.token_bytes + a.repeats, bb = b.token_bytes + b.repeats;
        if (ca * bb != cb * ba)
            return ca * bb > cb * ba;
        return ca > cb;
    });
    return forms;
}

// The latest p with p + L <= i holding the same L bytes as i, or -1.
int64_t LatestEarlier(const std::string &s, size_t i, uint32_t L)
{
    if (i + L > s.size() || i < L)
        return -1;
    for (int64_t p = (int64_t)(i - L); p >= 0; p--)
        if (memcmp(s.data() + p, s.data() + i, L) == 0)
            return p;
    return -1;
}

std::string ReferenceStream(const std::string &s)
{
    static const std::vector<MatchForm> ranked = RankedForms();
    ByteStream out;
    size_t literals_from = 0, i = 0;
    while (i < s.size()) {
        const MatchForm *chosen = nullptr;
        uint64_t distance = 0;
        if (i + 705 < s.size()) {
            int64_t candidate[129];
            for (uint32_t L : kKeyLengths)
                candidate[L] = LatestEarlier(s, i, L);
            for (const MatchForm &f : ranked) {
                const int64_t c = candidate[Covered(f)];
                const uint64_t d = (uint64_t)((int64_t)i - c);
                if (c >= 0 && d >= Covered(f) && d <= f.max_distance) {
                    chosen = &f;
                    distance = d;
                    break;
                }
            }
        }
        if (!chosen) {
            i++;
            continue;
        }
        AppendLiterals(out, (const uint8_t *)s.data() + literals_from, i - literals_from);
        AppendMatch(out, *chosen, distance);
        i += Covered(*chosen);
        literals_from = i;
    }
    AppendLiterals(out, (const uint8_t *)s.data() + literals_from, s.size() - literals_from);
    return std::string(out.begin(), out.end());
}

struct ReferenceCase {
    const char *name;
    std::string source;
};

std::vector<ReferenceCase> Sources()
{
    std::vector<ReferenceCase> cases;
    for (uint32_t seed = 1; seed <= 6; seed++)
        cases.push_back({"text", RepetitiveSource(2500 + 700 * seed, seed)});
    // Long runs and a block repeated at many distances: every length and the
    // repeat forms get their turn.
    std::string runs = RandomBytes(300, 20) + std::string(1500, 'z') + RandomBytes(200, 21) + std::string(400, '\0');
    const std::string block = RandomBytes(200, 22);
    for (int k = 0; k < 8; k++)
        runs += block + RandomBytes(17 * k + 1, 30 + k);
    cases.push_back({"runs and blocks", runs});
    cases.push_back({"random", RandomBytes(3000, 23)});
    return cases;
}

class ReferenceEncoder : public testing::TestWithParam<Tuning> {};

TEST_P(ReferenceEncoder, CompressWritesTheSameStream)
{
    for (const ReferenceCase &c : Sources()) {
        const std::string expected = ReferenceStream(c.source);
        ChildResult r = CompressInChild(c.source, GetParam());
        ASSERT_EQ(r.exit_code, 0) << r.out;
        EXPECT_EQ(r.payload.size(), expected.size()) << c.name;
        EXPECT_TRUE(r.payload == expected) << c.name << " (" << c.source.size() << " bytes)";
    }
}

// The stream depends on the source alone: one tree per order, the default
// kind of hash, and the same in the swap file.
INSTANTIATE_TEST_SUITE_P(Trees, ReferenceEncoder,
                         testing::Values(Tuning{10, 16, BTREES_INTERNAL}, Tuning{0, 16, BTREES_INTERNAL},
                                         Tuning{8, 16, BTREES_EXTERNAL}, Tuning{0, 16, BTREES_EXTERNAL}));

// The reference itself, on a case worked by hand: a 20-byte block repeated
// 20 back is a 16-byte short match (token 0x142), and its last 4 bytes a
// 4-byte short match of 12 bits (0x14E) from 20 back.
TEST(ReferenceEncoder, AgreesWithTheWorkedExample)
{
    std::string s = RandomBytes(20, 40);
    s += s + RandomBytes(800, 41);
    ByteStream expected;
    AppendLiterals(expected, (const uint8_t *)s.data(), 20);
    expected.push_back(0x42);
    expected.push_back(0x01);
    expected.push_back(0x4E);
    expected.push_back(0x01);
    AppendLiterals(expected, (const uint8_t *)s.data() + 40, s.size() - 40);
    EXPECT_EQ(ReferenceStream(s), std::string(expected.begin(), expected.end()));
}

} // namespace
