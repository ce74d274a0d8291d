// bench_decode.cpp - decoding benchmark: Decompress beside the unchecked decoder, memcpy, lz4 and zstd, in one process.
//
// Usage: bench_decode [file.Tessivane original]
//
// Decodes the compressed file (which must decode to the original) again and
// again and reports the best throughput of Decompress and of the unchecked
// form of the same loop, which trusts its input; their ratio is the price
// of the checks. For scale, the same output is copied with memcpy, and the
// original is compressed with lz4 -12 (HC) and zstd -19 and decoded with
// their libraries. Speeds are of decoded bytes, in MB/s of 1,048,576 bytes.
// Every decoder reads and writes the same two buffers, which come from the
// decompression run's own reservation (huge pages where the system allows
// them), so that the figures are those of the program's loop.
//
// Without arguments the program makes its own sample: about 16 MB of
// pseudo-English text and a stream for it written token by token with a
// simple greedy parse over the encoder's 45 match forms.
#include <lz4.h>
#include <lz4hc.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codec.h"
#include "decompress_loop.h"
#include "platform.h"
#include "stream_writer.h"

namespace {

constexpr double kMB = 1048576.0;

// The slack the unchecked decoder needs behind its buffers (and more).
constexpr size_t kSlack = 512;

// Each measurement runs for at least this long and at least kMinRuns times;
// Decompress and the unchecked decoder are measured in kRounds turns each.
constexpr double kMinSeconds = 1.0;
constexpr int kMinRuns = 10;
constexpr int kRounds = 4;

double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

[[noreturn]] void Fail(const std::string &message)
{
    std::fprintf(stderr, "bench_decode: %s\n", message.c_str());
    std::exit(1);
}

std::vector<uint8_t> ReadFile(const char *path)
{
    FILE *f = std::fopen(path, "rb");
    if (!f)
        Fail(std::string("cannot open ") + path);
    std::vector<uint8_t> bytes;
    uint8_t buffer[1 << 16];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + got);
    std::fclose(f);
    return bytes;
}

// ---- The sample ----

// Deterministic pseudo-random numbers (xorshift64*).
struct Random {
    uint64_t state;
    uint64_t Next()
    {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return state * 0x2545F4914F6CDD1Du;
    }
    uint64_t Below(uint64_t n) { return Next() % n; }
};

// Text of about size bytes: sentences of words from a made-up vocabulary,
// drawn with a skew towards the first words, as in natural language.
std::vector<uint8_t> PseudoEnglish(size_t size)
{
    static const char *const kSyllables[] = {"the", "an", "or", "in", "re", "con", "ter", "ing", "al", "ed",
                                             "es",  "st", "is", "ou", "ar", "ent", "ion", "er", "at", "ly",
                                             "pro", "com", "de", "ver", "ma", "li", "tu", "no", "se", "ra"};
    constexpr size_t kSyllableCount = sizeof kSyllables / sizeof kSyllables[0];
    Random random{0x1234567887654321u};
    std::vector<std::string> words(6000);
    for (std::string &word : words)
        for (uint64_t n = 1 + random.Below(3) + random.Below(2); n > 0; --n)
            word += kSyllables[random.Below(kSyllableCount)];

    std::string text;
    text.reserve(size + 200);
    size_t line_start = 0;
    while (text.size() < size) {
        const uint64_t sentence = 4 + random.Below(14);
        for (uint64_t w = 0; w < sentence; ++w) {
            // The square of a uniform number favours the low indexes.
            const uint64_t u = random.Below(words.size());
            std::string word = words[u * u / words.size()];
            if (w == 0)
                word[0] = char(word[0] - 'a' + 'A');
            text += word;
            text += w + 1 == sentence ? ". " : random.Below(9) == 0 ? ", " : " ";
        }
        if (text.size() - line_start > 70) {
            text.back() = '\n';
            line_start = text.size();
        }
    }
    return std::vector<uint8_t>(text.begin(), text.end());
}

// A stream for data: at every position the latest earlier position with the
// same 4 bytes is the candidate, and the first of the encoder's forms that
// fits the match and its distance is written; otherwise a literal.
std::vector<uint8_t> GreedyStream(const std::vector<uint8_t> &data)
{
    constexpr unsigned kHashBits = 20;
    std::vector<uint64_t> latest(size_t(1) << kHashBits, UINT64_MAX);
    std::vector<uint8_t> stream;
    size_t literals_from = 0;
    size_t i = 0;
    while (i + 4 <= data.size()) {
        uint32_t word;
        std::memcpy(&word, &data[i], 4);
        const uint32_t hash = (word * 2654435761u) >> (32 - kHashBits);
        const uint64_t candidate = latest[hash];
        latest[hash] = i;
        const MatchForm *chosen = nullptr;
        if (candidate != UINT64_MAX) {
            const uint64_t distance = i - candidate;
            size_t length = 0;
            while (length < 128 && i + length < data.size() && data[candidate + length] == data[i + length])
                ++length;
            for (const MatchForm &form : kEncoderForms) {
                const uint64_t total = form.length * (1 + form.repeats);
                if (total <= length && total <= distance && distance <= form.max_distance) {
                    chosen = &form;
                    break;
                }
            }
            if (chosen) {
                AppendLiterals(stream, &data[literals_from], i - literals_from);
                AppendMatch(stream, *chosen, distance);
                i += chosen->length * (1 + chosen->repeats);
                literals_from = i;
                continue;
            }
        }
        ++i;
    }
    AppendLiterals(stream, &data[literals_from], data.size() - literals_from);
    return stream;
}

