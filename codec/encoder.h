// encoder.h - the compression side of the stream codec: the match finder's state and search, and the encoder loop.
#pragma once

#include <cstdint>

#include "codec.h"
#include "index.h"
#include "lanes.h"

// Encoded-length offsets by which the match finder tells the encoder loop to
// write a fixed first byte itself: 0x03 (prefixed match) or 0x93 (far match),
// followed by encoded_length - offset - 1 bytes of the token value.
enum : uint32_t { ENCODED_PREFIXED = 3333, ENCODED_FAR = 9999 };

// ---- Match finder ----
// The match finder of one compression: the source, the look-up cursor and
// the order lanes that find the candidates (lanes.h). Its invariants are in
// matchfinder.cpp and lanes.cpp.
struct MatchFinder {
    const Index *index;    // the built index, whose records it rewrites
    IndexScratch *scratch; // the scratch of the encoder's thread
    // The source being compressed: its first byte and its length.
    // Registered positions are offsets from GLOBAL_SourceBlock.
    const uint8_t *GLOBAL_SourceBlock;
    uint64_t GLOBAL_SourceSize;
    // The look-up cursor: the position being looked up during a call, one
    // past it afterwards.
    const uint8_t *GLOBAL_CurrentPositionForReading_TAILforLookAhead;
    Lanes *lanes;
};

// A match finder over the size bytes at source, for the index built over
// them, with nothing registered yet; it runs the lanes on the index
// settings' thread count (1 or less: the caller's thread alone). Fails
// with TV_MEMORY_DENIED when its memory or a thread cannot be had. Every
// finder that was set up, successfully or not, is ended with
// MatchFinder_End.
TvStatus MatchFinder_Init(MatchFinder *finder, const Index *index, IndexScratch *scratch, const uint8_t *source,
                          uint64_t size);
// Stops the finder's threads and frees what it holds. Fails as Lanes_Stop
// does, when trees that the lanes held in memory of their own could not be
// written back to the swap file.
TvStatus MatchFinder_End(MatchFinder *finder);
// Looks up the 15 blocks at pos, once every block that ends at or before
// pos is registered, and returns the preferred match token (all results 0:
// none). Positions must rise from call to call. Fails when a tree walk does
// (TV_DESCENT_STACK_OVERFLOW, or a swap-file failure with its detail in
// the finder's scratch); the results are then all 0.
TvStatus SearchIntoSlidingWindow(MatchFinder *finder, uint32_t &repeat_count, uint32_t &encoded_length,
                                 uint64_t &token_value, uint32_t &match_length, const uint8_t *window_base,
                                 const uint8_t *pos);
// The choice at a position to_base bytes after the window base: the first
// encoding of the preference list that the candidates allow (all results
// 0: none); results not chosen are left as they are.
void ChooseMatch(const Candidates &found, uint64_t to_base, uint32_t &repeat_count, uint32_t &encoded_length,
                 uint64_t &token_value, uint32_t &match_length);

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
