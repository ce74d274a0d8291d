// compress.cpp - Compress: the encoder loop that turns match-finder answers and literals into the stream.
//
// One pass over the source. At each position outside the 705-byte tail the
// match finder hands back a ready-made token (or none); the loop writes it,
// or appends the byte to the pending literal run. A run's control byte is
// reserved when its first literal is written and filled in when the run is
// closed (by a match, by an eighth literal, or by the end), so every literal
// is touched once and no run is ever moved. The tail is always literals, so
// every stream begins and ends with a literal run: streams can be
// concatenated, since a control byte is never the repeat byte 0x83.
//
// Every 65,536 source bytes the loop rewrites a progress line and appends a
// ratio to the ratio-graph file; the final line and four statistics lines
// close the run.
#include "codec.h"

#include "console.h"
#include "index.h"
#include "platform.h"
#include "unaligned.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace {

// The match finder is asked only while this many bytes still follow the
// position; the last 705 bytes are written as literals.
constexpr uint64_t LOOKAHEAD_TAIL = 705;
// No match reaches back further than this (the widest distance field, 40 bits).
constexpr uint64_t MAX_WINDOW = 0xFFFFFFFFFFull;
constexpr uint64_t PROGRESS_STEP = 65536;
constexpr uint32_t PREFIXED = ENCODED_PREFIXED;
constexpr uint32_t FAR = ENCODED_FAR;

// Event counters. 64-bit so that inputs of many gigabytes cannot overflow
// them; the lines print the values in the same decimal form.
struct Statistics {
    int64_t full_runs;
    int64_t tiny_matches;
    int64_t matches16;
    int64_t matches24;
    int64_t matches48;
    int64_t long_matches;
    int64_t six_byte_tokens;
};

// The state of one compression: output cursor, pending run, spinner.
//   out:      next byte of the target to write; out - target is the output size,
//             which already counts a reserved control byte.
//   control:  the reserved control byte of the pending run (valid while run > 0).
//   run:      literals in the pending run, 0 to 7.
struct Encoder {
    uint8_t *target;
    uint8_t *out;
    uint8_t *control;
    unsigned run;
    unsigned spinner;
    uint64_t n;
    Statistics stats;
    FILE *graph;
};

const char *const kSpinner[4] = {"|", "/", "-", "\\"};

void CloseRun(Encoder &e)
{
    if (e.run > 0)
        *e.control = (uint8_t)(e.run * 16 + 3);
    e.run = 0;
}

void WriteLiteral(Encoder &e, uint8_t byte)
{
    if (e.run == 7) {
        e.stats.full_runs++;
        CloseRun(e);
    }
    if (e.run == 0)
        e.control = e.out++;
    e.run++;
    *e.out++ = byte;
}

// The whole token's size, its fixed first byte included.
uint32_t TokenBytes(uint32_t encoded_length)
{
    if (encoded_length > FAR)
        return encoded_length - FAR;
    if (encoded_length > PREFIXED)
        return encoded_length - PREFIXED;
    return encoded_length;
}

// Writes the token (its fixed first byte, if any, in front) and its repeat bytes.
void WriteMatch(Encoder &e, uint32_t encoded_length, uint32_t token_bytes, uint64_t token_value, uint32_t repeat_count)
{
    CloseRun(e);
    uint32_t value_bytes = token_bytes;
    if (encoded_length > PREFIXED) {
        *e.out++ = encoded_length > FAR ? 0x93 : 0x03;
        value_bytes--;
    }
    put_unaligned_le_bytes(e.out, token_value, value_bytes);
    e.out += value_bytes;
    for (uint32_t r = 0; r < repeat_count; r++)
        *e.out++ = REPEAT_BYTE;
}

// token_bytes counts the whole token, its fixed first byte included.
void CountMatch(Statistics &s, uint32_t length, uint32_t token_bytes)
{
    if (token_bytes == 1 && length == 4)
        s.tiny_matches++;
    if (length == 16)
        s.matches16++;
    if (length == 24)
        s.matches24++;
    if (length == 48)
        s.matches48++;
    if (length > 127)
        s.long_matches++;
    if (token_bytes == 6)
        s.six_byte_tokens++;
}