// ---- Measuring ----

// Runs decode repeatedly and returns the best speed in MB/s of out_bytes.
template <class Fn>
double BestSpeed(uint64_t out_bytes, Fn decode)
{
    decode();
    double best = 1e30;
    const double start = Now();
    for (int run = 0; run < kMinRuns || Now() - start < kMinSeconds; ++run) {
        const double t0 = Now();
        decode();
        best = std::min(best, Now() - t0);
    }
    return out_bytes / kMB / best;
}

// A buffer of at least n zeroed bytes from the platform's large-buffer
// reservation (huge pages where the system allows them).
class LargeBuffer {
public:
    explicit LargeBuffer(uint64_t n) : bytes_(Platform_ReserveLarge(n, n, &reserved_))
    {
        if (!bytes_)
            Fail("cannot reserve " + std::to_string(n) + " bytes");
    }
    ~LargeBuffer() { Platform_ReleaseLarge(bytes_, reserved_); }
    LargeBuffer(const LargeBuffer &) = delete;
    LargeBuffer &operator=(const LargeBuffer &) = delete;
    uint8_t *data() const { return bytes_; }

private:
    uint64_t reserved_ = 0;
    uint8_t *bytes_;
};

void Report(const char *name, double speed, uint64_t compressed, uint64_t original)
{
    std::printf("%-24s %9.1f MB/s   ratio %6.2f %%\n", name, speed, 100.0 * compressed / original);
}

void CheckDecoded(const char *who, uint64_t result, const uint8_t *target, const std::vector<uint8_t> &original)
{
    if (result != original.size() || std::memcmp(target, original.data(), original.size()) != 0)
        Fail(std::string(who) + " does not reproduce the original");
}

}  // namespace

int main(int argc, char **argv)
{
    std::vector<uint8_t> stream, original;
    if (argc == 3) {
        stream = ReadFile(argv[1]);
        original = ReadFile(argv[2]);
        std::printf("%s (%zu bytes) decoding to %s (%zu bytes)\n", argv[1], stream.size(), argv[2], original.size());
    } else if (argc == 1) {
        original = PseudoEnglish(16 << 20);
        stream = GreedyStream(original);
        std::printf("sample: %zu bytes of pseudo-English text, greedy stream of %zu bytes\n", original.size(),
                    stream.size());
    } else {
        std::fprintf(stderr, "usage: bench_decode [file.Tessivane original]\n");
        return 2;
    }
    Platform_ConfineToProcessors(1);

    const uint64_t n = original.size();
    const uint64_t size = stream.size();
    // Both buffers as the decompression run has them: reserved, with huge
    // pages where the system allows them. Every decoder shares them.
    LargeBuffer source(size + kSlack), target(n + kSlack);
    std::copy(stream.begin(), stream.end(), source.data());

    std::vector<uint8_t> lz4(LZ4_compressBound(int(n)));
    const int lz4_size = LZ4_compress_HC(reinterpret_cast<const char *>(original.data()),
                                         reinterpret_cast<char *>(lz4.data()), int(n), int(lz4.size()), 12);
    std::vector<uint8_t> zstd(ZSTD_compressBound(n));
    const size_t zstd_size = ZSTD_compress(zstd.data(), zstd.size(), original.data(), n, 19);
    if (lz4_size <= 0 || ZSTD_isError(zstd_size))
        Fail("lz4 or zstd compression failed");

    // Each returns the decoded size (an error value or a wrong size fails the check).
    const auto checked = [&] { return Decompress(target.data(), n, source.data(), size); };
    const auto unchecked = [&] { return DecompressUnchecked(target.data(), source.data(), size); };
    const auto copy = [&] {
        std::memcpy(target.data(), original.data(), n);
        return n;
    };
    const auto lz4_decode = [&] {
        return uint64_t(LZ4_decompress_safe(reinterpret_cast<const char *>(lz4.data()),
                                            reinterpret_cast<char *>(target.data()), lz4_size, int(n)));
    };
    const auto zstd_decode = [&] { return uint64_t(ZSTD_decompress(target.data(), n, zstd.data(), zstd_size)); };

    CheckDecoded("Decompress", checked(), target.data(), original);
    CheckDecoded("the unchecked decoder", unchecked(), target.data(), original);
    CheckDecoded("lz4", lz4_decode(), target.data(), original);
    CheckDecoded("zstd", zstd_decode(), target.data(), original);

    // The two decoders take turns, so that both see the same machine.
    double speed_checked = 0, speed_unchecked = 0;
    for (int round = 0; round < kRounds; ++round) {
        speed_checked = std::max(speed_checked, BestSpeed(n, checked));
        speed_unchecked = std::max(speed_unchecked, BestSpeed(n, unchecked));
    }
    const double speed_memcpy = BestSpeed(n, copy);
    const double speed_lz4 = BestSpeed(n, lz4_decode);
    const double speed_zstd = BestSpeed(n, zstd_decode);

    Report("Decompress", speed_checked, size, n);
    Report("unchecked decoder", speed_unchecked, size, n);
    Report("memcpy", speed_memcpy, n, n);
    Report("lz4 -12 (HC) decode", speed_lz4, uint64_t(lz4_size), n);
    Report("zstd -19 decode", speed_zstd, zstd_size, n);
    std::printf("Decompress / unchecked: %.1f %%\n", 100.0 * speed_checked / speed_unchecked);
    return 0;
}
