// options.cpp - the parser of tess's command line and its usage text.
#include "options.h"

#include <climits>
#include <cstring>

namespace {

// Fills a TessOptions from the argument vector with the help of one table. ParseCommandLine walks
// the arguments and hands those that begin with a dash to ParseLong or ParseShort, which find the
// row in kOptions and settle where its value comes from before Apply stores it. The parsers share
// the argument index through a pointer and move it on when they take the next argument as a value.
// Any status but PARSE_RUN ends the walk at once. The caller's object is written only after the
// whole line has been read and CheckAgreement has accepted it.
enum OptionId {
    OPT_COMPRESS,
    OPT_DECOMPRESS,
    OPT_TEST,
    OPT_STDOUT,
    OPT_OUTPUT,
    OPT_FORCE,
    OPT_KEEP,
    OPT_RM,
    OPT_QUIET,
    OPT_VERBOSE,
    OPT_NO_PROGRESS,
    OPT_THREADS,
    OPT_HASH_BITS,
    OPT_POOL,
    OPT_MEMORY,
    OPT_EXTERNAL_TREES,
    OPT_RATIO_GRAPH,
    OPT_PLOT,
    OPT_HELP,
    OPT_VERSION,
};

// NO_VALUE lets the next letter of a short bundle be another option, VALUE may consume the next
// argument, and OPTIONAL_VALUE makes Apply receive nullptr when a long option comes without '='.
enum ValueKind { NO_VALUE, VALUE, OPTIONAL_VALUE };

// Rows may share an id, as decompress and uncompress do, so an alias needs no case of its own in
// Apply.
struct Option {
    char short_name; // 0: long only
    // Null for an option with a short form only, so FindLong must test it before strlen.
    const char *long_name;
    ValueKind value;
    OptionId id;
};

// OPTIONAL_VALUE options take their value only after '=' (--external-trees=DIR),
// so that a following file name is never taken for it.
constexpr Option kOptions[] = {
    {'z', "compress", NO_VALUE, OPT_COMPRESS},
    {'d', "decompress", NO_VALUE, OPT_DECOMPRESS},
    {0, "uncompress", NO_VALUE, OPT_DECOMPRESS},
    {'t', "test", NO_VALUE, OPT_TEST},
    {'c', "stdout", NO_VALUE, OPT_STDOUT},
    {'o', nullptr, VALUE, OPT_OUTPUT},
    {'f', "force", NO_VALUE, OPT_FORCE},
    {'k', "keep", NO_VALUE, OPT_KEEP},
    {0, "rm", NO_VALUE, OPT_RM},
    {'q', "quiet", NO_VALUE, OPT_QUIET},
    {'v', "verbose", NO_VALUE, OPT_VERBOSE},
    {0, "no-progress", NO_VALUE, OPT_NO_PROGRESS},
    {'T', "threads", VALUE, OPT_THREADS},
    {0, "hash-bits", VALUE, OPT_HASH_BITS},
    {0, "pool", VALUE, OPT_POOL},
    {0, "memory", VALUE, OPT_MEMORY},
    {0, "external-trees", OPTIONAL_VALUE, OPT_EXTERNAL_TREES},
    {0, "ratio-graph", VALUE, OPT_RATIO_GRAPH},
    {0, "plot", VALUE, OPT_PLOT},
    {'h', "help", NO_VALUE, OPT_HELP},
    {'V', "version", NO_VALUE, OPT_VERSION},
};

// Long-only rows hold 0 here, and they cannot match by accident because ParseShort stops at the
// terminating zero and never looks it up.
const Option *FindShort(char name)
{
    for (const Option &option : kOptions)
        if (option.short_name == name)
            return &option;
    return nullptr;
}

// The lengths must agree, so abbreviations such as --thread are unknown. name need not end after
// length characters: in --threads=4 it runs on into the value, and length 7 cuts it at the '='.
const Option *FindLong(const char *name, size_t length)
{
    for (const Option &option : kOptions)
        if (option.long_name && strlen(option.long_name) == length && memcmp(option.long_name, name, length) == 0)
            return &option;
    return nullptr;
}

// A plain decimal number from min to max: digits only, no sign, no blanks.
bool ReadNumber(const char *text, int64_t min, int64_t max, int64_t *value)
{
    // Without this test an empty text would skip the loop and count as 0, which is in range for
    // --threads and --hash-bits.
    if (*text == '\0')
        return false;
    // Collected in a local so that a refused text leaves *value as it was; Apply passes fields of
    // TessOptions directly.
    int64_t n = 0;
    for (const char *p = text; *p; p++) {
        if (*p < '0' || *p > '9')
            return false;
        n = n * 10 + (*p - '0');
        // Testing after every digit keeps n at or below max before the next multiplication. The
        // largest max passed in is INT64_MAX >> 20, so n * 10 + 9 stays within int64_t however
        // long the text is; this relies on max staying below about a tenth of INT64_MAX.
        if (n > max)
            return false;
    }
    if (n < min)
        return false;
    *value = n;
    return true;
}

ParseResult UsageError(std::string message) { return {PARSE_USAGE_ERROR, std::move(message)}; }

ParseResult NumberError(const std::string &option, const char *value, int64_t min, int64_t max)
{
    return UsageError(Shown(option) + ": '" + Shown(value) + "' is not a number from " + std::to_string(min) + " to " +
                      std::to_string(max));
}

// Applies one option with its value (nullptr when it has none); name is
// the option as the user spelt it, for messages.
ParseResult Apply(const Option &option, const std::string &name, const char *value, TessOptions *o)
{
    int64_t n = 0;
    switch (option.id) {
    case OPT_COMPRESS:
        // The three mode options overwrite each other, so the last one given wins: -d -t tests.
        o->mode = TESS_COMPRESS;
        break;
    case OPT_DECOMPRESS:
        o->mode = TESS_DECOMPRESS;
        break;
    case OPT_TEST:
        o->mode = TESS_TEST;
        break;
    case OPT_STDOUT:
        o->to_stdout = true;
        break;
    case OPT_OUTPUT:
        // The parsers guarantee a value for VALUE options, so it is not null here. An empty one is
        // refused because an empty output already means the usual name.
        if (*value == '\0')
            return UsageError(name + ": the output name is empty");
        o->output = value;
        break;
    case OPT_FORCE:
        o->force = true;
        break;
    case OPT_KEEP:
        o->remove_source = false;
        break;
    case OPT_RM:
        o->remove_source = true;
        break;
    case OPT_QUIET:
        // Clamped at each step, so surplus letters are not remembered: from 1, -qqqq stops at -1
        // and a following -v gives 0.
        o->verbosity = o->verbosity > -1 ? o->verbosity - 1 : -1;
        break;
    case OPT_VERBOSE:
        o->verbosity = o->verbosity < 2 ? o->verbosity + 1 : 2;
        break;
    case OPT_NO_PROGRESS:
        o->progress = false;
        break;
    case OPT_THREADS:
        if (!ReadNumber(value, 0, INT32_MAX, &n))
            return NumberError(name, value, 0, INT32_MAX);
        o->threads = (int)n;
        break;
    case OPT_HASH_BITS:
        // ReadNumber accepts no sign, so TESS_AUTOMATIC (-1) cannot be typed for this, --pool or
        // --memory; it stays only when the option is left out.
        if (!ReadNumber(value, 0, 32, &o->hash_bits))
            return NumberError(name, value, 0, 32);
        break;
    case OPT_POOL:
        if (!ReadNumber(value, 1, INT32_MAX, &o->pool_mb))
            return NumberError(name, value, 1, INT32_MAX);
        break;
    case OPT_MEMORY:
        // The upper limit keeps the amount within int64_t once it is turned from MiB into bytes, a
        // shift by 20 bits.
        if (!ReadNumber(value, 1, INT64_MAX >> 20, &o->memory_mb))
            return NumberError(name, value, 1, INT64_MAX >> 20);
        break;
    case OPT_EXTERNAL_TREES:
        // A null value is the bare option, while an empty one comes from "--external-trees=" with
        // nothing behind it.
        if (value && *value == '\0')
            return UsageError(name + ": the directory name is empty");
        o->external_trees = true;
        // A later bare option clears the directory of an earlier one.
        o->swap_dir = value ? value : "";
        break;
    case OPT_RATIO_GRAPH:
    case OPT_PLOT:
        // An empty name would look like an option not given, since CheckAgreement tests these
        // strings with empty().
        if (*value == '\0')
            return UsageError(name + ": the file name is empty");
        (option.id == OPT_PLOT ? o->plot : o->ratio_graph) = value;
        break;
    case OPT_HELP:
        return {PARSE_HELP, ""};
    case OPT_VERSION:
        return {PARSE_VERSION, ""};
    }
    return {PARSE_RUN, ""};
}

// "--name" or "--name=value" at argv[*i]; may take argv[*i + 1] as the value.
ParseResult ParseLong(int argc, const char *const *argv, int *i, TessOptions *o)
{
    const char *text = argv[*i] + 2;
    // Only the first '=' separates, so --plot=a=b.svg has the value a=b.svg.
    const char *equals = strchr(text, '=');
    size_t length = equals ? (size_t)(equals - text) : strlen(text);
    const Option *option = FindLong(text, length);
    std::string name = "--" + Shown(std::string(text, length));
    if (!option)
        return UsageError("unknown option '" + name + "'");
    // "--plot=" yields an empty value, not a null one, and so does not take the next argument.
    const char *value = equals ? equals + 1 : nullptr;
    if (option->value == NO_VALUE && value)
        return UsageError("option '" + name + "' takes no value");
    if (option->value == VALUE && !value) {
        if (*i + 1 >= argc)
            return UsageError("option '" + name + "' needs a value");
        // The next argument is taken whatever it looks like: --threads --force tries "--force" as
        // the number. Advancing *i keeps ParseCommandLine from reading it again.
        value = argv[++*i];
    }
    return Apply(*option, name, value, o);
}

// A bundle of short options at argv[*i] ("-dcf", "-T4", "-o", "-oOUT").
ParseResult ParseShort(int argc, const char *const *argv, int *i, TessOptions *o)
{
    for (const char *p = argv[*i] + 1; *p; p++) {
        // zstd's, xz's and lz4's levels (-9, -19): tess has none to choose.
        if (*p >= '0' && *p <= '9') {
            // Takes the whole run of digits so that -19 is reported as one option, not as -1. The
            // 4 of -T4 does not get here, because -T returns with the rest of the argument as its
            // value.
            size_t digits = strspn(p, "0123456789");
            return UsageError("unknown option '-" + std::string(p, digits) +
                              "': tess has no compression levels (every setting writes the same stream)");
        }
        const Option *option = FindShort(*p);
        std::string name = "-" + Shown(std::string(1, *p));
        if (!option)
            return UsageError("unknown option '" + name + "'");
        if (option->value == NO_VALUE) {
            ParseResult result = Apply(*option, name, nullptr, o);
            // Help or version inside a bundle ends parsing there: in -hx the x is not looked at.
            if (result.status != PARSE_RUN)
                return result;
            continue;
        }
        // Whatever follows the letter is its value, even if it looks like more options: -dcoOUT
        // sets two flags and then the output OUT, while -ofc names the output "fc".
        const char *value = p + 1;
        if (*value == '\0') {
            if (*i + 1 >= argc)
                return UsageError("option '" + name + "' needs a value");
            value = argv[++*i];
        }
        return Apply(*option, name, value, o);
    }
    return {PARSE_RUN, ""};
}

// The options that only make sense together with others, or alone.
ParseResult CheckAgreement(const TessOptions &o)
{
    if (!o.output.empty() && o.to_stdout)
        return UsageError("-o and -c both name the output: give one");
    // No input at all is allowed, since standard input is then the single input.
    if (!o.output.empty() && o.inputs.size() > 1)
        return UsageError("-o names the output of a single input");
    if (o.mode == TESS_TEST && (!o.output.empty() || o.to_stdout))
        return UsageError("-t writes nothing: -o and -c do not go with it");
    if (o.mode != TESS_COMPRESS && (!o.plot.empty() || !o.ratio_graph.empty()))
        return UsageError("--plot and --ratio-graph describe a compression: they do not go with -d or -t");
    if (!o.plot.empty() && o.inputs.size() > 1)
        return UsageError("--plot draws the ratio of a single input");
    return {PARSE_RUN, ""};
}

} // namespace

