// make_seeds.cpp - writes the seed corpus of fuzz_decompress: the format's worked examples and streams of every token form.
//
// Usage: fuzz_make_seeds DIRECTORY (the committed seeds are in
// fuzz/corpus/decompress; rerun this after changing the writer or the seeds).
#include <cstdio>
#include <string>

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

bool WriteSeed(const std::string &directory, const char *name, const ByteStream &stream)
{
    const std::string path = directory + "/" + name;
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool written = std::fwrite(stream.data(), 1, stream.size(), f) == stream.size();
    return std::fclose(f) == 0 && written;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_make_seeds DIRECTORY\n");
        return 2;
    }
    ByteStream forty_eight;
    AppendText(forty_eight, 48, 3);
    forty_eight.insert(forty_eight.end(), {0x08, 0x03, 0x83});
    ByteStream two_streams = AllForms();
    const ByteStream second = UnwrittenForms();
    two_streams.insert(two_streams.end(), second.begin(), second.end());

    const struct {
        const char *name;
        ByteStream stream;
    } seeds[] = {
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
    for (const auto &seed : seeds) {
        if (!WriteSeed(argv[1], seed.name, seed.stream)) {
            std::fprintf(stderr, "fuzz_make_seeds: cannot write %s/%s\n", argv[1], seed.name);
            return 1;
        }
    }
    return 0;
}
