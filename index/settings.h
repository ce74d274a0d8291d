// settings.h - the settings of one compression: tuning, the files it uses, and where its console lines and progress go.
//
// A CompressionSettings is filled in by the caller before a run begins and
// stays unchanged while the run lasts; the index and the encoder only read
// it. The defaults are those of the Tessivane program, except that nothing
// is printed unless console is set.
#pragma once

#include <cstdint>
#include <cstdio>

enum { BTREES_INTERNAL = 3, BTREES_EXTERNAL = 2 };

// The ratio-graph file and the swap file of the program, in the working directory.
#define RATIO_GRAPH_FILE "Tessivane.ratio-graph.csv"
#define SWAP_FILE "Marrowkind_64bit.swp"

// What a progress report counts: the index build, or the encoding.
enum TvPhase { TV_PHASE_BUILD = 0, TV_PHASE_ENCODE = 1 };

// The most threads a compression keeps busy: the encoder's and one per
// order of the match finder.
constexpr uint32_t COMPRESS_MAX_THREADS = 16;

struct CompressionSettings {
    // Bits of a slot number, 0..32: each of the 16 hash pools has 2^bits slots.
    int32_t HashInBITS_GLOBAL = 24;
    // Size of the B-tree pool in units of 2^20 bytes, 0..2^31 - 1.
    int32_t RAMpoolInKB_GLOBAL = 5120;
    // BTREES_INTERNAL: the DEFRAGMENTED trees live in RAM; BTREES_EXTERNAL: in
    // the swap file. Any other value stands for RAM, without the revision line.
    int32_t BSTorBtree = BTREES_INTERNAL;
    // The swap file of external trees: created (or cut) and locked by the
    // run, and left on disk when it ends.
    const char *swap_path = SWAP_FILE;
    // The file the run appends its ratio trace to; nullptr: no trace at all.
    const char *ratio_graph_path = RATIO_GRAPH_FILE;
    // The name of the input in the ratio-graph record ("name:").
    const char *input_name = "";
    // Every console line of the index and the encoder goes here; nullptr:
    // nothing is printed. Failures are never printed: they are returned.
    FILE *console = nullptr;
    // Called at the start of every pass of the build, with done = order
    // index x passes + pass and total = 15 x passes (passes of the order under
    // way), and at every 64 KiB step of the encoding and at its end, with the
    // source bytes encoded and the source size. nullptr: no reports. It must
    // be cheap: it runs on the compressing thread.
    void (*progress)(void *opaque, int phase, uint64_t done, uint64_t total) = nullptr;
    void *progress_opaque = nullptr; // handed to progress as it is
    // Threads the run may use, 1 to COMPRESS_MAX_THREADS (more counts as
    // the most, less as one): the encoder's, and workers that run the match
    // finder's order lanes ahead of it. The stream and every console line
    // are the same for every count.
    int32_t threads = 1;
};

// Console output of a run: each does nothing when console is nullptr.
void Console_Printf(FILE *console, const char *format, ...) __attribute__((format(printf, 2, 3)));
void Console_PutLine(FILE *console, const char *line); // the line and a line break, as puts writes it
void Console_Flush(FILE *console);
// Reports progress when the settings ask for it.
void Settings_ReportProgress(const CompressionSettings *settings, TvPhase phase, uint64_t done, uint64_t total);
