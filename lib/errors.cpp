// errors.cpp - the library's error values: recognising them, their codes and their texts.
//
// This file and version.cpp belong to the decoding part of the library:
// they use nothing but the decoder, so a program that only decodes still
// needs neither the index nor the platform layer.
#include "errors.h"

#include "codec.h"

tessivane_error_code DecoderErrorCode(uint64_t decoder_error)
{
    switch (decoder_error) {
    case Decompress_Error_DistanceBeforeStart:
        return TESSIVANE_ERROR_STREAM_DISTANCE_BEFORE_START;
    case Decompress_Error_DistanceBelowLength:
        return TESSIVANE_ERROR_STREAM_DISTANCE_BELOW_LENGTH;
    case Decompress_Error_TokenCutOff:
        return TESSIVANE_ERROR_STREAM_TRUNCATED;
    case Decompress_Error_OutputTooLarge:
        return TESSIVANE_ERROR_DST_TOO_SMALL;
    default:
        return TESSIVANE_ERROR_GENERIC;
    }
}

// The decoder's own error value for a stream error code, whose text the
// decoder keeps (the Tessivane program prints the same words).
static uint64_t DecoderErrorOf(tessivane_error_code code)
{
    switch (code) {
    case TESSIVANE_ERROR_STREAM_DISTANCE_BEFORE_START:
        return Decompress_Error_DistanceBeforeStart;
    case TESSIVANE_ERROR_STREAM_DISTANCE_BELOW_LENGTH:
        return Decompress_Error_DistanceBelowLength;
    case TESSIVANE_ERROR_STREAM_TRUNCATED:
        return Decompress_Error_TokenCutOff;
    case TESSIVANE_ERROR_DST_TOO_SMALL:
        return Decompress_Error_OutputTooLarge;
    default:
        return 0;
    }
}

int tessivane_is_error(size_t result)
{
    return result >= TessivaneError(TESSIVANE_ERROR_MAX_CODE);
}

tessivane_error_code tessivane_get_error_code(size_t result)
{
    if (!tessivane_is_error(result))
        return TESSIVANE_ERROR_NONE;
    return (tessivane_error_code)((size_t)0 - result);
}

const char *tessivane_error_text(size_t result)
{
    tessivane_error_code code = tessivane_get_error_code(result);
    if (uint64_t decoder_error = DecoderErrorOf(code))
        return Decompress_ErrorText(decoder_error);
    switch (code) {
    case TESSIVANE_ERROR_NONE:
        return "no error";
    case TESSIVANE_ERROR_GENERIC:
        return "unspecified error";
    case TESSIVANE_ERROR_NULL_POINTER:
        return "NULL pointer where a buffer or an object is needed";
    case TESSIVANE_ERROR_SRC_TOO_SMALL:
        return "input shorter than 4 bytes";
    case TESSIVANE_ERROR_BAD_PARAMETER:
        return "option out of range";
    case TESSIVANE_ERROR_MEMORY:
        return "memory allocation denied";
    case TESSIVANE_ERROR_POOL_FULL:
        return "B-tree pool too small for the index";
    case TESSIVANE_ERROR_SWAP_CREATE:
        return "swap file cannot be created";
    case TESSIVANE_ERROR_SWAP_LOCKED:
        return "swap file in use by another process";
    case TESSIVANE_ERROR_SWAP_IO:
        return "swap file read, write or reservation failed";
    case TESSIVANE_ERROR_RATIO_GRAPH:
        return "ratio-graph file cannot be written";
    case TESSIVANE_ERROR_CORRUPT_INDEX:
        return "B-tree deeper than any valid one";
    case TESSIVANE_ERROR_REPORT_OUTPUT:
        return "report output cannot be written";
    case TESSIVANE_ERROR_SCRATCH_FULL:
        return "scratch too small for the temporary B-trees of one hash slot";
    default:
        return "unknown error";
    }
}
