// decompress.cpp - Decompress: the checked decoder of compressed streams.
//
// The token decoder itself, and why it is shaped the way it is, is in
// decompress_loop.h. This file arranges it so that no input can make it
// read or write outside its buffers, at almost no cost to the hot loop:
//
//  - The fast loop runs while the next token can read at most
//    kFastInputReach bytes and write at most kFastOutputReach bytes without
//    leaving the buffers. It checks only what no margin can bound: each
//    match's distance, and the room for each repeat.
//  - A careful tail decodes the rest with exact reads and writes and all
//    checks.
//
// The result is the decoded size or an error value; see codec.h.

#include <algorithm>

#include "codec.h"
#include "decompress_loop.h"

// Decodes the remaining tokens carefully.
static uint64_t DecodeCarefully(DecoderState &s)
{
    while (s.p < s.end) {
        if (uint64_t status = DecodeToken<DecodeMode::Careful>(s))
            return status;
    }
    return 0;
}

// The read position up to which tokens surely fit the margins of the fast
// mode, last_p and last_q: the bytes up to it stand for at most
// kMostOutputPerStreamByte bytes each, so a token that starts there finds
// q <= last_q. Lies before s.p when the cursors are beyond the margins.
static const uint8_t *FastStop(const DecoderState &s, const uint8_t *last_p, const uint8_t *last_q)
{
    if (s.p > last_p || s.q > last_q)
        return s.p - 1;
    return s.p + std::min(uint64_t(last_p - s.p), uint64_t(last_q - s.q) / kMostOutputPerStreamByte);
}

// Decodes tokens with the fast mode while every token fits the margins. It
// works on a copy of the state whose address does not escape, so that the
// compiler keeps the cursors in registers.
static uint64_t DecodeFast(DecoderState &state)
{
    DecoderState s = state;
    uint64_t status = 0;
    if (uint64_t(s.end - s.p) >= kFastInputReach && uint64_t(s.limit - s.q) >= kFastOutputReach) {
        const uint8_t *const last_p = s.end - kFastInputReach;
        const uint8_t *const last_q = s.limit - kFastOutputReach;
        s.first = *s.p;
        // The bound is conservative; once passed, it is worked out again.
        for (const uint8_t *stop; status == 0 && s.p <= (stop = FastStop(s, last_p, last_q));) {
            do {
                status = DecodeToken<DecodeMode::Fast>(s);
            } while (status == 0 && s.p <= stop);
        }
    }
    state = s;
    return status;
}

uint64_t Decompress(uint8_t *target, uint64_t capacity, const uint8_t *source, uint64_t size)
{
    DecoderState s{source, source + size, target, target, target + capacity, 0};
    if (uint64_t status = DecodeFast(s))
        return status;
    if (uint64_t status = DecodeCarefully(s))
        return status;
    return uint64_t(s.q - target);
}

bool Decompress_IsError(uint64_t result)
{
    return result >= Decompress_Error_OutputTooLarge;
}

const char *Decompress_ErrorText(uint64_t result)
{
    switch (result) {
    case Decompress_Error_DistanceBeforeStart:
        return "distance beyond the start of the output";
    case Decompress_Error_DistanceBelowLength:
        return "distance shorter than the match length";
    case Decompress_Error_TokenCutOff:
        return "token cut off by the end of the stream";
    case Decompress_Error_OutputTooLarge:
        return "output exceeds the capacity of the target";
    default:
        return "no error";
    }
}
