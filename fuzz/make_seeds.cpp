// make_seeds.cpp - writes the seed corpora of the fuzz targets: for the decoder the format's worked examples and streams of every token form, for the round trip and the index sources of several kinds.
//
// Usage: fuzz_make_seeds CORPUS (the committed seeds are in fuzz/corpus,
// one directory per target; rerun this after changing the writer or the
// seeds).
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "stream_writer.h"

namespace {

// n literal bytes of varied text, as runs.
void AppendText(ByteStream &stream, size_t n, unsigned seed)
{
    ByteStream bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = uint8_t('a' + (i * 7 + seed + i / 13) % 26);
    AppendLiterals(stream, bytes.data(), bytes.size());
}

ByteStream Bytes(std::initializer_list<uint8_t> bytes)
{
    return ByteStream(bytes);
}

ByteStream TextThen(size_t n, const ByteStream &token)
{
    ByteStream stream;
    AppendText(stream, n, 0);
    stream.insert(stream.end(), token.begin(), token.end());
    return stream;
}

// Every form of the encoder, each at a distance a little above its length.
ByteStream AllForms()
{
    ByteStream stream;
    AppendText(stream, 300, 1);
    for (const MatchForm &form : kEncoderForms) {
        const uint64_t total = form.length * (1 + form.repeats);
        AppendMatch(stream, form, std::min<uint64_t>(total + 5, form.max_distance));
        AppendText(stream, 1 + form.length % 7, form.length);
    }
    return stream;
}

// The forms the encoder never writes: even 22 and 30, several repeats, a
// far match that begins with 0x83.
ByteStream UnwrittenForms()
{
    ByteStream stream;
    AppendText(stream, 200, 2);
    AppendEven(stream, 22, 40, 2);
    AppendEven(stream, 30, 31, 3);
    AppendRepeat(stream, 2);
    AppendShort(stream, 8, 50, 2);
    AppendFar(stream, 100, 0x83);
    AppendRepeat(stream, 3);
    AppendTwentyFour(stream, 24, 2);
    AppendRepeat(stream, 4);
    return stream;
}

// ---- Sources for the round-trip and index targets ----
//
// Their input is one tuning byte and then the source. The sources are
// deterministic: text from a small vocabulary with repeated lines, blocks
// repeated at the distances where the match encodings change width, runs,
// an alphabet of four letters with copied stretches, and bytes of no
// pattern.

using Source = std::vector<uint8_t>;

// A linear congruential generator: the same bytes on every machine.
struct Lcg {
    uint32_t state;
    uint32_t Next()
    {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    }
};

Source WordText(size_t n, uint32_t seed)
{
    static const char *const words[] = {"the", "of", "and", "compression", "window", "tree", "block",
                                        "match", "stream", "literal", "index", "a", "is", "building"};
    Lcg random{seed};
    std::vector<std::string> lines;
    std::string text;
    while (text.size() < n) {
        std::string line;
        if (!lines.empty() && random.Next() % 4 == 0) {
            line = lines[random.Next() % lines.size()];
        } else {
            for (int i = 0, words_in_line = 4 + (int)(random.Next() % 10); i < words_in_line; i++)
                line += (i ? " " : "") + std::string(words[random.Next() % 14]);
            line += ".\n";
            lines.push_back(line);
        }
        text += line;
    }
    return Source(text.begin(), text.begin() + (long)n);
}

Source NoPattern(size_t n, uint32_t seed)
{
    Lcg random{seed};
    Source bytes(n);
    for (uint8_t &b : bytes)
        b = (uint8_t)random.Next();
    return bytes;
}

// A 300-byte block, then again after each distance, the gaps filled with bytes of no pattern.
Source BlocksAtWidths(std::initializer_list<size_t> distances)
{
    const Source block = NoPattern(300, 9);
    Source bytes = block;
    for (size_t distance : distances) {
        const Source gap = NoPattern(distance - block.size(), (uint32_t)distance);
        bytes.insert(bytes.end(), gap.begin(), gap.end());
        bytes.insert(bytes.end(), block.begin(), block.end());
    }
    return bytes;
}

Source CopiedStretches(size_t n, uint32_t seed)
{
    Lcg random{seed};
    Source bytes;
    while (bytes.size() < n) {
        if (bytes.size() > 8 && random.Next() % 4 == 0) {
            size_t from = random.Next() % bytes.size(), length = 1 + random.Next() % 200;
            for (size_t i = 0; i < length && bytes.size() < n; i++)
                bytes.push_back(bytes[from + i]);
        } else {
            bytes.push_back((uint8_t)"acgt"[random.Next() % 4]);
        }
    }
    return bytes;
}

// zeros zero bytes, then count runs of many lengths.
Source Runs(size_t zeros, int count)
{
    Source bytes(zeros, 0);
    for (int k = 0; k < count; k++)
        bytes.insert(bytes.end(), (size_t)(1 + k * 37 % 260), (uint8_t)('a' + k % 3));
    return bytes;
}

ByteStream WithTuning(uint8_t tuning, const Source &source)
{
    ByteStream input = {tuning};
    input.insert(input.end(), source.begin(), source.end());
    return input;
}

bool WriteSeed(const std::string &directory, const char *name, const ByteStream &stream)
{
    const std::string path = directory + "/" + name;
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool written = std::fwrite(stream.data(), 1, stream.size(), f) == stream.size();
    return std::fclose(f) == 0 && written;
}

struct Seed {
    const char *name;
    ByteStream input;
};

bool WriteSeeds(const std::string &directory, const std::vector<Seed> &seeds)
{
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    for (const Seed &seed : seeds) {
        if (!WriteSeed(directory, seed.name, seed.input)) {
            std::fprintf(stderr, "fuzz_make_seeds: cannot write %s/%s\n", directory.c_str(), seed.name);
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_make_seeds CORPUS\n");
        return 2;
    }
    const std::string corpus = argv[1];
    ByteStream forty_eight;
    AppendText(forty_eight, 48, 3);
    forty_eight.insert(forty_eight.end(), {0x08, 0x03, 0x83});
    ByteStream two_streams = AllForms();
    const ByteStream second = UnwrittenForms();
    two_streams.insert(two_streams.end(), second.begin(), second.end());
    const std::vector<Seed> decompress = {
        {"example_letters", Bytes({0x73, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 0x73, 'h', 'i', 'j', 'k', 'l', 'm', 'n',
                                   0x23, 'o', 'p', 0x02, 0x01})},
        {"example_twenty_four_repeated", forty_eight},
        {"example_prefixed_28", TextThen(10000, Bytes({0x03, 0x86, 0x38, 0x01}))},
        {"example_prefixed_18_repeated", TextThen(100, Bytes({0x03, 0x23, 0x03, 0x83}))},
        {"example_far_repeated", TextThen(200, Bytes({0x93, 0xC8, 0, 0, 0, 0, 0x83}))},
        {"example_even_14", TextThen(300, Bytes({0x5C, 0x96}))},
        {"all_forms", AllForms()},
        {"unwritten_forms", UnwrittenForms()},
        {"two_streams", two_streams},
    };
    // The tuning byte of the round trip: the slot bits of its two
    // compressions in the low and the high four bits.
    const std::vector<Seed> roundtrip = {
        {"word_text", WithTuning(0xC4, WordText(20000, 1))},
        {"blocks_at_widths", WithTuning(0x08, BlocksAtWidths({511, 512, 4095, 4096, 8191, 8192}))},
        {"runs", WithTuning(0x3F, Runs(3000, 40))},
        {"four_letters", WithTuning(0xA1, CopiedStretches(12000, 4))},
        {"no_pattern", WithTuning(0x50, NoPattern(4000, 3))},
        {"four_bytes", WithTuning(0x00, Source{'a', 'b', 'c', 'd'})},
    };
    // The tuning byte of the index: the slot bits in the low three bits, a
    // Target Buffer that forces restarts with bit 3.
    const std::vector<Seed> index = {
        {"word_text", WithTuning(0x03, WordText(3000, 2))},
        {"word_text_restarting", WithTuning(0x0B, WordText(3000, 2))},
        {"four_letters", WithTuning(0x0E, CopiedStretches(2000, 5))},
        {"runs", WithTuning(0x00, Runs(300, 20))},
        {"no_pattern", WithTuning(0x07, NoPattern(1000, 6))},
        {"short", WithTuning(0x05, Source{'a', 'b', 'c', 'd', 'a', 'b', 'c', 'd', 'a', 'b'})},
    };
    return WriteSeeds(corpus + "/decompress", decompress) && WriteSeeds(corpus + "/roundtrip", roundtrip) &&
                   WriteSeeds(corpus + "/index", index)
               ? 0
               : 1;
}