// The progress line for position b; the final line (b = n) is fixed at 100%
// done and no time left, and ends in a line break instead of a return.
void PrintProgress(Encoder &e, uint64_t b, bool final)
{
    const int64_t seconds = Platform_CalendarSeconds() - time1 + 1;
    const double rate = (double)b / (double)seconds;
    const int32_t speed = rate > 9999999.0 ? 9999999 : (int32_t)rate;
    const uint64_t output = (uint64_t)(e.out - e.target);
    const double ratio = (double)b / (double)output;
    const int done = final ? 100 : (int)((double)(b + 1) * 100.0 / (double)(e.n + 1));
    // Whole seconds left at the current speed, in hours.
    const double eta = final ? 0.0 : (double)((e.n + 1 - b) / (uint64_t)(speed + 1)) / 3600.0;
    _ui64toaTAVUzerocomma((uint64_t)speed, llTOaDigits4, 10);
    printf("%s; Each rotation means 64KB are encoded; Speed: %s B/s; Done %d%%; Compression Ratio: %.2f:1; "
           "Matches(16/24/48): %s/%s/%s; 128[+] long matches: %s; ETA: %.2f hours  %s",
           kSpinner[e.spinner], llTOaDigits4 + 17, done, ratio,
           _ui64toaTAVUcomma((uint64_t)e.stats.matches16, llTOaDigits2, 10),
           _ui64toaTAVUcomma((uint64_t)e.stats.matches24, llTOaDigits, 10),
           _ui64toaTAVUcomma((uint64_t)e.stats.matches48, llTOaDigits3, 10),
           _ui64toaTAVUcomma((uint64_t)e.stats.long_matches, llTOaDigits5, 10), eta, final ? "\n" : "\r");
    fprintf(e.graph, final ? "%.2f\n" : "%.2f,", ratio);
    if (!final)
        e.spinner = (e.spinner + 1) % 4;
}

void PrintStatistics(const Statistics &s)
{
    printf("NumberOfFullLiterals (lower-the-better): %" PRId64 "\n", s.full_runs);
    printf("Vantor_HEURISTIC_APPLIED_thrice_back-to-back: %d\n", 0);
    printf("NumberOf(Tiny)Matches[Micro]Window (%d)[%dB]: %" PRId64 "\n", 4, 16, s.tiny_matches);
    printf("NumberOfMatches[Grandor]Window [128GB window]: %" PRId64 "\n", s.six_byte_tokens);
}

} // namespace

uint64_t Compress(uint8_t *target, const uint8_t *source, uint64_t, uint64_t n)
{
    Encoder e = {};
    e.target = target;
    e.out = target;
    e.n = n;
    e.graph = fopen(RATIO_GRAPH_FILE, "a");
    if (!e.graph) {
        printf("Tessivane: Can't write '%s' file.\n", RATIO_GRAPH_FILE);
        exit(13);
    }

    uint64_t i = 0;
    while (i < n) {
        uint32_t repeat_count = 0, encoded_length = 0, match_length = 0;
        uint64_t token_value = 0;
        if (i + LOOKAHEAD_TAIL < n) {
            const uint8_t *base = i < MAX_WINDOW ? source : source + (i - MAX_WINDOW);
            SearchIntoSlidingWindow(repeat_count, encoded_length, token_value, match_length, base, source + i);
        }
        uint64_t b;
        if (match_length != 0) {
            const uint32_t token_bytes = TokenBytes(encoded_length);
            CountMatch(e.stats, match_length, token_bytes);
            WriteMatch(e, encoded_length, token_bytes, token_value, repeat_count);
            b = i + match_length;
        } else {
            WriteLiteral(e, source[i]);
            b = i + 1;
        }
        if (b % PROGRESS_STEP < i % PROGRESS_STEP)
            PrintProgress(e, b, false);
        i = b;
    }
    CloseRun(e);
    PrintProgress(e, n, true);
    PrintStatistics(e.stats);
    fclose(e.graph);
    return (uint64_t)(e.out - target);
}
