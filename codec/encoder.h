// encoder.h - the compression side of the stream codec: the match finder's state and search, and the encoder loop.
#pragma once

#include <cstdint>

#include "codec.h"
#include "index.h"

// Encoded-length offsets by which the match finder tells the encoder loop to
// write a fixed first byte itself: 0x03 (prefixed match) or 0x93 (far match),
// followed by encoded_length - offset - 1 bytes of the token value.
enum : uint32_t { ENCODED_PREFIXED = 3333, ENCODED_FAR = 9999 };

// ---- Match finder ----
enum {
    RECALL_SLOTS = 256, // remembered look-ups per order
    MATCH_BATCH = 256,  // tree walks queued before they run
};

// A look-up of the internal pool remembered for the registration of the
// same position: the field address of the BB's record (nullptr: not in the
// tree), tagged with the position. The entry of position s sits at
// s mod RECALL_SLOTS (by address).
struct Recall {
    const uint8_t *position;
    uint8_t *field;
};

// What order k (key length MatchLens[k]) keeps from one call to the next.
// Orders never share a tree, so each can be advanced on its own.
struct OrderState {
    // Registration cursor k, entry k of the given
    // GLOBAL_CurrentPositionForReading_TAILforLookAhead_ARRAY: the next
    // position whose BB is still to be registered. Starts at the source;
    // after a call at pos it is max(pos - MatchLens[k] + 1, where it was).
    const uint8_t *registration_cursor;
    Recall recall[RECALL_SLOTS];
};

// One tree walk still to be made: the registration of the BB at p, or the
// look-up of the BB at p (the current position).
struct MatchWalk {
    const uint8_t *p;
    const uint64_t *slot; // the BB's hash slot in its order's pool
    uint64_t root;        // the slot's value, once loaded
    uint8_t *field;       // a remembered field (registrations only), else nullptr
    uint8_t k;
    bool lookup;
    bool recalled;
};

// The match finder of one compression. Its invariants are in matchfinder.cpp.
struct MatchFinder {
    const Index *index;    // the built index, whose records it rewrites
    IndexScratch *scratch; // the scratch of the thread that searches
    // The source being compressed: its first byte and its length.
    // Registered positions are offsets from GLOBAL_SourceBlock.
    const uint8_t *GLOBAL_SourceBlock;
    uint64_t GLOBAL_SourceSize;
    // The look-up cursor: the position being looked up during a call, one
    // past it afterwards.
    const uint8_t *GLOBAL_CurrentPositionForReading_TAILforLookAhead;
    OrderState order[ORDER_COUNT];
    MatchWalk batch[MATCH_BATCH]; // the walks of the call under way
};

// A match finder over the size bytes at source, with every cursor at the
// source's start and nothing remembered, for the index built over them.
void MatchFinder_Init(MatchFinder *finder, const Index *index, IndexScratch *scratch, const uint8_t *source,
                      uint64_t size);
// Registers the building blocks that end at or before pos, looks up the 15
// blocks at pos and returns the preferred match token (all results 0: none).
// Positions must rise from call to call. Fails when a tree walk does
// (TV_DESCENT_STACK_OVERFLOW, or a swap-file failure with its detail in
// the scratch); the results are then all 0.
TvStatus SearchIntoSlidingWindow(MatchFinder *finder, uint32_t &repeat_count, uint32_t &encoded_length,
                                 uint64_t &token_value, uint32_t &match_length, const uint8_t *window_base,
                                 const uint8_t *pos);

// ---- Encoder ----
// Writes the stream of the finder's source into target, which has room for
// capacity bytes, and stores its size in *stream_size (0 after a failure).
// The finder must be fresh, over an index built over that source. Prints
// the progress lines and the statistics to the settings' console, appends
// the ratio trace to the ratio-graph file, and reports progress. time1 is
// the calendar second that the speed figures count from. Fails with
// TV_RATIO_GRAPH_UNWRITABLE, TV_TARGET_TOO_SMALL (a stream of literals only
// is size + ceil(size / 7) bytes long), or the match finder's failure.
TvStatus Compress(MatchFinder *finder, const CompressionSettings *settings, int64_t time1, uint8_t *target,
                  uint64_t capacity, uint64_t *stream_size);