// Replaces byte for byte. The cast matters where char is signed: bytes from 0x80 up would be
// negative, count as below 0x20 and turn UTF-8 names into question marks.
std::string Shown(const std::string &text)
{
    std::string shown = text;
    for (char &c : shown)
        if ((unsigned char)c < 0x20 || c == 0x7F)
            c = '?';
    return shown;
}

ParseResult ParseCommandLine(int argc, const char *const *argv, const char *threads_env, TessOptions *options)
{
    TessOptions o;
    // ReadNumber yields nothing below 0 for -T, so a negative count after the loop proves that -T
    // was absent.
    o.threads = -1; // until -T gives it, or the environment
    bool options_ended = false;
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        // A lone "-" is an input, and so is an empty argument; after "--" even names that begin
        // with a dash are.
        if (options_ended || arg[0] != '-' || arg[1] == '\0') {
            o.inputs.push_back(arg);
            continue;
        }
        if (strcmp(arg, "--") == 0) {
            options_ended = true;
            continue;
        }
        ParseResult result = arg[1] == '-' ? ParseLong(argc, argv, &i, &o) : ParseShort(argc, argv, &i, &o);
        if (result.status != PARSE_RUN)
            return result;
    }
    // The environment is a default: read only without -T, and after the
    // arguments, so that --help and --version answer whatever it holds.
    if (o.threads < 0) {
        // Stays at 1 when the variable is unset or empty.
        int64_t n = 1;
        if (threads_env && *threads_env && !ReadNumber(threads_env, 0, INT32_MAX, &n))
            return UsageError("TESSIVANE_THREADS: '" + Shown(threads_env) +
                              "' is not a number of threads (0 = one per processor)");
        o.threads = (int)n;
    }
    // Checked after the loop so that the order of the arguments does not matter: -c -o X and -o X
    // -c fail alike.
    ParseResult agreement = CheckAgreement(o);
    if (agreement.status == PARSE_RUN)
        *options = std::move(o);
    return agreement;
}

