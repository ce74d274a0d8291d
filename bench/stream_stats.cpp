// stream_stats.cpp - what a compressed file is made of: its tokens by form, the bytes each form produced, and how far back its matches reach.
//
// Usage: stream_stats FILE...
//
// Walks the tokens of each file (one or more streams back to back) without
// producing any output: the token's first byte gives its class, its fields
// give the length and the distance, and the output position is summed as it
// goes. Nothing but the file is held in memory, so the statistics of a
// multi-gigabyte decode cost only the size of its stream. It checks what the
// decoder needs (every copy's distance at least its length and at most the
// output so far) and counts the matches whose distance needs more than 29
// bits, which only the 37-bit prefixed and the 40-bit far forms can carry.
// The exit code is 0 for files whose every token was well formed, 1
// otherwise, 2 when a file cannot be read. Where one stream of several
// ends is not marked, so a match is only checked against the output of the
// whole file before it.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace {

constexpr uint8_t REPEAT_BYTE = 0x83;
constexpr uint64_t FAR_BACK = uint64_t{1} << 29; // beyond a 29-bit distance field

// One form of token: its class name, token bytes without repeats, and the
// length of one copy.
using Form = std::tuple<std::string, uint32_t, uint32_t>;

struct FormCount {
    uint64_t tokens = 0;
    uint64_t repeats = 0; // repeat bytes behind tokens of this form
    uint64_t bytes = 0;   // output bytes produced, repeats included
    uint64_t far_back = 0;
};

struct Statistics {
    std::map<Form, FormCount> forms;
    uint64_t output = 0;
    uint64_t largest_distance = 0;
    std::string largest_form;
    uint64_t far_back = 0;
    std::string fault; // the first broken promise, with its stream offset
};

uint64_t LoadLittleEndian(const uint8_t *p, uint32_t bytes)
{
    uint64_t v = 0;
    for (uint32_t i = 0; i < bytes; i++)
        v |= (uint64_t)p[i] << (8 * i);
    return v;
}

// One token as its bytes say: class, bytes without repeats, the length of
// one copy and (for a match) the distance.
struct Token {
    const char *name;
    uint32_t size;
    uint32_t length;
    uint64_t distance;
    bool repeatable;
    bool literal;
};

// Bytes the token at p needs, from its first byte (and, for a prefixed
// match, its second).
uint32_t TokenSize(const uint8_t *p, uint64_t left)
{
    const uint8_t b = p[0];
    if ((b & 15) == 3) {
        const uint32_t high = b >> 4;
        if (high == 0)
            return left < 2 ? 2 : 1 + 5 - (p[1] & 3);
        if (high <= 7)
            return 1 + high;
        return high <= 9 ? 6 : 4;
    }
    if ((b & 15) == 0xC)
        return (b & 0x40) ? 2 : 3;
    if ((b & 3) != 0)
        return 4 - (b & 3);
    return (b & 15) == 8 ? 2 : (b & 15) == 4 ? 3 : 4;
}

// The token of size bytes at p; the caller has checked that they are there.
Token Classify(const uint8_t *p, uint32_t size)
{
    const uint8_t b = p[0];
    const uint64_t value = LoadLittleEndian(p, size);
    if ((b & 15) == 3) {
        const uint32_t high = b >> 4;
        if (high == 0) {
            const uint64_t field = LoadLittleEndian(p + 1, size - 1);
            return {"prefixed", size, (field & 4) ? 28u : 18u, field >> 3, true, false};
        }
        if (high <= 7)
            return {"literals", size, high, 0, false, true};
        if (high <= 9)
            return {"far", size, 64, LoadLittleEndian(p + 1, 5), true, false};
        return {"wide", size, 36 - 2 * high, LoadLittleEndian(p + 1, 3), false, false};
    }
    if ((b & 15) == 0xC)
        return {"even", size, 6u + 8u * ((b >> 4) & 1u) + 16u * ((b >> 5) & 1u), value >> 7, true, false};
    if ((b & 3) != 0)
        return {"short", size, 16u - 4u * ((b >> 2) & 3u), value >> 4, false, false};
    return {"24-byte", size, 24, value >> 4, true, false};
}

void Walk(const std::vector<uint8_t> &stream, Statistics *s)
{
    const uint8_t *const start = stream.data();
    const uint8_t *p = start;
    const uint8_t *const end = start + stream.size();
    while (p < end) {
        const uint32_t size = TokenSize(p, (uint64_t)(end - p));
        if ((uint64_t)(end - p) < size) {
            s->fault = "a token cut off by the end of the file at offset " + std::to_string(p - start);
            return;
        }
        const Token t = Classify(p, size);
        p += size;
        uint64_t repeats = 0;
        while (t.repeatable && p < end && *p == REPEAT_BYTE) {
            repeats++;
            p++;
        }
        const uint64_t produced = (uint64_t)t.length * (1 + repeats);
        FormCount &count = s->forms[Form{t.name, size, t.length}];
        count.tokens++;
        count.repeats += repeats;
        count.bytes += produced;
        if (!t.literal) {
            if (t.distance < t.length || t.distance > s->output) {
                s->fault = std::string(t.name) + " match of distance " + std::to_string(t.distance) +
                           " at output " + std::to_string(s->output) + " (offset " +
                           std::to_string(p - start - size - repeats) + ")";
                return;
            }
            if (t.distance > s->largest_distance) {
                s->largest_distance = t.distance;
                s->largest_form = t.name + std::string(" ") + std::to_string(size) + "-byte";
            }
            if (t.distance >= FAR_BACK) {
                count.far_back++;
                s->far_back++;
            }
        }
        s->output += produced;
    }
}

bool ReadFile(const char *path, std::vector<uint8_t> *bytes)
{
    FILE *f = fopen(path, "rb");
    if (f == nullptr)
        return false;
    uint8_t buffer[1 << 16];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, f)) > 0)
        bytes->insert(bytes->end(), buffer, buffer + got);
    const bool ok = ferror(f) == 0;
    fclose(f);
    return ok;
}

void Print(const char *path, uint64_t stream_bytes, const Statistics &s)
{
    printf("%s: %" PRIu64 " bytes of stream decode to %" PRIu64 " bytes\n", path, stream_bytes, s.output);
    printf("  %-9s %5s %6s %14s %12s %14s %10s\n", "class", "bytes", "length", "tokens", "repeats", "output", ">2^29 back");
    for (const auto &[form, count] : s.forms)
        printf("  %-9s %5u %6u %14" PRIu64 " %12" PRIu64 " %14" PRIu64 " %10" PRIu64 "\n", std::get<0>(form).c_str(),
               std::get<1>(form), std::get<2>(form), count.tokens, count.repeats, count.bytes, count.far_back);
    printf("  largest distance: %" PRIu64 " (%s)\n", s.largest_distance, s.largest_form.empty() ? "no match" : s.largest_form.c_str());
    printf("  matches reaching back 2^29 bytes or more: %" PRIu64 "\n", s.far_back);
    if (!s.fault.empty())
        printf("  NOT A VALID STREAM: %s\n", s.fault.c_str());
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: stream_stats FILE...\n");
        return 2;
    }
    int status = 0;
    for (int i = 1; i < argc; i++) {
        std::vector<uint8_t> stream;
        if (!ReadFile(argv[i], &stream)) {
            fprintf(stderr, "stream_stats: can't read %s\n", argv[i]);
            return 2;
        }
        Statistics s;
        Walk(stream, &s);
        Print(argv[i], stream.size(), s);
        if (!s.fault.empty())
            status = 1;
    }
    return status;
}
