// decompress_loop.h - the token decoder behind Decompress, in a checked and an unchecked form.
//
// A stream is a sequence of byte-aligned tokens: literal runs of 1 to 7
// bytes and matches that copy 4 to 64 bytes from a distance back, some of
// them followed by repeat bytes 0x83 that copy the same length again from
// the same distance. The first byte of a token names its class. Nothing is
// entropy coded, so decoding is a loop of "classify, extract, copy", and the
// whole cost is in the loop's shape. On real text the classes come mixed
// (no class has a quarter of the tokens, and a token produces 12 bytes on
// average), so a cascade of tests on the first byte mispredicts on most
// tokens. The loop is built around that:
//
//  - One table lookup by the first byte replaces the classification: it
//    gives the token's size, its length, and the shift and mask that take
//    its distance out of the 8 bytes that start at the token. Only a
//    prefixed match (0x03) needs a second lookup, by its second byte.
//  - The chain from one token to the next is kept short: the next token's
//    first byte is taken out of the 8 bytes already loaded behind this one
//    (a token has at most 8 bytes) by a shift of 8 * (size - 1), not by a
//    load that would wait for the new read position. One token to the
//    next is then a table load, an address computation and a shift; the
//    wide load of the next token's fields runs beside it.
//  - A table field that the loop reads is a load per token, and the loop
//    is short enough for one load to show (two of them were worth 2-3 %
//    each): so the shift is worked out from the size rather than kept in
//    the table, and the repeat test needs no field (below).
//  - A literal run and every match of up to 32 bytes are one copy of two
//    16-byte chunks, from p + 1 or from q - d, chosen without a branch.
//    Only a far match (64 bytes, four chunks) takes a branch of its own,
//    and so does a prefixed match, for its second lookup; both are rare.
//  - Whether repeat bytes follow is one comparison of the next byte with
//    0x83, the same for every class, so the common case is one
//    well-predicted branch and no table field. Behind a class without
//    repeats a 0x83 begins a far match, which the encoder never writes
//    that way; only then is the class looked at.
//  - Chunks write past the end of the copy; the next token overwrites
//    those bytes.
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
//  - Unchecked: trusts its input and needs slack: kFastInputReach readable
//    bytes behind the stream, the first not 0x83, and kFastOutputReach
//    writable bytes behind the output. Only the benchmark uses it, as the
//    yardstick for the other two.
//  - Fast: the chunked copies and wide loads of the unchecked mode, run only
//    while the cursors are far enough from the ends of both buffers that no
//    token can reach past them (see the kFast* constants). Then only the
//    distances and the repeat bytes, which no margin can bound, need checks.
//  - Careful: reads and writes exactly the bytes a token needs, after
//    checking that they lie inside the buffers. It decodes the tokens near
//    the end of either buffer.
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
//   first   the byte at p while p < end, in the fast and unchecked modes
//           (taken from the bytes loaded behind the token before); the
//           careful mode reads it itself.
struct DecoderState {
    const uint8_t *p;
    const uint8_t *end;
    uint8_t *target;
    uint8_t *q;
    uint8_t *limit;
    unsigned first;
};

// ---- The token tables ----

// What a first byte says about its token. The token's word w is its first
// 8 bytes, little-endian; the distance is (w >> distance_shift) & the mask.
// A literal run's mask is 0: its "distance" is 0, which passes both
// distance checks, and its bytes come from p + 1 instead.
enum : uint8_t {
    kLiteralRun = 1, // length literals follow the control byte
    kRepeatable = 2, // repeat bytes may follow
    kFar = 4,        // a far match: 64 bytes, copied in four chunks of 16
    kSecondByte = 8, // a prefixed match, whose form the second byte gives (kPrefixed)
};

// The small fields of a token's form, 8 bytes, so that the table is
// indexed by the first byte times 8 without further arithmetic.
struct TokenInfo {
    uint8_t size;           // token bytes, the first one included
    uint8_t length;         // bytes produced: the literals, or the match length
    uint8_t min_distance;   // the shortest valid distance: the length, 0 for a literal run
    uint8_t distance_shift;
    uint8_t flags;
    uint8_t padding[3];     // to 8 bytes
};

struct TokenForm {
    uint64_t distance_mask;
    TokenInfo info;
};

constexpr TokenForm MakeForm(unsigned size, unsigned length, unsigned shift, unsigned bits, uint8_t flags)
{
    const uint64_t mask = bits == 0 ? 0 : ~uint64_t(0) >> (64 - bits);
    const unsigned min_distance = (flags & kLiteralRun) ? 0 : length;
    return {mask, {uint8_t(size), uint8_t(length), uint8_t(min_distance), uint8_t(shift), flags, {0, 0, 0}}};
}

