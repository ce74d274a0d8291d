// lanes.h - the match finder's order lanes: each order's registrations and look-ups, run ahead of the encoder in blocks of positions.
#pragma once

#include "index.h"

#include <cstdint>

// What the look-ups at one position found, per order index: the distance
// back to the candidate (0: none) and whether the BB has a record at all.
struct Candidates {
    uint64_t distance[ORDER_COUNT];
    bool record[ORDER_COUNT];
};

// The encoder asks for the candidates of the positions followed by more
// than LOOKAHEAD_TAIL bytes, in rising order, moving on by at most
// LONGEST_ADVANCE bytes at a time (a 128-byte match and its repeat).
constexpr uint64_t LOOKAHEAD_TAIL = 705;
constexpr uint64_t LONGEST_ADVANCE = 256;

struct Lanes;

// How the lanes run ahead of the encoder: at most ring_blocks blocks of
// positions ahead, and, unless tree_budget is LANES_ALL_AT_ONCE, in
// stretches of ring_blocks blocks that the orders walk in turns: rising in
// one stretch, falling in the next, as many orders at a time as their
// trees (the pool bytes of their nodes) fit into tree_budget together, one
// at least; an order starts on a stretch once the ones that do not fit
// beside it have walked all of it. The candidates are the same for every
// schedule; only the order of the walks differs.
constexpr uint64_t LANES_ALL_AT_ONCE = UINT64_MAX;
struct LaneSchedule {
    uint64_t ring_blocks;
    uint64_t tree_budget;
    uint32_t word_bytes = 8; // of a ring word: 4 holds a distance below 2^31, 8 any
};

// The schedule for size source bytes whose trees take tree_bytes (0 for
// trees in RAM), those of the largest order largest_order_bytes, where
// memory_bytes are available; the same for every number of threads. While
// the trees take no more than half of it, every order at once, in a ring
// of a sixteenth of the input's blocks, from 16 to 1,024 blocks: with
// threads, a lane slowed by a stretch of deep walks holds up no other lane
// before it is that far behind; one thread runs each lane through the ring
// in turn, so that its walks keep its own trees' lines and pages at hand. Beyond that (trees in a swap file larger than the memory
// that could cache it) the orders walk by turns, as many at a time as fit
// into 1.5 times the largest order's trees (half the memory at most), so that
// their walks find their pages in memory instead of waiting on the disk at
// nearly every step; and the ring takes what is left of three quarters of
// the memory (up to the whole input), since every stretch reads the trees
// back from the disk and writes what the walks registered: the fewer
// stretches, the less of both. Ring words take 4 bytes for inputs of up to
// 2 GiB, 8 beyond.
LaneSchedule Lanes_ScheduleFor(uint64_t size, uint64_t tree_bytes, uint64_t largest_order_bytes, uint64_t memory_bytes);

// Lanes over the size bytes at source, whose index is built, with threads
// in all: the caller's, which works with scratch, and threads - 1 workers,
// each with a scratch of its own, run by the schedule. Fails with TV_MEMORY_DENIED when memory
// or a thread cannot be had (nothing is left running then).
TvStatus Lanes_Start(const Index *index, IndexScratch *scratch, const uint8_t *source, uint64_t size,
                     uint32_t threads, LaneSchedule schedule, Lanes **lanes);
// The candidates at position p, which never falls from call to call:
// waits for its block, running lanes on the caller's thread meanwhile.
// Fails with the failure of a walk of that block or an earlier one (the
// swap-file detail then goes to the caller's scratch).
TvStatus Lanes_Candidates(Lanes *lanes, uint64_t p, Candidates *found);
// Stops the workers, waits for them and frees everything; nullptr allowed.
// Trees that a stretch took into memory of their own go back to the swap
// file first: fails with TV_SWAP_WRITE_FAILED (the detail in the caller's
// scratch) when they could not be written back.
TvStatus Lanes_Stop(Lanes *lanes);
