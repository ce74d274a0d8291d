// decompress_run.cpp - the decompression runs of Tessivane: silent, verbose and the benchmark.
//
// A compressed file has no header, so the decoded size is known only after
// decoding: every run decodes into one target big enough for the largest
// output the format can need, and only then writes it out. The target is
// address space reserved up to the format's window, of which only the
// pages the output touches take memory, backed by huge pages where the
// system allows them, so that the faults of a large output cost little.
// Where the system grants less address space, the target is the largest
// reservation it grants, and a stream that outgrows it is rejected with a
// message that says how large it was. A run that decodes once reads a
// regular file straight from the page cache through a mapping of it (a file
// cut short under the mapping is a failed read, never a crash); the
// benchmark and a device read it into a buffer, and a pipe, which has no
// size until it ends, into a block that grows. The decoder checks the stream, so a malformed or oversized one
// is rejected with a message on standard error before any decoded byte is
// written. Every write to standard output is checked: a run that loses
// data never ends with code 0.
#include "driver.h"

#include "console.h"
#include "platform.h"

#include <cinttypes>
#include <cstdlib>

// The most decoded data one run is built to hold: the format's window.
static constexpr uint64_t kFormatWindow = 1099511627775ull;
// The least a run accepts as its target: the 5 GiB and the margin of 512
// bytes that the console lines announce ("Allocating Target-Buffer 5,120
// MB"); a system that grants less gets the allocation failure.
static constexpr uint64_t kAnnouncedTarget = 5368709120ull;
static constexpr uint64_t kBufferMargin = 512;
static constexpr uint64_t kMiB = 1048576;

// The benchmark: 128 measurements in 8 groups of 16, each group followed
// by an idle that lets the processor cool down before the next.
static constexpr int kMeasurements = 128;
static constexpr int kMeasurementsPerGroup = 16;
static constexpr int32_t kIdleMilliseconds = 17000;
static constexpr int kWarmUpFactor = 4;
static constexpr int kSmallOutputTrials = 8192;

// ---------------------------------------------------------------- failures

FILE *DecompressionMessages(DecompressionMode mode)
{
    return mode == DECOMPRESS_BENCHMARK ? stdout : stderr;
}

[[noreturn]] static void FailAllocation(DecompressionMode mode, uint64_t mebibytes)
{
    FailWithMessage(DecompressionMessages(mode), 13, "Tessivane: Needed memory (%" PRIu64 "MB) allocation denied!\n",
                    mebibytes);
}

// A stream whose output outgrows the target: it says how much the target
// held, and why not more.
[[noreturn]] static void FailOutputTooLarge(const char *input_name, uint64_t capacity)
{
    const char *held = _ui64toaTAVUcomma(capacity, llTOaDigits2, 10);
    if (capacity >= kFormatWindow)
        FailWithMessage(stderr, 13, "Tessivane: '%s' decodes to more than %s bytes, the most one decompression holds.\n",
                        input_name, held);
    FailWithMessage(stderr, 13,
                    "Tessivane: '%s' decodes to more than %s bytes, all the address space this system granted (of "
                    "%s bytes asked for).\n",
                    input_name, held, _ui64toaTAVUcomma(kFormatWindow, llTOaDigits3, 10));
}

[[noreturn]] static void FailStream(const char *input_name, size_t result)
{
    FailWithMessage(stderr, 13, "Tessivane: '%s' is not a valid compressed stream: %s.\n", input_name,
                    tessivane_error_text(result));
}

// ---------------------------------------------------------------- console lines

static void PrintSize(const char *format, uint64_t value)
{
    printf(format, _ui64toaTAVUcomma(value, llTOaDigits2, 10));
}

static void PrintChecksums(const uint8_t *source, uint64_t size, const uint8_t *target, uint64_t decoded)
{
    PrintChecksum("Source", source, size);
    PrintChecksum("Target", target, decoded);
}

// ---------------------------------------------------------------- benchmark

// MiB/s of trials decodings of decoded_size bytes each between two ticks.
static uint64_t BenchmarkSpeed(uint64_t decoded_size, int32_t clocks1, int32_t clocks2, int trials)
{
    // The tick wraps; the difference of two readings is taken modulo 2^32.
    int32_t ticks = (int32_t)((uint32_t)clocks2 - (uint32_t)clocks1);
    // One tick more, so that a measurement shorter than a tick counts as one.
    double per_second = (double)decoded_size * 1000.0 / ((double)ticks + 1.0);
    return ((uint64_t)per_second * (uint64_t)trials) >> 20;
}

