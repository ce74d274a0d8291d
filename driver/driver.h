// driver.h - the runs of Tessivane: command line, compression, decompression and benchmark.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "tessivane.h"

// The file every compression of the program appends its ratio trace to, in
// the working directory.
#define RATIO_GRAPH_FILE "Tessivane.ratio-graph.csv"

// The whole program; never returns.
[[noreturn]] void Tessivane_Main(int argc, char **argv);

// Compression of an open input of the given size into argv[2] with the
// given options (through the library); never returns.
[[noreturn]] void RunCompression(FILE *input, uint64_t size, int argc, char **argv,
                                 const tessivane_options &options);

// ---- Failures of a compression ----
// The message of a failure the library reported (without its line break)
// and the exit code, from the one table of them; the message takes its
// figures from the options and, for the swap file's input and output, from
// the failure.
std::string FailureText(const tessivane_failure &failure, const tessivane_options &options);
int FailureExitCode(const tessivane_failure &failure);
// Prints the message on standard output (or on standard error when standard
// output cannot take it) and ends the process with its code.
[[noreturn]] void FailCompression(const tessivane_failure &failure, const tessivane_options &options);

// ---- Shared by the runs ----
// "<which>-file-Hash(FNV1A_VorlaineTRIAD) = 0xhhhh,hhhh" for length bytes at data.
void PrintChecksum(const char *which, const uint8_t *data, uint64_t length);
// Prints one failure message to messages (after what standard output holds
// so far). A message for standard output that it cannot take goes to
// standard error instead, so that it is never lost.
void PrintFailure(FILE *messages, const char *format, ...) __attribute__((format(printf, 2, 3)));
// The same, then exits with code.
[[noreturn]] void FailWithMessage(FILE *messages, int code, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// An input that could not be measured or read whole: a message naming it on
// standard error, exit code 13.
[[noreturn]] void FailRead(const char *input_name);
// Standard output could not take what: a message on standard error, exit code 13.
[[noreturn]] void FailStandardOutput(const char *what);
// The smallest input: the shortest building block of the index is 4 bytes.
enum : uint64_t { MINIMUM_INPUT_SIZE = 4 };
// An input shorter than MINIMUM_INPUT_SIZE: the building-blocks message on
// messages, exit code 15.
[[noreturn]] void FailShortInput(FILE *messages);
// Size of the next write when written of n bytes are out: everything at once
// up to single_write_limit bytes, else 1,048,576-byte pieces and a last one
// of the rest (1 to 1,048,576 bytes).
uint64_t NextWriteSize(uint64_t written, uint64_t n, uint64_t single_write_limit);
// Writes the n bytes to fd in those pieces, each continued until it is out.
bool WriteInPieces(int fd, const uint8_t *data, uint64_t n, uint64_t single_write_limit);

// ---- Command line ----
// The extension that marks a compressed stream, compared case-sensitively
// against the last characters of the whole input name.
#define COMPRESSED_EXTENSION ".Tessivane"
bool IsCompressedName(const char *name);
// The thread count of a compression from the value of TESSIVANE_THREADS
// (nullptr: unset); false when the text is no valid count.
bool ReadThreadCount(const char *text, uint32_t *threads);
// The options of the program's compression before the tuning arguments:
// the library's defaults, the report on standard output, the ratio trace
// appended to RATIO_GRAPH_FILE under the input's name as given, and a
// Target Buffer that comes zero-filled.
tessivane_options ProgramOptions(const char *input_name);
// With exactly six arguments (five after the program name) sets the hash
// size, the tree pool and the tree type of the options from argv[3..5]
// and prints the B-trees-only line; with any other count changes and prints
// nothing. A hash size or tree pool that is not a plain decimal number (an
// optional sign, then digits), or one beyond 32 bits, ends the process with
// a message quoting it and exit code 7; the index judges the range of the rest.
void ParseTuningArguments(int argc, char **argv, tessivane_options *options);

// ---- Console texts ----
enum {
    TITLE_PICTURE_LINES = 32,  // of 161 characters
    SECOND_PICTURE_LINES = 98, // of 162 characters
};
extern const char *const TitlePicture[TITLE_PICTURE_LINES];
extern const char *const SecondPicture[SECOND_PICTURE_LINES];
// The title picture and the lines about the program (every mode but the silent one).
void PrintBanner();
// An empty line, the second picture, an empty line and the syntax and notes.
void PrintUsage();

// ---- Decompression runs ----
enum DecompressionMode { DECOMPRESS_SILENT, DECOMPRESS_BENCHMARK, DECOMPRESS_VERBOSE };
// Where the failure messages of a decompression run go, from the opening of
// the input on: standard error when standard output carries decoded data
// (silent and verbose), so that no message lands in the data; standard
// output in the benchmark, among its console lines.
FILE *DecompressionMessages(DecompressionMode mode);
// What a decompression run runs on: a wrapping millisecond tick, a wait
// until milliseconds() - start >= ms (both for the benchmark), the decoder,
// and the mapping of an input file for reading (nullptr where it cannot be
// mapped, and the file is read instead). The program uses
// kProgramEnvironment: the monotonic platform clock, tessivane_decompress
// and Platform_MapForReading; tests substitute fakes.
struct DecompressionEnvironment {
    int32_t (*milliseconds)();
    void (*sleep_until)(int32_t start, int32_t ms);
    size_t (*decompress)(void *dst, size_t dst_capacity, const void *src, size_t src_size);
    uint8_t *(*map_for_reading)(int fd, uint64_t length);
};
extern const DecompressionEnvironment kProgramEnvironment;
// The size of an input that cannot be measured (a pipe).
enum : uint64_t { INPUT_SIZE_UNKNOWN = UINT64_MAX };
// Reads the open input (size >= 4 bytes, or INPUT_SIZE_UNKNOWN: then it is
// read to its end first, and one shorter than 4 bytes fails as in
// Tessivane_Main), named input_name in messages, decodes it and writes the
// result to standard output, or times its decodings (benchmark, trials per
// measurement); never returns. A regular file is read through a mapping of
// it where the run decodes once; a file cut short meanwhile is a failed
// read, whatever was decoded.
[[noreturn]] void RunDecompression(FILE *input, const char *input_name, uint64_t size, DecompressionMode mode,
                                   int trials, const DecompressionEnvironment &env);
// The timed part of the benchmark, from "Warming up ..." to the peak line:
// a warm-up of 4 x trials decodings, then 128 measurements of trials
// decodings each (8192 when the output is below 1 MiB), with an idle of 17
// seconds after every 16th. Returns the result of the last decoding: the
// decoded size, or the error value (tessivane_is_error) of the first
// decoding that failed (the benchmark stops there).
size_t RunBenchmark(const uint8_t *source, uint64_t size, uint8_t *target, uint64_t capacity, int trials,
                    const DecompressionEnvironment &env);

// Decoded data goes to standard output with one write up to 3,984,588,800
// bytes (3,800 MiB), in 1,048,576-byte pieces beyond.
enum : uint64_t { STDOUT_SINGLE_WRITE_LIMIT = 3984588800ull };
