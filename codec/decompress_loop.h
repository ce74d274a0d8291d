// decompress_loop.h - the token decoder behind Decompress, in a checked and an unchecked form.
//
// A stream is a sequence of byte-aligned tokens: literal runs of 1 to 7
// bytes and matches that copy 4 to 64 bytes from a distance back, some of
// them followed by repeat bytes 0x83 that copy the same length again from
// the same distance. The first byte of a token names its class. Nothing is
// entropy coded, so decoding is a loop of "classify, extract, copy", and the
// whole cost is in the loop's shape:
//
//  - One unaligned 32-bit load per token gives the class and, by masks and
//    shifts, every field of the short, 24-byte, wide and even matches.
//  - The 2- to 5-byte field of a prefixed or far match comes from one
//    unaligned 64-bit load that ends at the field's last byte; a shift drops
//    the bytes in front of it. Such a load reaches up to 5 bytes in front of
//    the token.
//  - The length of a prefixed match comes from an eight-entry table indexed
//    by its flag bits, not from a branch.
//  - Every copy is whole 8- or 16-byte chunks, each one load and then one
//    store, whatever the length: a literal run is one 8-byte chunk, a far
//    match four 16-byte chunks. Chunks write past the end of the copy; the
//    next token overwrites those bytes.
//
// The chunks produce exactly what a byte-by-byte copy would because a match
// never overlaps the bytes it produces (distance >= length): every byte
// inside the length is read either from before the write position or from
// a chunk of the same copy that has already been stored. A repeat copies
// from q - d with q already advanced, so it continues the copy; its own
// copy again satisfies distance >= length. The decoder therefore requires
// distance >= length per copy only, not for the match with its repeats as
// a whole (which is what the encoder guarantees): a repeat whose distance
// is shorter than the total still decodes exactly, and rejecting it would
// buy no safety.
//
// The same token decoder runs in three modes, chosen at compile time:
//
//  - Unchecked: the original design. It trusts its input and needs slack:
//    7 readable bytes behind the stream, the first not 0x83, and 26
//    writable bytes behind the output. (Its field loads reach up to 5 bytes
//    in front of a prefixed or far match, which in a valid stream never
//    lies that close to the start: such a match needs 18 bytes of output
//    before it, which take more than 5 stream bytes.) Only the benchmark
//    uses it, as the yardstick for the other two.
//  - Fast: the chunked copies and wide loads of the unchecked mode, run only
//    while the cursors are far enough from the ends of both buffers that no
//    token can reach past them (see the kFast* constants). Then only the
//    distances and the repeat bytes, which no margin can bound, need checks.
//  - Careful: reads and writes exactly the bytes a token needs, after
//    checking that they lie inside the buffers. It decodes the tokens at
//    the start of the input (where a field load would reach in front of it)
//    and near the end of either buffer.
//
// Every check that rejects a stream goes through SAFETY_CHECK.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "codec.h"
#include "unaligned.h"

enum class DecodeMode { Unchecked, Fast, Careful };

// The decoder's cursors and bounds:
//   p       read position, the first byte of the next token; source <= p <= end.
//   end     one past the last stream byte. Nothing at or beyond it is read,
//           except by the unchecked mode.
//   target  the first output byte; no match reaches back before it.
//   q       write position, target + the bytes produced; target <= q <= limit.
//   limit   target + capacity. Nothing at or beyond it is written, except by
//           the unchecked mode.
struct DecoderState {
    const uint8_t *p;
    const uint8_t *end;
    uint8_t *target;
    uint8_t *q;
    uint8_t *limit;
};

// Most bytes a fast-mode token reads from its first byte on: the control
// byte of a literal run and its 8-byte chunk (a prefixed or far field ends
// by the 6th byte, the token word by the 4th, and the first repeat look is
// at most at the 7th). A token at p <= end - kFastInputReach stays inside.
constexpr uint64_t kFastInputReach = 1 + 8;

// Most bytes a fast-mode token writes from q on before its repeats: the four
// 16-byte chunks of a far match. Its reads, from q - d with d >= 4, end
// before that. Each repeat checks its own room.
constexpr uint64_t kFastOutputReach = 64;

// How far in front of its token a prefixed or far field load starts: the
// 8-byte load ending at the last byte of a 2-byte field, at p + 2, starts at
// p - 5. Tokens closer than this to the start of the input are decoded
// carefully.
constexpr uint64_t kFieldReachBehind = 5;

// The byte that, behind a repeatable match, copies it once more.

#define DECODE_INLINE inline __attribute__((always_inline))

