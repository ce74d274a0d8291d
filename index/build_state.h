// build_state.h - the state of one index build, shared by the pass loop (builder.cpp) and the move and reports (reports.cpp).
#pragma once

#include "index_internal.h"
#include "pass_buckets.h"

enum {
    HISTOGRAM_CELLS = 705, // one cell per key length 0..704
    SLOTS_PER_LINE = 8,    // 8 slots of 8 bytes: one 64-byte line of the 64-aligned pot
};

// Everything one call of BuildIndex keeps between its passes. Counts are
// exact: the reports print them.
struct BuildState {
    Index *index;          // the index being built
    IndexScratch *scratch; // the scratch of the building thread
    FILE *console;         // the settings' console
    const uint8_t *source;
    uint64_t size;

    // The Target Buffer as the store of the temporary trees of the pass
    // under way. temp.next is the bump pointer; everything from
    // temp.high_water on reads as zero.
    TempStore temp;

    uint64_t *temp_pool;  // hash pool 15: roots of the temporary trees
    uint64_t slot_count;  // 2^HashInBITS_GLOBAL, the slots of every hash pool
    // One bit per line of hash pool 15, set when the sweep may have put a
    // root into that line. Invariant between passes: every set slot of hash
    // pool 15 lies in a marked line, and after a move or a restart no slot
    // is set and no bit is marked.
    uint64_t *dirty_lines;

    // The positions of the order under way, grouped by pass.
    PassBuckets buckets;

    uint64_t keys;   // key counter: positions hashed plus keys taken out of temporary trees; never reset
    uint64_t rooted; // slots of hash pools 0..14 that root a DEFRAGMENTED tree
    uint64_t histogram[HISTOGRAM_CELLS]; // cell L: distinct BBs of length L seen twice or more
};

// Passes per order at the current slot range of a pass.
static inline uint64_t PassCount(const Index *index)
{
    return uint64_t{1} << (index->settings->HashInBITS_GLOBAL - index->HashChunkSizeInBITS_GLOBAL);
}

// The lines that hold the slots [first_slot, end_slot) of a pass; end_slot
// is at most slot_count, so the last line is at most the pool's last one.
static inline uint64_t FirstLine(uint64_t first_slot) { return first_slot / SLOTS_PER_LINE; }
static inline uint64_t EndLine(uint64_t end_slot) { return (end_slot + SLOTS_PER_LINE - 1) / SLOTS_PER_LINE; }
// One past the last slot of a line (the pool's only line is partial below 8 slots).
static inline uint64_t LineEndSlot(const BuildState *state, uint64_t line)
{
    uint64_t end = (line + 1) * SLOTS_PER_LINE;
    return end < state->slot_count ? end : state->slot_count;
}

// Finds the first marked line in [*line, end_line), clears its mark and
// stores it in *line. False when there is none.
bool TakeDirtyLine(BuildState *state, uint64_t *line, uint64_t end_line);

// ---- reports.cpp ----
void Histogram_SetUp(uint64_t *histogram);
// Appends "name:\n" to the ratio-graph file (when the settings name one);
// TV_RATIO_GRAPH_UNWRITABLE when it cannot be opened, written or closed.
TvStatus AppendRatioGraphRecord(const CompressionSettings *settings);
// Moves the keys seen twice or more out of the temporary trees of the slots
// [first_slot, end_slot) of hash pool 15 into the DEFRAGMENTED trees of hash
// pool `order`, taking the temporary trees apart and clearing their roots
// and line marks.
TvStatus MoveRepeatedKeys(BuildState *state, int order, uint64_t first_slot, uint64_t end_slot);
void PrintClosingLines(const BuildState *state, uint32_t L);
void PrintFinalReports(const BuildState *state);