// The format's classification of a token by its first byte b.
constexpr TokenForm FormOfFirstByte(unsigned b)
{
    const unsigned low = b & 0xF, high = b >> 4;
    if (low == 3) {
        if (high == 0) // prefixed match: see FormOfPrefixed
            return MakeForm(6, 18, 0, 0, kSecondByte | kRepeatable);
        if (high <= 7) // literal run of high bytes
            return MakeForm(1 + high, high, 0, 0, kLiteralRun);
        if (high <= 9) // far match (0x93, or 0x83): a 5-byte distance behind the first byte
            return MakeForm(6, 64, 8, 40, kRepeatable | kFar);
        // wide match: a 3-byte distance behind the first byte; 16 down to 6 bytes
        return MakeForm(4, 36 - 2 * high, 8, 24, 0);
    }
    if (low == 0xC) {
        // even match: bit 6 set means 2 bytes, clear 3; bits 4 and 5 add 8
        // and 16 to a length of 6; the distance lies above bit 6
        const unsigned size = 3 - ((b >> 6) & 1);
        return MakeForm(size, 6 + ((b & 0x30) >> 1), 7, 8 * size - 7, kRepeatable);
    }
    if (b & 3) {
        // short match: low bits 3, 2, 1 mean 1, 2, 3 bytes; bits 2 and 3
        // take 4 each off a length of 16; the distance lies above bit 3
        const unsigned size = 4 - (b & 3);
        return MakeForm(size, 16 - (b & 0xC), 4, 8 * size - 4, 0);
    }
    // 24-byte match: low nibble 8, 4, 0 means 2, 3, 4 bytes; the distance
    // lies above bit 3
    const unsigned size = 4 - ((b >> 2) & 3);
    return MakeForm(size, 24, 4, 8 * size - 4, kRepeatable);
}

// A prefixed match by the low 3 bits of its second byte: 0x03, then a field
// of 5 - k bytes whose low 2 bits are k, whose bit 2 selects 18 or 28 bytes,
// and whose remaining bits are the distance.
constexpr TokenForm FormOfPrefixed(unsigned flag_bits)
{
    const unsigned field = 5 - (flag_bits & 3);
    return MakeForm(1 + field, (flag_bits & 4) ? 28 : 18, 8 + 3, 8 * field - 3, kRepeatable);
}

// The forms of kCount indexes, as two tables of 8-byte entries.
template <unsigned kCount, TokenForm (*kFormOf)(unsigned)>
struct FormTables {
    TokenInfo info[kCount];
    uint64_t distance_mask[kCount];
    constexpr FormTables() : info{}, distance_mask{}
    {
        for (unsigned i = 0; i < kCount; ++i) {
            distance_mask[i] = kFormOf(i).distance_mask;
            info[i] = kFormOf(i).info;
        }
    }
};

inline constexpr FormTables<256, FormOfFirstByte> kFirstByte{};
inline constexpr FormTables<8, FormOfPrefixed> kPrefixed{};

// ---- Margins ----

// Most bytes a fast-mode token reads from its first byte on: the control
// byte of a literal run and the 32 bytes copied behind it (the token's
// word ends by the 8th byte, the 8 bytes behind the first byte by the 9th).
// A token at p <= end - kFastInputReach stays inside.
constexpr uint64_t kFastInputReach = 1 + 32;

// Most bytes a fast-mode token writes from q on before its repeats: the four
// 16-byte chunks of a far match. Its reads, from q - d with d >= 4, end
// before that. Each repeat checks its own room.
constexpr uint64_t kFastOutputReach = 64;

// The most bytes one stream byte stands for: a repeat byte (64 bytes behind
// a far match; a far match itself is 64 bytes for 6). So the fast loop can
// turn the room left in the target into a bound on the read position, and
// test one cursor per token instead of both.
constexpr uint64_t kMostOutputPerStreamByte = 64;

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

// The token's word: its first 8 bytes, little-endian. The careful mode
// reads only the bytes before end and leaves the others zero; a token that
// needs them is then rejected by its size check, whatever they would have
// said.
template <DecodeMode kMode>
DECODE_INLINE uint64_t LoadTokenWord(const uint8_t *p, const uint8_t *end)
{
    if constexpr (kMode == DecodeMode::Careful) {
        uint64_t w = 0;
        std::memcpy(&w, p, end - p < 8 ? size_t(end - p) : 8);
        return w;
    } else {
        return get_unaligned_le64(p);
    }
}

// Copies kSpan bytes (32 or 64) in 16-byte chunks from `from` to q, each
// chunk loaded only after the one before it has been stored.
template <unsigned kSpan>
DECODE_INLINE void CopyChunks(uint8_t *q, const uint8_t *from)
{
    static_assert(kSpan == 32 || kSpan == 64);
    copy_unaligned_16(q, from);
    copy_unaligned_16(q + 16, from + 16);
    if constexpr (kSpan == 64) {
        copy_unaligned_16(q + 32, from + 32);
        copy_unaligned_16(q + 48, from + 48);
    }
}

// Rejects a distance that reaches before the first output byte or is
// shorter than min_distance.
template <DecodeMode kMode>
DECODE_INLINE uint64_t CheckDistance(const DecoderState &s, uint64_t d, unsigned min_distance)
{
    SAFETY_CHECK(d <= uint64_t(s.q - s.target), Decompress_Error_DistanceBeforeStart);
    SAFETY_CHECK(d >= min_distance, Decompress_Error_DistanceBelowLength);
    return 0;
}