// SAFETY_CHECK(cond, error): the one way a stream is rejected. If cond is
// false, the enclosing token function returns the error value, which every
// caller passes straight up to the result of Decompress. The unchecked mode
// compiles it to nothing, which is the whole difference between that mode
// and the fast one. Token functions return 0 to go on decoding.
#define SAFETY_CHECK(cond, error)                                                   \
    do {                                                                            \
        if (kMode != DecodeMode::Unchecked && __builtin_expect(!(cond), 0))         \
            return (error);                                                         \
    } while (0)

// The 4 bytes at p as a little-endian word. The careful mode reads only the
// bytes before end and leaves the others zero; a token that needs them is
// then rejected by its size check, whatever they would have said.
template <DecodeMode kMode>
DECODE_INLINE uint32_t LoadTokenWord(const uint8_t *p, const uint8_t *end)
{
    if constexpr (kMode == DecodeMode::Careful) {
        uint32_t t = 0;
        std::memcpy(&t, p, end - p < 4 ? size_t(end - p) : 4);
        return t;
    } else {
        return get_unaligned_le32(p);
    }
}

// The n-byte little-endian field (2 <= n <= 5) behind the first byte at p.
template <DecodeMode kMode>
DECODE_INLINE uint64_t LoadField(const uint8_t *p, unsigned n)
{
    if constexpr (kMode == DecodeMode::Careful) {
        uint64_t v = 0;
        std::memcpy(&v, p + 1, n);
        return v;
    } else {
        return get_unaligned_le64(p + 1 + n - 8) >> (64 - 8 * n);
    }
}

// In the careful mode, rejects a token of size bytes that the stream cuts
// off. The other modes run only where every token fits.
template <DecodeMode kMode>
DECODE_INLINE uint64_t CheckTokenFits(const DecoderState &s, uint64_t size)
{
    if constexpr (kMode == DecodeMode::Careful)
        SAFETY_CHECK(size <= uint64_t(s.end - s.p), Decompress_Error_TokenCutOff);
    return 0;
}

// Copies a match of kSpan bytes of chunks from d back to q: 16 (short and
// wide matches), 24 (24-byte), 32 (even and prefixed) or 64 (far).
template <unsigned kSpan>
DECODE_INLINE void CopyMatchChunks(uint8_t *q, uint64_t d)
{
    static_assert(kSpan == 16 || kSpan == 24 || kSpan == 32 || kSpan == 64);
    const uint8_t *from = q - d;
    if constexpr (kSpan == 24) {
        copy_unaligned_8(q, from);
        copy_unaligned_16(q + 8, from + 8);
    } else {
        copy_unaligned_16(q, from);
        if constexpr (kSpan >= 32)
            copy_unaligned_16(q + 16, from + 16);
        if constexpr (kSpan == 64) {
            copy_unaligned_16(q + 32, from + 32);
            copy_unaligned_16(q + 48, from + 48);
        }
    }
}

// Copies exactly length bytes from d back, after checking that they fit
// below limit. The source and the destination cannot overlap, since
// d >= length has been checked.
template <DecodeMode kMode>
DECODE_INLINE uint64_t CopyMatchExactly(DecoderState &s, uint64_t d, unsigned length)
{
    SAFETY_CHECK(length <= uint64_t(s.limit - s.q), Decompress_Error_OutputTooLarge);
    std::memcpy(s.q, s.q - d, length);
    return 0;
}

// Produces a match of length bytes (at most kSpan) from d back, s.p already
// behind its token; then, for a repeatable class, one more copy for every
// repeat byte at s.p, consuming them.
template <DecodeMode kMode, unsigned kSpan, bool kRepeatable>
DECODE_INLINE uint64_t DecodeMatch(DecoderState &s, uint64_t d, unsigned length)
{
    SAFETY_CHECK(d <= uint64_t(s.q - s.target), Decompress_Error_DistanceBeforeStart);
    SAFETY_CHECK(d >= length, Decompress_Error_DistanceBelowLength);
    if constexpr (kMode == DecodeMode::Careful) {
        if (uint64_t status = CopyMatchExactly<kMode>(s, d, length))
            return status;
    } else {
        CopyMatchChunks<kSpan>(s.q, d);
    }
    s.q += length;
    if constexpr (kRepeatable) {
        while ((kMode == DecodeMode::Unchecked || s.p < s.end) && *s.p == REPEAT_BYTE) {
            ++s.p;
            if (kMode == DecodeMode::Unchecked ||
                (kMode == DecodeMode::Fast && uint64_t(s.limit - s.q) >= kSpan)) {
                CopyMatchChunks<kSpan>(s.q, d);
            } else if (uint64_t status = CopyMatchExactly<kMode>(s, d, length)) {
                return status;
            }
            s.q += length;
        }
    }
    return 0;
}

