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
// close the run. Each ratio is flushed as it is written, so that a file
// that cannot take it fails the run at that step, as one that cannot be
// opened fails it before the first.
//
// The loop never writes past the target's capacity: before each token or
// literal it checks that the bytes it is about to write fit.
#include "encoder.h"

#include "console.h"
#include "platform.h"
#include "unaligned.h"

#include <cinttypes>
#include <cstdio>

namespace {

// The match finder is asked only while LOOKAHEAD_TAIL bytes (lanes.h)
// still follow the position; the last 705 bytes are written as literals.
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
//   end:      one past the target's last byte; out <= end.
//   run:      literals in the pending run, 0 to 7.
struct Encoder {
    uint8_t *target;
    uint8_t *out;
    uint8_t *end;
    uint8_t *control;
    unsigned run;
    unsigned spinner;
    uint64_t n;
    Statistics stats;
    FILE *console;
    FILE *graph; // nullptr: no ratio trace
    int64_t time1;
};

const char *const kSpinner[4] = {"|", "/", "-", "\\"};

void CloseRun(Encoder &e)
{
    if (e.run > 0)
        *e.control = (uint8_t)(e.run * 16 + 3);
    e.run = 0;
}

// Bytes the next literal writes: its own and, when it opens a run, the control byte.
uint32_t LiteralBytes(const Encoder &e) { return e.run == 0 || e.run == 7 ? 2 : 1; }

bool Fits(const Encoder &e, uint64_t bytes) { return (uint64_t)(e.end - e.out) >= bytes; }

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
// Fails when the ratio cannot be written.
TvStatus PrintProgress(Encoder &e, uint64_t b, bool final)
{
    const int64_t seconds = Platform_CalendarSeconds() - e.time1 + 1;
    const double rate = (double)b / (double)seconds;
    const int32_t speed = rate > 9999999.0 ? 9999999 : (int32_t)rate;
    const uint64_t output = (uint64_t)(e.out - e.target);
    const double ratio = (double)b / (double)output;
    const int done = final ? 100 : (int)((double)(b + 1) * 100.0 / (double)(e.n + 1));
    // Whole seconds left at the current speed, in hours.
    const double eta = final ? 0.0 : (double)((e.n + 1 - b) / (uint64_t)(speed + 1)) / 3600.0;
    char speed_text[27], matches16[27], matches24[27], matches48[27], long_matches[27];
    _ui64toaTAVUzerocomma((uint64_t)speed, speed_text, 10);
    Console_Printf(e.console,
                   "%s; Each rotation means 64KB are encoded; Speed: %s B/s; Done %d%%; Compression Ratio: %.2f:1; "
                   "Matches(16/24/48): %s/%s/%s; 128[+] long matches: %s; ETA: %.2f hours  %s",
                   kSpinner[e.spinner], speed_text + 17, done, ratio,
                   _ui64toaTAVUcomma((uint64_t)e.stats.matches16, matches16, 10),
                   _ui64toaTAVUcomma((uint64_t)e.stats.matches24, matches24, 10),
                   _ui64toaTAVUcomma((uint64_t)e.stats.matches48, matches48, 10),
                   _ui64toaTAVUcomma((uint64_t)e.stats.long_matches, long_matches, 10), eta, final ? "\n" : "\r");
    if (!final)
        e.spinner = (e.spinner + 1) % 4;
    if (e.graph != nullptr && (fprintf(e.graph, final ? "%.2f\n" : "%.2f,", ratio) < 0 || fflush(e.graph) != 0))
        return TV_RATIO_GRAPH_UNWRITABLE;
    return TV_OK;
}

void PrintStatistics(FILE *console, const Statistics &s)
{
    Console_Printf(console, "NumberOfFullLiterals (lower-the-better): %" PRId64 "\n", s.full_runs);
    Console_Printf(console, "Vantor_HEURISTIC_APPLIED_thrice_back-to-back: %d\n", 0);
    Console_Printf(console, "NumberOf(Tiny)Matches[Micro]Window (%d)[%dB]: %" PRId64 "\n", 4, 16, s.tiny_matches);
    Console_Printf(console, "NumberOfMatches[Grandor]Window [128GB window]: %" PRId64 "\n", s.six_byte_tokens);
}

// The loop over the source once the ratio-graph file is open.
TvStatus Encode(Encoder &e, MatchFinder *finder, const CompressionSettings *settings)
{
    const uint8_t *const source = finder->GLOBAL_SourceBlock;
    const uint64_t n = e.n;
    uint64_t i = 0;
    while (i < n) {
        uint32_t repeat_count = 0, encoded_length = 0, match_length = 0;
        uint64_t token_value = 0;
        if (i + LOOKAHEAD_TAIL < n) {
            const uint8_t *base = i < MAX_WINDOW ? source : source + (i - MAX_WINDOW);
            TV_FORWARD_IF_ERROR(SearchIntoSlidingWindow(finder, repeat_count, encoded_length, token_value,
                                                        match_length, base, source + i));
        }
        uint64_t b;
        if (match_length != 0) {
            const uint32_t token_bytes = TokenBytes(encoded_length);
            if (!Fits(e, token_bytes + repeat_count))
                return TV_TARGET_TOO_SMALL;
            CountMatch(e.stats, match_length, token_bytes);
            WriteMatch(e, encoded_length, token_bytes, token_value, repeat_count);
            b = i + match_length;
        } else {
            if (!Fits(e, LiteralBytes(e)))
                return TV_TARGET_TOO_SMALL;
            WriteLiteral(e, source[i]);
            b = i + 1;
        }
        if (b % PROGRESS_STEP < i % PROGRESS_STEP) {
            TV_FORWARD_IF_ERROR(Pool_CheckPages(finder->index, finder->scratch));
            TV_FORWARD_IF_ERROR(PrintProgress(e, b, false));
            Settings_ReportProgress(settings, TV_PHASE_ENCODE, b, n);
        }
        i = b;
    }
    CloseRun(e);
    TV_FORWARD_IF_ERROR(Pool_CheckPages(finder->index, finder->scratch));
    TV_FORWARD_IF_ERROR(PrintProgress(e, n, true));
    Settings_ReportProgress(settings, TV_PHASE_ENCODE, n, n);
    PrintStatistics(e.console, e.stats);
    return TV_OK;
}

} // namespace

TvStatus Compress(MatchFinder *finder, const CompressionSettings *settings, int64_t time1, uint8_t *target,
                  uint64_t capacity, uint64_t *stream_size)
{
    *stream_size = 0;
    Encoder e = {};
    e.target = target;
    e.out = target;
    e.end = target + capacity;
    e.n = finder->GLOBAL_SourceSize;
    e.console = settings->console;
    e.time1 = time1;
    if (settings->ratio_graph_path != nullptr) {
        e.graph = fopen(settings->ratio_graph_path, "a");
        if (e.graph == nullptr)
            return TV_RATIO_GRAPH_UNWRITABLE;
    }
    TvStatus status = Encode(e, finder, settings);
    if (e.graph != nullptr && fclose(e.graph) != 0 && status == TV_OK)
        status = TV_RATIO_GRAPH_UNWRITABLE;
    if (status == TV_OK)
        *stream_size = (uint64_t)(e.out - target);
    return status;
}
