// codec.h - the compressed stream's decoder, which needs nothing of the index (the compression side is in encoder.h).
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

// Behind a repeatable match, each such byte repeats the copy once more.
enum : uint8_t { REPEAT_BYTE = 0x83 };
