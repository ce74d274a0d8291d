// bench_slot_hash.cpp - throughput of the slot hash FNV1A_Tikka_Orrin over every position of a text buffer, next to memcpy.
//
// For each of the 15 key lengths it hashes the key at every position of a
// 16 MB text buffer twice: the way the builder's sweep may do it (zero a
// 137-byte key buffer, copy the key into it, hash the copy) and in place.
// Figures are source bytes per second (one position per byte) and
// nanoseconds per key, best of a few runs, with memcpy of the same buffer as
// the yardstick. Usage: bench_slot_hash [megabytes]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "index.h"

namespace {

// Slot bits of the program's default tuning.
constexpr int32_t SLOT_BITS = 24;

using Clock = std::chrono::steady_clock;

// Word-like text with spaces and line breaks, so the keys are as repetitive as prose.
std::vector<uint8_t> MakeText(size_t size)
{
    static const char *words[] = {"the", "of", "and", "index", "tree", "slot", "building", "block", "match",
                                  "window", "a", "to", "compress", "in", "order", "node", "key", "hash"};
    std::vector<uint8_t> text;
    text.reserve(size + MAX_RECORD_SIZE);
    uint32_t state = 2463534242u;
    while (text.size() < size) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        const char *w = words[state % (sizeof words / sizeof words[0])];
        text.insert(text.end(), w, w + strlen(w));
        text.push_back(state % 11 == 0 ? '\n' : ' ');
    }
    text.resize(size);
    text.insert(text.end(), MAX_RECORD_SIZE, 0); // readable bytes behind the last position
    return text;
}

template <typename Fn> double BestSeconds(Fn fn, int runs)
{
    double best = 1e30;
    for (int r = 0; r < runs; r++) {
        auto t0 = Clock::now();
        fn();
        double s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (s < best)
            best = s;
    }
    return best;
}

volatile uint32_t g_sink;

} // namespace

int main(int argc, char **argv)
{
    size_t mb = argc > 1 ? (size_t)atol(argv[1]) : 16;
    if (mb == 0)
        mb = 16;
    const size_t size = mb << 20;
    const int runs = 5;
    std::vector<uint8_t> text = MakeText(size);
    std::vector<uint8_t> copy(size);

    double memcpy_s = BestSeconds([&] { memcpy(copy.data(), text.data(), size); g_sink = copy[size / 2]; }, runs);
    printf("Slot hash over %zu MB of text, best of %d runs; memcpy of the buffer: %.2f GB/s\n\n", mb, runs,
           size / memcpy_s / 1e9);
    printf("%6s | %24s | %24s\n", "length", "copy into key buffer", "in place");
    printf("%6s | %11s %12s | %11s %12s\n", "", "GB/s", "ns/key", "GB/s", "ns/key");

    for (int order = 0; order < ORDER_COUNT; order++) {
        const uint32_t L = (uint32_t)MatchLens[order];
        const size_t positions = size - L + 1;
        double copied_s = BestSeconds(
            [&] {
                uint8_t record[MAX_RECORD_SIZE];
                uint32_t acc = 0;
                for (size_t q = 0; q < positions; q++) {
                    memset(record, 0, sizeof record);
                    memcpy(record + 1, text.data() + q, L);
                    record[0] = (uint8_t)L;
                    acc += FNV1A_Tikka_Orrin(record + 1, L, SLOT_BITS);
                }
                g_sink = acc;
            },
            runs);
        double in_place_s = BestSeconds(
            [&] {
                uint32_t acc = 0;
                for (size_t q = 0; q < positions; q++)
                    acc += FNV1A_Tikka_Orrin(text.data() + q, L, SLOT_BITS);
                g_sink = acc;
            },
            runs);
        printf("%6u | %11.2f %12.2f | %11.2f %12.2f\n", L, positions / copied_s / 1e9, copied_s * 1e9 / positions,
               positions / in_place_s / 1e9, in_place_s * 1e9 / positions);
    }
    return 0;
}