// Decodes count >= 1 times; the result of the last call, or of the first that failed.
static size_t DecodeRepeatedly(const DecompressionEnvironment &env, const uint8_t *source, uint64_t size,
                                 uint8_t *target, uint64_t capacity, int count)
{
    size_t result = 0;
    for (int i = 0; i < count; i++) {
        result = env.decompress(target, capacity, source, size);
        if (tessivane_is_error(result))
            break;
    }
    return result;
}

// Returns at the first tick after the current one, so that a measurement
// starts on a tick edge and its first tick counts whole.
static int32_t WaitForTickEdge(const DecompressionEnvironment &env)
{
    int32_t start = env.milliseconds();
    while (env.milliseconds() == start) {
    }
    return env.milliseconds();
}

static void IdleToCoolDown(const DecompressionEnvironment &env)
{
    printf("Enforcing 17 seconds idling to avoid throttling ...\n");
    fflush(stdout);
    int32_t start = env.milliseconds();
    env.sleep_until(start, kIdleMilliseconds);
}

size_t RunBenchmark(const uint8_t *source, uint64_t size, uint8_t *target, uint64_t capacity, int trials,
                    const DecompressionEnvironment &env)
{
    printf("Warming up ...\n");
    fflush(stdout);
    size_t decoded = DecodeRepeatedly(env, source, size, target, capacity, kWarmUpFactor * trials);
    if (tessivane_is_error(decoded))
        return decoded;
    printf("RAM-to-RAM performance:\n");
    // A small output decodes in about a tick; more decodings per measurement
    // keep the tick's granularity out of the figure.
    if (decoded < kMiB) {
        trials = kSmallOutputTrials;
        printf("The file is smaller than 1MB, increasing trials to %d.\n", trials);
    }

    uint64_t peak = 0;
    for (int j = 1; j <= kMeasurements; j++) {
        int32_t clocks1 = WaitForTickEdge(env);
        decoded = DecodeRepeatedly(env, source, size, target, capacity, trials);
        int32_t clocks2 = env.milliseconds();
        if (tessivane_is_error(decoded))
            return decoded;
        uint64_t speed = BenchmarkSpeed(decoded, clocks1, clocks2, trials);
        if (j % kMeasurementsPerGroup != 0) {
            printf("%" PRIu64 " MB/s; ", speed);
        } else {
            printf("%" PRIu64 " MB/s\n", speed);
            IdleToCoolDown(env);
        }
        if (speed > peak)
            peak = speed;
    }
    printf("RAM-to-RAM (peak) performance: %" PRIu64 " MB/s.\n", peak);
    return decoded;
}

// ---------------------------------------------------------------- the source

// The compressed stream in memory. A run that decodes once reads a regular
// file where it lies, through a mapping of its pages in the page cache: no
// copy, and no new pages to clear. The benchmark, which decodes it many
// times from one buffer of huge pages, and a device read it into a buffer
// of their own, with the zero byte behind the stream; a pipe, which has no
// size until it ends, is read into a block that grows.
struct Source {
    enum Kind { MAPPED, RESERVED, GROWN } kind;
    uint8_t *bytes;
    uint64_t size;
    uint64_t reserved; // RESERVED: the buffer's size
    FILE *file;        // MAPPED: open until the run has checked the file is still whole
};

// Only a regular file is mapped: its size tells after decoding whether it
// was cut short meanwhile.
static bool MapSource(const DecompressionEnvironment &env, FILE *input, uint64_t size, Source *source)
{
    uint64_t length;
    if (!Platform_RegularFileSize(Platform_DescriptorOf(input), &length))
        return false;
    uint8_t *mapped = env.map_for_reading(Platform_DescriptorOf(input), size);
    if (!mapped)
        return false;
    *source = {Source::MAPPED, mapped, size, 0, input};
    return true;
}

static bool ReserveSource(uint64_t size, Source *source)
{
    uint64_t reserved;
    uint8_t *buffer = Platform_ReserveLarge(size + kBufferMargin, size + kBufferMargin, &reserved);
    if (!buffer)
        return false;
    // The byte behind the stream ends its last token for a decoder that
    // looks one byte ahead for a repeat.
    buffer[size] = 0;
    *source = {Source::RESERVED, buffer, size, reserved, nullptr};
    return true;
}

