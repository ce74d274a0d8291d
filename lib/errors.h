// errors.h - the library's error values inside the library: making them and mapping the decoder's.
#pragma once

#include "tessivane.h"

#include <cstdint>

// The error value of code: (size_t)-code, at the top of the size_t range.
static inline size_t TessivaneError(tessivane_error_code code)
{
    return (size_t)0 - (size_t)code;
}

// The error code of one of Decompress's error values.
tessivane_error_code DecoderErrorCode(uint64_t decoder_error);
