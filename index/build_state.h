// build_state.h - the state of one index build, shared by the pass loop (builder.cpp) and the move and reports (reports.cpp).
#pragma once

#include "index_internal.h"
#include "pass_buckets.h"
#include "slot_order.h"

enum {
    HISTOGRAM_CELLS = 705, // one cell per key length 0..704
    SLOTS_PER_LINE = 8,    // 8 slots of 8 bytes: one 64-byte line of the 64-aligned pot
};

struct BuildThreads;
struct WorkerTeam;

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

    // The positions of the order under way, grouped by pass; or, for the
    // passes the building thread sweeps alone, sorted by small slot ranges.
    PassBuckets buckets;
    SlotOrder slot_order;

    // The threads that sweep and move the passes with this one; nullptr
    // when it builds alone.
    BuildThreads *threads;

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

// Hands each marked line in [first_line, end_line) to line(l), in rising
// order, finding them a 64-bit word of the bitmap at a time; with
// take_lines a word's marks in the range are cleared when it is reached.
// Stops at the first failure line(l) returns, and returns it.
template <bool take_lines, typename Line>
TvStatus ForEachDirtyLine(BuildState *state, uint64_t first_line, uint64_t end_line, Line line)
{
    uint64_t *const dirty = state->dirty_lines;
    for (uint64_t word = first_line / 64; word * 64 < end_line; word++) {
        uint64_t lines = dirty[word];
        if (word == first_line / 64)
            lines &= ~uint64_t{0} << (first_line % 64);
        if (end_line - word * 64 < 64)
            lines &= (uint64_t{1} << (end_line - word * 64)) - 1;
        if (take_lines)
            dirty[word] &= ~lines;
        for (; lines != 0; lines &= lines - 1)
            TV_FORWARD_IF_ERROR(line(word * 64 + (uint64_t)__builtin_ctzll(lines)));
    }
    return TV_OK;
}

// ---- reports.cpp ----
void Histogram_SetUp(uint64_t *histogram);
// Appends "name:\n" to the ratio-graph file (when the settings name one);
// TV_RATIO_GRAPH_UNWRITABLE when it cannot be opened, written or closed.
TvStatus AppendRatioGraphRecord(const CompressionSettings *settings);
// Moves the keys seen twice or more out of the temporary trees of the slots
// [first_slot, end_slot) of hash pool 15 into the DEFRAGMENTED trees of the
// same slots of `order`, taking the temporary trees apart and clearing their
// roots and line marks; the roots of the DEFRAGMENTED trees go to sink, in
// ascending slot order.
// What a move counts: keys taken out of temporary trees, keys seen twice or
// more (each moved into a DEFRAGMENTED tree), slots that began to root one.
struct MoveTally {
    uint64_t keys, repeated, rooted;
};
// The walks and insertions use scratch, and their counts go to tally; threads
// may move disjoint slot ranges at once, each range a whole number of
// 64-bit words of the dirty-line bitmap (multiples of 512 slots).
TvStatus MoveRepeatedKeys(BuildState *state, IndexScratch *scratch, MoveTally *tally, int order, uint64_t first_slot,
                          uint64_t end_slot, RootSink *sink);
// A repeated key of a move, listed before the move: the slot of its tree
// and its record in the temporary tree.
struct ListedKey {
    uint64_t slot;
    const uint8_t *record;
};
// The keys one thread listed, in an array that keeps them as it grows.
struct KeyList {
    ListedKey *keys;
    uint64_t count, capacity;
};
// Lists the repeated keys of the slots [first_slot, end_slot), appending
// them to list in the sequence in which MoveRepeatedKeys would insert them,
// and finds the bytes of the nodes that their insertions take from the
// pool, with nothing of the pass changed: each tree's keys go into a copy
// of its DEFRAGMENTED tree in trees (a one-thread store), emptied after
// each. *keys counts the keys met, repeated or not. *bytes is UINT64_MAX
// when a copy does not fit in trees; TV_MEMORY_DENIED when the list cannot
// grow.
TvStatus ListMove(BuildState *state, IndexScratch *scratch, TempStore *trees, KeyList *list, int order,
                  uint64_t first_slot, uint64_t end_slot, uint64_t *bytes, uint64_t *keys);
// The move of the `count` keys listed for the slots [first_slot, end_slot),
// each into the DEFRAGMENTED tree of its slot, rooted into sink; then the
// roots and line marks of those slots' temporary trees are cleared, their
// nodes left as they are. The tally counts the repeated keys and the slots
// rooted; the keys met are the listing's.
TvStatus MoveListedKeys(BuildState *state, IndexScratch *scratch, MoveTally *tally, int order, const ListedKey *keys,
                        uint64_t count, uint64_t first_slot, uint64_t end_slot, RootSink *sink);
void PrintClosingLines(const BuildState *state, uint32_t L);
void PrintFinalReports(const BuildState *state);

