// driver.h - the runs of Tessivane: command line, compression, decompression and benchmark.
#pragma once

#include <cstdint>
#include <cstdio>

// The whole program; never returns.
[[noreturn]] void Tessivane_Main(int argc, char **argv);

// Compression of an open input of the given size into argv[2]; never returns.
[[noreturn]] void RunCompression(FILE *input, uint64_t size, int argc, char **argv);

// ---- Command line ----
// The extension that marks a compressed stream, compared case-sensitively
// against the last characters of the whole input name.
#define COMPRESSED_EXTENSION ".Tessivane"
bool IsCompressedName(const char *name);
// With exactly six arguments (five after the program name) sets the hash
// size, the tree pool and the tree type from argv[3..5] and prints the
// B-trees-only line; with any other count changes and prints nothing.
void ParseTuningArguments(int argc, char **argv);

// ---- Console texts ----
enum {
    TITLE_PICTURE_LINES = 32,
    TITLE_PICTURE_WIDTH = 161,
    SECOND_PICTURE_LINES = 98,
    SECOND_PICTURE_WIDTH = 162,
};
extern const char *const TitlePicture[TITLE_PICTURE_LINES];
extern const char *const SecondPicture[SECOND_PICTURE_LINES];
// The title picture and the lines about the program (every mode but the silent one).
void PrintBanner();
// An empty line, the second picture, an empty line and the syntax and notes.
void PrintUsage();

// ---- Decompression runs ----
enum DecompressionMode { DECOMPRESS_SILENT, DECOMPRESS_BENCHMARK, DECOMPRESS_VERBOSE };
// Reads the open input (size >= 4 bytes, named input_name in messages),
// decodes it and writes the result to standard output, or times its
// decodings (benchmark, trials per measurement); never returns.
[[noreturn]] void RunDecompression(FILE *input, const char *input_name, uint64_t size, DecompressionMode mode,
                                   int trials);

// What the benchmark runs on: a wrapping millisecond tick, a wait until
// milliseconds() - start >= ms, and the decoder. The program uses the
// monotonic platform clock and Decompress; tests substitute fakes.
struct BenchmarkEnvironment {
    int32_t (*milliseconds)();
    void (*sleep_until)(int32_t start, int32_t ms);
    uint64_t (*decompress)(uint8_t *target, uint64_t capacity, const uint8_t *source, uint64_t size);
};
// The timed part of the benchmark, from "Warming up ..." to the peak line:
// a warm-up of 4 x trials decodings, then 128 measurements of trials
// decodings each (8192 when the output is below 1 MiB), with an idle of 17
// seconds after every 16th. Returns the result of the last decoding: the
// decoded size, or the error value of the first decoding that failed (the
// benchmark stops there).
uint64_t RunBenchmark(const uint8_t *source, uint64_t size, uint8_t *target, uint64_t capacity, int trials,
                      const BenchmarkEnvironment &env);

// Size of the next write to standard output when written of n bytes are out:
// everything at once up to 3,984,588,800 bytes, else 1,048,576-byte pieces
// and a last one of the rest (1 to 1,048,576 bytes).
uint64_t StdoutWriteSize(uint64_t written, uint64_t n);
