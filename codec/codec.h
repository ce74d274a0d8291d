// codec.h - the compressed stream: decoder, match finder and encoder loop.
#pragma once

#include <cstdint>

// ---- Decoder ----
// Decodes size bytes of one or more concatenated streams at source into
// target, which has room for capacity bytes. Never reads outside
// [source, source + size) nor writes outside [target, target + capacity),
// whatever the bytes: the caller needs no slack behind either buffer.
// Returns the decoded size, or an error value (Decompress_IsError) when the
// stream is malformed or its output would not fit. After an error the
// target holds an unspecified partial output. Bytes of the target behind
// the decoded size, within the capacity, may have been overwritten too.
uint64_t Decompress(uint8_t *target, uint64_t capacity, const uint8_t *source, uint64_t size);

// The error values of Decompress, at the top of the 64-bit range where no
// decoded size can reach. Decompress_IsError takes every value from the
// last one up as an error.
enum Decompress_Error : uint64_t {
    Decompress_Error_DistanceBeforeStart = UINT64_MAX,    // a match reaches before the first output byte
    Decompress_Error_DistanceBelowLength = UINT64_MAX - 1, // a match would overlap the bytes it produces
    Decompress_Error_TokenCutOff = UINT64_MAX - 2,         // the stream ends inside a token
    Decompress_Error_OutputTooLarge = UINT64_MAX - 3,      // the output would exceed the capacity
};

bool Decompress_IsError(uint64_t result);
// A short English description of an error value ("distance beyond the start of the output", ...);
// "no error" for a decoded size.
const char *Decompress_ErrorText(uint64_t result);

// ---- Match finder ----
extern uint8_t *GLOBAL_SourceBlock;
extern uint64_t GLOBAL_SourceSize;
extern uint8_t *GLOBAL_CurrentPositionForReading_TAILforLookAhead;
extern uint8_t *GLOBAL_CurrentPositionForReading_TAILforLookAhead_ARRAY[15];

// Behind a repeatable match, each such byte repeats the copy once more.
enum : uint8_t { REPEAT_BYTE = 0x83 };
// Encoded-length offsets by which the match finder tells the encoder loop to
// write a fixed first byte itself: 0x03 (prefixed match) or 0x93 (far match),
// followed by encoded_length - offset - 1 bytes of the token value.
enum : uint32_t { ENCODED_PREFIXED = 3333, ENCODED_FAR = 9999 };

// Registers the building blocks that end at or before pos, looks up the 15
// blocks at pos and returns the preferred match token (all results 0: none).
void SearchIntoSlidingWindow(uint32_t &repeat_count, uint32_t &encoded_length, uint64_t &token_value,
                             uint32_t &match_length, const uint8_t *window_base, const uint8_t *pos);

// ---- Encoder ----
// Writes the stream for n source bytes into target (n + 335,544,832 bytes)
// and returns its size. The index must have been built over source.
uint64_t Compress(uint8_t *target, const uint8_t *source, uint64_t unused, uint64_t n);