// ---- builder.cpp: the sweep and the move of a pass ----
// Inserts the positions of entries range of the buckets whose slot n has
// n >> shift == part into the temporary trees, with scratch and temp. With
// taken (a thread's store, which counts its nodes), notes in taken[k] the
// nodes that the insertion of entry k took, for the entries inserted.
// *stop is UINT64_MAX, or the position whose insertion found temp full (the
// trees are then in no useful state).
TvStatus SweepRange(BuildState *state, IndexScratch *scratch, TempStore *temp, uint32_t L, int shift, uint64_t part,
                    PassRange range, uint8_t *taken, uint64_t *stop);
// Inserts the entries [begin, end) of a slot order (count entries of
// (slot << 32) | position) into the temporary trees, with scratch and temp;
// *stop is the entry whose insertion found the store full, or end. With
// taken, notes in taken[k] the nodes that the insertion of entry k took.
TvStatus SweepEntries(BuildState *state, IndexScratch *scratch, TempStore *temp, const uint64_t *entries,
                      uint64_t count, uint32_t L, uint64_t begin, uint64_t end, uint8_t *taken, uint64_t *stop);
// SweepEntries over a bucket of 2^b aligned slots (mask = 2^b - 1), except
// for the slots sighted only once in it: each gets no tree and is counted
// as the node and the key its tree would have been (*singles: how many).
// taken[k] notes the nodes that the insertion of entry k took (1 for a slot
// sighted once) for every entry before *stop (*singles means nothing when
// *stop < end). seen holds 2^b bytes, all zero, and is left so.
TvStatus SweepEntriesSkippingSingles(BuildState *state, IndexScratch *scratch, TempStore *temp,
                                     const uint64_t *entries, uint64_t count, uint32_t L, uint64_t begin, uint64_t end,
                                     uint8_t *seen, uint32_t mask, uint8_t *taken, uint64_t *stop, uint64_t *singles);
// The sweep of pass `pass` by the building thread alone: its own positions,
// in ascending order. *fitted turns false when the Target Buffer filled up.
// Either way the key counter grows by what a sweep over every position
// counts: all of them, or up to and including the position whose insertion
// found the buffer full.
TvStatus SweepPass(BuildState *state, uint32_t L, uint64_t pass, bool *fitted);
// The move of the slots [first_slot, end_slot) by the building thread, counted into the state.
TvStatus MovePass(BuildState *state, int order, uint64_t first_slot, uint64_t end_slot);
void AddMoveTally(BuildState *state, uint32_t L, MoveTally tally);
// Clears the roots that an aborted pass may have left in hash pool 15 in the slots [first_slot, end_slot).
void ClearTemporaryRoots(BuildState *state, uint64_t first_slot, uint64_t end_slot);

// ---- build_threads.cpp: passes swept and moved by several threads ----
// A team of up to `threads` threads (the building thread included) with a
// scratch each; TV_MEMORY_DENIED when their memory is refused.
TvStatus BuildThreads_Create(BuildState *state, uint32_t threads, BuildThreads **created);
void BuildThreads_Free(BuildThreads *threads);
uint32_t BuildThreads_Size(const BuildThreads *threads);
// The team that sorts the positions by pass; nullptr without threads.
WorkerTeam *BuildThreads_Team(const BuildThreads *threads);
// Into how many parts (a power of two: 2^result) a pass of 2^chunk slots is
// cut; 0: the pass is swept and moved by the building thread alone (no
// threads, or too few slots for parts of 512 slots at least).
int BuildThreads_PartBits(const BuildThreads *threads, int chunk);
// Every thread gives up its chunk of the pool, so that whatever the order
// allocates from here on lies beyond Index::pool_chunk_next.
void BuildThreads_StartOrder(BuildThreads *threads);
// Pass `pass` of `order`, cut into 2^parts slot ranges (the buckets are
// sorted by them, and are so again afterwards): swept and moved by the threads, with the lines, counts
// and trees of the building thread alone. *fitted false: the Target Buffer
// filled up; the key counter then holds the partial sweep, and the trees of
// the pass are cleared as after SweepPass.
TvStatus BuildThreads_Pass(BuildState *state, int order, uint64_t pass, int parts, bool *fitted);
// Whether the threads can sweep and move the order of key length L whole
// (BuildThreads_SweepOrder), its positions sorted into buckets of ranges of
// 2^part_shift slots: internal trees, ranges sorted into small slot
// ranges, a bucket for each range, and room for the order's ranges.
bool BuildThreads_SweepsWhole(const BuildState *state, uint32_t L, int part_shift);
// Every range of the order swept and at once moved, as if the order were
// one pass that fits; *tallies then holds what was counted before each
// range and after the last (TellPasses), and *failed the first range after
// whose move the pool is full (the number of ranges: none). The histogram
// and the rooted count hold the moves' figures and the pool's pointer
// their bytes; the key counter is left to the telling. *swept false: a
// store or the pool's room ran out, a sweep failed, or a range alone
// overflows the Target Buffer; the order is then as it was when it began.
TvStatus BuildThreads_SweepOrder(BuildState *state, int order, int part_shift, bool *swept,
                                 const BucketTally **tallies, uint64_t *failed);
// The position at which the full sweep of the pass of the ranges
// [first_range, end_range) of an order swept whole stops, from the notes.
TvStatus BuildThreads_FindStop(BuildThreads *threads, uint64_t first_range, uint64_t end_range, uint64_t *stop);
