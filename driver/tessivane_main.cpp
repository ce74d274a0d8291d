// tessivane_main.cpp - the entry point of Tessivane: start-up, run-mode choice and the tuning arguments.
#include "driver.h"

#include "platform.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

// Decodings per measurement of the benchmark before the small-output rule.
static constexpr int kBenchmarkTrials = 64;

bool IsCompressedName(const char *name)
{
    size_t length = strlen(name);
    size_t extension = sizeof COMPRESSED_EXTENSION - 1;
    return length >= extension && memcmp(name + length - extension, COMPRESSED_EXTENSION, extension) == 0;
}

// The range texts of the index's own rejection of a number that fits.
static constexpr char kHashSizeRange[] = "0..32";
static constexpr char kTreeSizeRange[] = "0..2147483647 (MB)";

// A tuning number: an optional sign and decimal digits, nothing else, of 32
// bits. Anything else ends the process, before any work, with a message
// quoting text as given and exit code 7.
static int32_t ReadTuningNumber(const char *text, const char *name, const char *range)
{
    const char *digits = text + (*text == '+' || *text == '-');
    if (*digits == '\0' || strspn(digits, "0123456789") != strlen(digits)) {
        FailWithMessage(stdout, 7, "Marrowkind: %s '%s' is not a decimal number, admitted are %s.\n", name, text,
                        range);
    }
    errno = 0;
    long long value = strtoll(text, nullptr, 10);
    if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
        FailWithMessage(stdout, 7, "Marrowkind: %s %s is out of range, admitted are %s.\n", name, text, range);
    }
    return (int32_t)value;
}

tessivane_options ProgramOptions(const char *input_name)
{
    tessivane_options options;
    tessivane_options_init(&options);
    options.report = stdout;
    options.ratio_graph_path = RATIO_GRAPH_FILE;
    options.input_name = input_name;
    options.dst_zeroed = 1;
    return options;
}

void ParseTuningArguments(int argc, char **argv, tessivane_options *options)
{
    if (argc != 6)
        return;
    options->hash_bits = ReadTuningNumber(argv[3], "hashsize", kHashSizeRange);
    switch (argv[5][0]) {
    case 'i':
    case 'I':
        options->external_trees = 0;
        break;
    case 'e':
    case 'E':
        options->external_trees = 1;
        break;
    default:
        break;
    }
    options->pool_mb = ReadTuningNumber(argv[4], "treesize", kTreeSizeRange);
    printf("This compile uses B-trees only, no memmem() invocations - it compresses worse but much faster.\n");
}

// Stands for the requests of the high and then the real-time class: the
// platform grants neither more than its high priority, so one raise serves
// both and only the high class can be read back.
static void RaisePriority(bool report)
{
    Platform_RaisePriority();
    if (report && Platform_PriorityIsHigh())
        printf("Current priority class is HIGH_PRIORITY_CLASS.\n");
}

// TESSIVANE_THREADS: unset, empty or "1" is one thread; a whole number N
// from 0 to 4294967295, written in digits alone, is up to N threads, and 0
// one per processor the process may run on. The count is capped at the
// threads a compression can keep busy. False for anything else.
bool ReadThreadCount(const char *text, uint32_t *threads)
{
    *threads = 1;
    if (text == nullptr || *text == '\0')
        return true;
    uint64_t value = 0;
    for (const char *c = text; *c; c++) {
        if (*c < '0' || *c > '9')
            return false;
        value = value * 10 + (uint64_t)(*c - '0');
        if (value > UINT32_MAX)
            return false;
    }
    *threads = tessivane_compress_thread_count(value > INT_MAX ? INT_MAX : (int)value);
    return true;
}

static DecompressionMode DecompressionModeFor(int argc)
{
    if (argc == 2)
        return DECOMPRESS_SILENT;
    return argc == 3 ? DECOMPRESS_BENCHMARK : DECOMPRESS_VERBOSE;
}

void Tessivane_Main(int argc, char **argv)
{
    // A closed standard descriptor never becomes a file the run opens; a
    // closed pipe or a file-size limit is a failed write, never a silent
    // death; a signal that ends the run takes its temporary file with it.
    Platform_OccupyClosedStandardDescriptors();
    Platform_IgnoreBrokenPipe();
    Platform_IgnoreFileSizeSignal();
    Platform_TrapTermination();
    // The thread count of a compression is settled before anything else is
    // done; decompression runs on one thread whatever the environment says.
    const bool compressing = argc >= 2 && !IsCompressedName(argv[1]);
    const char *threads_text = getenv("TESSIVANE_THREADS");
    uint32_t threads = 1;
    if (compressing && !ReadThreadCount(threads_text, &threads))
        FailWithMessage(stderr, 13,
                        "Tessivane: TESSIVANE_THREADS is '%s', not a thread count: a whole number from 0 (one thread "
                        "per processor) to 4294967295.\n",
                        threads_text);
    // The silent decompression keeps standard output free for the data.
    bool console = argc != 2;
    if (console)
        PrintBanner();
    if (argc < 2) {
        PrintUsage();
        exit(13);
    }
    RaisePriority(console);
    // A single-threaded run keeps to one processor, a threaded one to as
    // many as it has threads.
    Platform_ConfineToProcessors(threads);
    int trials = argc == 3 ? kBenchmarkTrials : 1;

    const char *input_name = argv[1];
    const bool compressed = IsCompressedName(input_name);
    FILE *messages = compressed ? DecompressionMessages(DecompressionModeFor(argc)) : stdout;
    FILE *input = fopen(input_name, "rb");
    if (!input)
        FailWithMessage(messages, 13, "Tessivane: Can't open '%s' file.\n", input_name);
    uint64_t size;
    if (!Platform_FileSize(input, &size)) {
        // A pipe has no size to measure: a decompression reads it to its
        // end and measures what it read.
        if (!compressed || errno != ESPIPE)
            FailRead(input_name);
        size = INPUT_SIZE_UNKNOWN;
    }
    if (size < MINIMUM_INPUT_SIZE)
        FailShortInput(messages);

    if (compressed)
        RunDecompression(input, input_name, size, DecompressionModeFor(argc), trials, kProgramEnvironment);
    tessivane_options options = ProgramOptions(input_name);
    options.threads = (int)threads;
    ParseTuningArguments(argc, argv, &options);
    RunCompression(input, size, argc, argv, options);
}