// Decodes the token at s.p and its repeat bytes. Returns 0, or an error
// value with the cursors somewhere inside the rejected token.
template <DecodeMode kMode>
DECODE_INLINE uint64_t DecodeToken(DecoderState &s)
{
    static constexpr uint8_t kPrefixedLength[8] = {18, 18, 18, 18, 28, 28, 28, 28};
    const uint8_t *p = s.p;
    const uint32_t t = LoadTokenWord<kMode>(p, s.end);
    const unsigned b = t & 0xFF;

    if ((b & 0xF) == 3) {
        const unsigned high = b >> 4;
        if (high == 0) {
            // Prefixed match: 0x03, then a field of 5 - k bytes whose low
            // 2 bits are k, whose bit 2 selects 18 or 28 bytes, and whose
            // remaining bits are the distance.
            const unsigned k = (t >> 8) & 3;
            if (uint64_t status = CheckTokenFits<kMode>(s, 6 - k))
                return status;
            const uint64_t field = LoadField<kMode>(p, 5 - k);
            s.p = p + 6 - k;
            return DecodeMatch<kMode, 32, true>(s, field >> 3, kPrefixedLength[field & 7]);
        }
        if (high <= 7) {
            // Literal run of high bytes.
            if constexpr (kMode == DecodeMode::Careful) {
                SAFETY_CHECK(high < uint64_t(s.end - p), Decompress_Error_TokenCutOff);
                SAFETY_CHECK(high <= uint64_t(s.limit - s.q), Decompress_Error_OutputTooLarge);
                std::memcpy(s.q, p + 1, high);
            } else {
                copy_unaligned_8(s.q, p + 1);
            }
            s.q += high;
            s.p = p + 1 + high;
            return 0;
        }
        if (high <= 9) {
            // Far match: 0x93 (or 0x83), then a 5-byte distance; 64 bytes.
            if (uint64_t status = CheckTokenFits<kMode>(s, 6))
                return status;
            const uint64_t d = LoadField<kMode>(p, 5);
            s.p = p + 6;
            return DecodeMatch<kMode, 64, true>(s, d, 64);
        }
        // Wide match: 0xA3 to 0xF3, then a 3-byte distance; 16 down to 6 bytes.
        if (uint64_t status = CheckTokenFits<kMode>(s, 4))
            return status;
        s.p = p + 4;
        return DecodeMatch<kMode, 16, false>(s, t >> 8, 36 - 2 * high);
    }
    if ((b & 0xF) == 0xC) {
        // Even match: bit 6 set means 2 bytes, clear 3; bits 4 and 5 add 8
        // and 16 to a length of 6; the distance lies above bit 6.
        const unsigned two = (b >> 6) & 1;
        if (uint64_t status = CheckTokenFits<kMode>(s, 3 - two))
            return status;
        s.p = p + 3 - two;
        return DecodeMatch<kMode, 32, true>(s, (t & (0xFFFFFFu >> (8 * two))) >> 7,
                                            6 + ((b & 0x30) >> 1));
    }
    if (b & 3) {
        // Short match: low bits 3, 2, 1 mean 1, 2, 3 bytes; bits 2 and 3
        // take 4 each off a length of 16; the distance lies above bit 3.
        const unsigned low = b & 3;
        if (uint64_t status = CheckTokenFits<kMode>(s, 4 - low))
            return status;
        s.p = p + 4 - low;
        return DecodeMatch<kMode, 16, false>(s, (t & (0xFFFFFFu >> (8 * (low - 1)))) >> 4,
                                             16 - (b & 0xC));
    }
    // 24-byte match: low nibble 8, 4, 0 means 2, 3, 4 bytes; the distance
    // lies above bit 3.
    const unsigned shorter = (b >> 2) & 3;
    if (uint64_t status = CheckTokenFits<kMode>(s, 4 - shorter))
        return status;
    s.p = p + 4 - shorter;
    return DecodeMatch<kMode, 24, true>(s, (t & (0xFFFFFFFFu >> (8 * shorter))) >> 4, 24);
}

// The original, trusting decoder: the benchmark's yardstick for Decompress.
// Needs the slack described at the top of this file and a valid stream.
inline uint64_t DecompressUnchecked(uint8_t *target, const uint8_t *source, uint64_t size)
{
    DecoderState s{source, source + size, target, target, nullptr};
    while (s.p < s.end)
        DecodeToken<DecodeMode::Unchecked>(s);
    return uint64_t(s.q - target);
}

#undef SAFETY_CHECK
#undef DECODE_INLINE