// Copies exactly length bytes from d back, after checking that they fit
// below limit. The source and the destination cannot overlap, since
// d >= length has been checked.
template <DecodeMode kMode>
DECODE_INLINE uint64_t CopyMatchExactly(DecoderState &s, uint64_t d, unsigned length)
{
    SAFETY_CHECK(length <= uint64_t(s.limit - s.q), Decompress_Error_OutputTooLarge);
    std::memcpy(s.q, s.q - d, length);
    s.q += length;
    return 0;
}

// One more copy of a match for every repeat byte at s.p, consuming them. A
// repeat is copied in chunks of kSpan where there is room for them and
// exactly otherwise. Leaves s.first at the byte behind the last repeat.
template <DecodeMode kMode, unsigned kSpan>
DECODE_INLINE uint64_t DecodeRepeats(DecoderState &s, uint64_t d, unsigned length)
{
    while ((kMode == DecodeMode::Unchecked || s.p < s.end) && *s.p == REPEAT_BYTE) {
        ++s.p;
        if (kMode == DecodeMode::Unchecked ||
            (kMode == DecodeMode::Fast && uint64_t(s.limit - s.q) >= kSpan)) {
            CopyChunks<kSpan>(s.q, s.q - d);
            s.q += length;
        } else if (uint64_t status = CopyMatchExactly<kMode>(s, d, length)) {
            return status;
        }
    }
    if constexpr (kMode != DecodeMode::Careful)
        s.first = (kMode == DecodeMode::Unchecked || s.p < s.end) ? *s.p : 0;
    return 0;
}

// Decodes the token at s.p (s.p < s.end) and its repeat bytes. Returns 0,
// or an error value with the cursors somewhere inside the rejected token.
template <DecodeMode kMode>
DECODE_INLINE uint64_t DecodeToken(DecoderState &s)
{
    const uint8_t *p = s.p;
    const uint64_t w = LoadTokenWord<kMode>(p, s.end);
    const unsigned b = kMode == DecodeMode::Careful ? unsigned(w & 0xFF) : s.first;
    TokenInfo info = kFirstByte.info[b];
    uint64_t mask = kFirstByte.distance_mask[b];
    if (__builtin_expect(info.flags & kSecondByte, 0)) {
        const unsigned flag_bits = unsigned(w >> 8) & 7;
        info = kPrefixed.info[flag_bits];
        mask = kPrefixed.distance_mask[flag_bits];
    }
    if constexpr (kMode == DecodeMode::Careful)
        SAFETY_CHECK(info.size <= uint64_t(s.end - p), Decompress_Error_TokenCutOff);
    const uint64_t d = (w >> info.distance_shift) & mask;
    s.p = p + info.size;
    if (uint64_t status = CheckDistance<kMode>(s, d, info.min_distance))
        return status;

    if constexpr (kMode == DecodeMode::Careful) {
        if (info.flags & kLiteralRun) {
            SAFETY_CHECK(info.length <= uint64_t(s.limit - s.q), Decompress_Error_OutputTooLarge);
            std::memcpy(s.q, p + 1, info.length);
            s.q += info.length;
            return 0;
        }
        if (uint64_t status = CopyMatchExactly<kMode>(s, d, info.length))
            return status;
        return (info.flags & kRepeatable) ? DecodeRepeats<kMode, 32>(s, d, info.length) : 0;
    } else {
        if (__builtin_expect(info.flags & kFar, 0)) {
            CopyChunks<64>(s.q, s.q - d);
            s.q += 64;
            return DecodeRepeats<kMode, 64>(s, d, 64);
        }
        // The byte behind the token, taken from the 8 bytes behind the
        // first: a token has at most 8 bytes.
        const unsigned next = unsigned(get_unaligned_le64(p + 1) >> (8 * (info.size - 1))) & 0xFF;
        // A literal run or a match of up to 32 bytes: one copy of 32 bytes,
        // from the literals or from d back.
        const uint8_t *from = (info.flags & kLiteralRun) ? p + 1 : s.q - d;
        CopyChunks<32>(s.q, from);
        s.q += info.length;
        if (__builtin_expect(next == REPEAT_BYTE, 0) && (info.flags & kRepeatable))
            return DecodeRepeats<kMode, 32>(s, d, info.length);
        s.first = next;
        return 0;
    }
}

// The trusting decoder: the benchmark's yardstick for Decompress. Needs a
// valid stream, kFastInputReach readable bytes behind it (the first not
// 0x83) and kFastOutputReach writable bytes behind the output.
inline uint64_t DecompressUnchecked(uint8_t *target, const uint8_t *source, uint64_t size)
{
    DecoderState s{source, source + size, target, target, nullptr, size > 0 ? source[0] : 0u};
    while (s.p < s.end)
        DecodeToken<DecodeMode::Unchecked>(s);
    return uint64_t(s.q - target);
}

#undef SAFETY_CHECK
#undef DECODE_INLINE