static bool ReadSourceToEnd(FILE *input, Source *source)
{
    uint8_t *block;
    uint64_t size;
    if (!Platform_ReadToEnd(Platform_DescriptorOf(input), &block, &size))
        return false;
    fclose(input);
    *source = {Source::GROWN, block, size, 0, nullptr};
    return true;
}

// A mapped input that was cut short while it was read: what lay beyond its
// new end read as zeros (the rest of its last page, and the pages it lost),
// so what came of it is not the file's. A file cut short and grown again
// has lost the pages in between.
static void FailIfSourceLost(const Source &source, const char *input_name)
{
    if (source.kind != Source::MAPPED)
        return;
    uint64_t length, offset, bytes;
    if (!Platform_RegularFileSize(Platform_DescriptorOf(source.file), &length) || length < source.size ||
        Platform_MappingLostPage(source.bytes, &offset, &bytes))
        FailRead(input_name);
}

static void ReleaseSource(const Source &source)
{
    switch (source.kind) {
    case Source::MAPPED:
        Platform_Unmap(source.bytes, source.size);
        fclose(source.file);
        break;
    case Source::RESERVED:
        Platform_ReleaseLarge(source.bytes, source.reserved);
        break;
    case Source::GROWN:
        free(source.bytes);
        break;
    }
}

// ---------------------------------------------------------------- the run

const DecompressionEnvironment kProgramEnvironment = {Platform_Milliseconds, Platform_SleepUntil,
                                                      tessivane_decompress, Platform_MapForReading};

void RunDecompression(FILE *input, const char *input_name, uint64_t size, DecompressionMode mode, int trials,
                      const DecompressionEnvironment &env)
{
    bool console = mode != DECOMPRESS_SILENT;

    Source source;
    const bool piped = size == INPUT_SIZE_UNKNOWN;
    if (piped) {
        if (!ReadSourceToEnd(input, &source))
            FailRead(input_name);
        size = source.size;
        if (size < MINIMUM_INPUT_SIZE)
            FailShortInput(DecompressionMessages(mode));
    }
    uint64_t source_mebibytes = (size + kBufferMargin) / kMiB;
    if (console)
        PrintSize("Allocating Source-Buffer %s MB ... \n", source_mebibytes);
    const bool mapped = !piped && mode != DECOMPRESS_BENCHMARK && MapSource(env, input, size, &source);
    if (!piped && !mapped && !ReserveSource(size, &source))
        FailAllocation(mode, source_mebibytes);

    if (console)
        PrintSize("Allocating Target-Buffer %s MB ... \n", kAnnouncedTarget / kMiB);
    uint64_t target_reserved;
    uint8_t *target = Platform_ReserveLarge(kFormatWindow, kAnnouncedTarget + kBufferMargin, &target_reserved);
    if (!target) {
        ReleaseSource(source);
        FailAllocation(mode, kAnnouncedTarget / kMiB);
    }
    const uint64_t capacity = target_reserved < kFormatWindow ? target_reserved : kFormatWindow;

    if (source.kind == Source::RESERVED) {
        if (!Platform_ReadExact(input, source.bytes, size))
            FailRead(input_name);
        fclose(input);
    }
    if (console)
        PrintSize("Decompressing %s bytes (being the compressed stream) ...\n", size);

    size_t decoded;
    if (mode == DECOMPRESS_BENCHMARK)
        decoded = RunBenchmark(source.bytes, size, target, capacity, trials, env);
    else
        decoded = env.decompress(target, capacity, source.bytes, size);
    FailIfSourceLost(source, input_name);
    if (tessivane_get_error_code(decoded) == TESSIVANE_ERROR_DST_TOO_SMALL)
        FailOutputTooLarge(input_name, capacity);
    if (tessivane_is_error(decoded))
        FailStream(input_name, decoded);
    if (console) {
        PrintChecksums(source.bytes, size, target, decoded);
        FailIfSourceLost(source, input_name);
    }
    // The console lines go out before the data; binary mode is the only mode
    // on this platform. The benchmark writes nothing but its report.
    const bool flushed = fflush(stdout) == 0 && !ferror(stdout);
    if (mode == DECOMPRESS_BENCHMARK) {
        if (!flushed)
            FailStandardOutput("benchmark's report");
    } else if (!flushed || !WriteInPieces(1, target, decoded, STDOUT_SINGLE_WRITE_LIMIT) || fclose(stdout) != 0) {
        FailStandardOutput("decompressed data");
    }
    Platform_ReleaseLarge(target, target_reserved);
    ReleaseSource(source);
    exit(0);
}