// Returns a string literal, which the caller must not free. The ranges and defaults in the text
// repeat those in Apply and ParseCommandLine and have to change with them.
const char *TessUsage()
{
    return "Usage: tess [OPTION]... [FILE]...\n"
           "Compress each FILE into FILE.Tessivane (keeping FILE), or restore it with -d.\n"
           "With no FILE, or when FILE is -, read standard input and write standard output.\n"
           "\n"
           "  -d, --decompress   restore FILE from FILE.Tessivane (also --uncompress)\n"
           "  -z, --compress     compress (the default)\n"
           "  -t, --test         check that each stream decodes; write nothing\n"
           "  -c, --stdout       write to standard output\n"
           "  -o OUT             write the output of the single FILE to OUT\n"
           "  -f, --force        overwrite outputs and pictures; write compressed data to\n"
           "                     a terminal, or read from one; follow a symbolic link\n"
           "                     given as FILE (skipped otherwise)\n"
           "  -k, --keep         keep the input files (the default)\n"
           "      --rm           remove each input once its output is verified and in place\n"
           "  -q, --quiet        no progress display; twice: no error messages either\n"
           "  -v, --verbose      print the compressor's reports and a line per file on\n"
           "                     standard error\n"
           "      --no-progress  no progress display; every message kept\n"
           "  -T, --threads=N    compress with up to N threads (16 at most), 0 = one per\n"
           "                     processor (default: TESSIVANE_THREADS, else 1)\n"
           "\n"
           "Memory (chosen from the input size and the memory available unless given):\n"
           "      --hash-bits=N  bits of each hash pool, 0..32: 128 x 2^N bytes\n"
           "      --pool=MB      the B-tree pool in MiB\n"
           "      --memory=MB    the memory the automatic choice may plan with\n"
           "      --external-trees[=DIR]\n"
           "                     keep the B-trees in a temporary swap file in DIR\n"
           "                     (default: $TMPDIR or /tmp), removed at the end\n"
           "\n"
           "      --ratio-graph=FILE.csv  append the compression-ratio trace to FILE.csv\n"
           "      --plot=FILE.svg         draw the compression ratio along the input\n"
           "                              (an existing FILE.svg only with -f)\n"
           "  -h, --help         print this help and exit\n"
           "  -V, --version      print the version and exit\n"
           "\n"
           "Exit status: 0 on success, 1 if any file failed or was skipped, 2 on a usage\n"
           "error.\n";
}
