// codec.h - the compressed stream: decoder, match finder and encoder loop.
#pragma once

#include <cstdint>

// ---- Decoder ----
// Decodes size bytes of one or more concatenated streams at source into
// target, which has room for capacity bytes. Never reads outside
// [source, source + size) nor writes outside [target, target + capacity).
// Returns the decoded size, or an error value (Decompress_IsError) when the
// stream is malformed or its output would not fit.
uint64_t Decompress(uint8_t *target, uint64_t capacity, const uint8_t *source, uint64_t size);
bool Decompress_IsError(uint64_t result);
// A short English description of an error value ("distance beyond the start of the output", ...).
const char *Decompress_ErrorText(uint64_t result);

// ---- Match finder ----
extern uint8_t *GLOBAL_SourceBlock;
extern uint64_t GLOBAL_SourceSize;
extern uint8_t *GLOBAL_CurrentPositionForReading_TAILforLookAhead;
extern uint8_t *GLOBAL_CurrentPositionForReading_TAILforLookAhead_ARRAY[15];

// Registers the building blocks that end at or before pos, looks up the 15
// blocks at pos and returns the preferred match token (all results 0: none).
void SearchIntoSlidingWindow(uint32_t &repeat_count, uint32_t &encoded_length, uint64_t &token_value,
                             uint32_t &match_length, const uint8_t *window_base, const uint8_t *pos);

// ---- Encoder ----
// Writes the stream for n source bytes into target (n + 335,544,832 bytes)
// and returns its size. The index must have been built over source.
uint64_t Compress(uint8_t *target, const uint8_t *source, uint64_t unused, uint64_t n);
