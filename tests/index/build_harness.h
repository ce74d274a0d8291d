// build_harness.h - runs whole index builds, each over a fresh index in a scratch directory, dumps the trees they built, and derives the expected console text by brute force.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "index_internal.h"

struct BuildSettings {
    int32_t bits = 8;                  // HashInBITS_GLOBAL
    int32_t pool_mb = 1;               // RAMpoolInKB_GLOBAL
    int32_t treetype = BTREES_INTERNAL; // BSTorBtree
    int32_t threads = 1;               // threads the build may use
    uint64_t scratch_size = 1 << 20;   // the Target Buffer given to BuildIndex
    // Build with the Target Buffer of the compression run, of size +
    // 335,544,832 bytes, instead (scratch_size is then ignored).
    bool through_entry_point = false;
    // Make the ratio-graph file unwritable (a directory of its name).
    bool block_ratio_graph = false;
    // Walk and dump the trees afterwards (this reads all 16 x 2^bits slots).
    bool dump = true;
};

// What the index held after a finished build.
struct BuildDump {
    std::map<std::string, uint64_t> keys[ORDER_COUNT];       // key bytes -> count field, per order index
    std::map<uint64_t, uint64_t> tree_bytes[ORDER_COUNT];    // slot -> bytes of the nodes of its tree
    std::map<uint64_t, std::string> shapes[ORDER_COUNT];     // slot -> "[k0 k1" + children + "]", from the root
    std::vector<std::string> violations;                     // broken node invariants
    uint64_t used_bytes = 0;                                 // Pool_UsedBytes()
    bool zero_beyond_pointer = false;                        // every pool byte from the pointer on reads 0
    bool temp_pool_empty = false;                            // hash pool 15 holds no root
    int32_t final_chunk = -1;                                // HashChunkSizeInBITS_GLOBAL afterwards
    bool temporary_trees_taken_apart = false;                // no node of the last pass still names a child
    bool roots_packed = false;                               // every order's roots packed in slot order, nothing beyond
};

struct BuildRun {
    TvStatus status = TV_MEMORY_DENIED; // what the build returned
    TvFailure failure{};                // the scratch's failure detail afterwards
    std::string out;                    // the build's console output
    std::string ratio_graph;            // the ratio-graph file afterwards
    std::string swap_file;              // the swap file afterwards (external trees), whatever the status
    bool dumped = false;                // the build succeeded and its trees were dumped
    bool target_zero = false;           // the Target Buffer read as zero when the build returned
    bool beyond_target_untouched = false; // the TARGET_GUARD bytes after the Target Buffer kept their pattern
    BuildDump dump;
};

// Bytes after the Target Buffer, filled with a pattern, that a build must
// not touch: more than the build clears of it at a time.
const uint64_t TARGET_GUARD = 4 << 20;

// Runs one build of source (in a buffer of exactly its size) over a fresh
// index whose files lie in a fresh directory, and frees the index again.
BuildRun RunBuild(const std::string &source, const BuildSettings &settings);

// Brute force: the BBs of length L occurring twice or more, with the count a
// temporary tree reaches for them (occurrences, at most 999,999,999).
std::map<std::string, uint64_t> RepeatedBlocks(const std::string &source, uint32_t L);
// All distinct BBs of length L.
std::map<std::string, uint64_t> DistinctBlocks(const std::string &source, uint32_t L);
// The slot of a BB with `bits` slot bits.
uint32_t SlotOf(const std::string &bb, int32_t bits);

// An order that had to start again: the pass that overflowed the Target
// Buffer and the source position whose insertion found it full.
struct AbortedPass {
    uint64_t pass;
    uint64_t position;
};

// Brute force: replays the sweeps of every order, pass by pass, counting the
// Target Buffer's allocations with a model 2-3 tree per slot (a node per new
// tree, per split and per new root), and returns the overflowing passes of
// every order for a buffer of scratch_size bytes, or nothing when even
// single-slot passes overflow.
std::optional<std::vector<std::vector<AbortedPass>>> SimulatedRestarts(const std::string &source, int32_t bits,
                                                                       uint64_t scratch_size);

// The build's whole expected standard output, with the figures that depend
// on the clock replaced as MaskClockFigures does. aborted[i] lists the
// overflowing passes of order index i in the order they happened; the tree
// shapes (and so the pool's figures) come from the child's dump.
std::string ExpectedOutput(const std::string &source, const BuildSettings &settings, const BuildDump &dump,
                           const std::vector<std::vector<AbortedPass>> &aborted);
// The same for a build without restarts.
std::string ExpectedOutput(const std::string &source, const BuildSettings &settings, const BuildDump &dump);

// Checks the speed line (and the input/output line) for consistent figures,
// SNIPS = keys / seconds and IOPS <= freads + fwrites, and replaces the
// seconds-dependent numbers by "<SNIPS>", "<S>" and "<IOPS>", and the read
// and write counts, which depend on the insertion code alone, by "<R>" and
// "<W>". The key count stays. A line that does not fit becomes "<BAD ...>".
std::string MaskClockFigures(const std::string &out);

// Text of a dozen words with long repeats copied from what came before, the
// same for the same seed: every order has repeated BBs and deep trees.
std::string RepeatingText(unsigned seed, size_t size);
// How often what occurs in text.
size_t Occurrences(const std::string &text, const std::string &what);

// A build of a table of cases: a RepeatingText source of `size` bytes
// (seeded with its size) and its tuning.
struct TextBuildCase {
    const char *what;
    size_t size;
    int32_t bits;
    int32_t pool_mb;
    int32_t treetype;
    uint64_t scratch_size;
};
std::string SourceOf(const TextBuildCase &c);
BuildSettings BuildSettingsOf(const TextBuildCase &c);
