// options.h - tess's command line: what one invocation is asked to do, and the parser that reads it.
//
// The parser is a pure function of the argument vector and of the value of
// TESSIVANE_THREADS: it opens nothing, prints nothing and never ends the
// process, so that the program, the tests and the fuzzer call it alike.
// Options are spelt as zstd and the GNU tools spell them: short options may
// be bundled (-dcf), a short option's value may follow it in the same
// argument or the next (-T4, -T 4), a long option's value after '=' or in
// the next argument (--threads=4, --threads 4), "--" ends the options, and
// "-" names standard input.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum TessMode { TESS_COMPRESS, TESS_DECOMPRESS, TESS_TEST };

// A setting left at AUTOMATIC is chosen for each input (see memory_plan.h).
enum : int64_t { TESS_AUTOMATIC = -1 };

struct TessOptions {
    TessMode mode = TESS_COMPRESS;
    bool to_stdout = false;          // -c: every output goes to standard output
    std::string output;              // -o: the output of the single input ("" = the usual name)
    bool force = false;              // -f: overwrite outputs; compressed data to a terminal
    bool remove_source = false;      // --rm: remove each input after its output is verified and in place
    int verbosity = 1;               // each -q takes one off, each -v adds one, within -1..2: -1 prints
                                     // nothing, 0 only errors, 1 also the progress display, 2 the reports
    bool progress = true;            // --no-progress: no progress display, whatever the verbosity
    int threads = 1;                 // -T / TESSIVANE_THREADS: 0 = one per usable processor
    int64_t hash_bits = TESS_AUTOMATIC; // --hash-bits: 0..32
    int64_t pool_mb = TESS_AUTOMATIC;   // --pool: MiB, 1..2^31-1
    int64_t memory_mb = TESS_AUTOMATIC; // --memory: what the automatic choice may plan with (MiB)
    bool external_trees = false;     // --external-trees[=DIR]
    std::string swap_dir;            // its DIR ("" = the system's temporary directory)
    std::string ratio_graph;         // --ratio-graph FILE.csv
    std::string plot;                // --plot FILE.svg
    std::vector<std::string> inputs; // the files, "-" for standard input; none = standard input
};

enum ParseStatus {
    PARSE_RUN,         // options holds the run
    PARSE_HELP,        // -h/--help: print the usage on standard output, exit 0
    PARSE_VERSION,     // -V/--version
    PARSE_USAGE_ERROR, // message says what is wrong; exit 2
};

struct ParseResult {
    ParseStatus status;
    std::string message; // for PARSE_USAGE_ERROR: one line without "tess: " or a newline
};

// Reads argv[1..argc-1]. threads_env is the value of TESSIVANE_THREADS, or
// nullptr when it is unset; it is read only when no -T gives the count, and
// only for a run (-h and -V answer whatever it holds). On PARSE_RUN every value in
// options is within its range and the options agree with each other (for
// example -o with one input at most).
ParseResult ParseCommandLine(int argc, const char *const *argv, const char *threads_env, TessOptions *options);

// An argument or a file name as a message or the progress line shows it:
// control characters (a line feed that would forge a second message, a
// carriage return, terminal escapes) shown as '?'.
std::string Shown(const std::string &text);

// The usage text -h prints.
const char *TessUsage();
