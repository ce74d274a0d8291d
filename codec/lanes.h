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

// Lanes over the size bytes at source, whose index is built, with threads
// in all: the caller's, which works with scratch, and threads - 1 workers,
// each with a scratch of its own. Fails with TV_MEMORY_DENIED when memory
// or a thread cannot be had (nothing is left running then).
TvStatus Lanes_Start(const Index *index, IndexScratch *scratch, const uint8_t *source, uint64_t size,
                     uint32_t threads, Lanes **lanes);
// The candidates at position p, which never falls from call to call:
// waits for its block, running lanes on the caller's thread meanwhile.
// Fails with the failure of a walk of that block or an earlier one (the
// swap-file detail then goes to the caller's scratch).
TvStatus Lanes_Candidates(Lanes *lanes, uint64_t p, Candidates *found);
// Stops the workers, waits for them and frees everything; nullptr allowed.
void Lanes_Stop(Lanes *lanes);
