// matchfinder.cpp - SearchIntoSlidingWindow: one match token per position, from the candidates of the 15 orders.
//
// The window is never scanned. The index holds, per key length L (the 15
// orders of MatchLens), every building block (BB) of the source that occurs
// twice or more, as a key record whose 8-byte field starts out holding the
// occurrence count. Compression turns these records into a "latest earlier
// occurrence" table:
//
//  - Registration. Every BB that ends at or before the current position
//    (s + L <= pos) has had s written into its record, if it has one, so
//    each record holds the most recent occurrence that no longer overlaps
//    the bytes still to be encoded. Every source position is registered
//    once per order, whether the encoder looks it up or steps over it
//    inside a match.
//  - Look-up. The 15 BBs starting at pos are looked up; a registered record
//    yields a candidate c with c + L <= pos, so a match copying L bytes from
//    c never overlaps its own output.
//  - Choice. A fixed list of the 45 encodings of the stream format, ranked by
//    source bytes covered per token byte (ties: longer first), is walked and
//    the first one whose candidate lies inside its distance width wins. A
//    match is exactly one key length (or twice a 24/18/28/64-byte token's
//    length through one repeat byte): nothing is extended by comparing bytes.
//
// Registration and look-up run in the order lanes (lanes.cpp), each order
// ahead of the encoder on its own, on as many threads as the run has; this
// file makes the choice at the positions the encoder asks about.
//
// Why it is shaped this way:
//  - The result does not depend on the trees' shape, the hash size, the pool
//    size, internal versus external trees or the thread count: a record is
//    found by content, and its field holds the latest registered position
//    whatever tree holds it and whichever thread wrote it. The stream
//    therefore depends on the source alone.
//  - Window bounds are kept as distances (pos - c <= limit) rather than
//    pointers below the source start, which would not be valid pointers.
#include "encoder.h"

#include "platform.h"

#include <cstdint>

namespace {

// Order indexes of the key lengths the encodings refer to.
enum : uint8_t {
    O4 = 0, O6 = 1, O8 = 2, O10 = 3, O12 = 4, O14 = 5, O16 = 6, O18 = 7,
    O36 = 8, O64 = 9, O24 = 10, O28 = 11, O48 = 12, O56 = 13, O128 = 14
};

constexpr uint32_t PREFIXED = ENCODED_PREFIXED;
constexpr uint32_t FAR = ENCODED_FAR;

// One encoding of the stream format: the token value is d * 2^shift + add,
// its low bytes written as encoded_length says; length is the whole match
// (repeat included), which is also the key length whose candidate it uses.
struct Encoding {
    uint8_t order;           // order index of the candidate's key length
    uint8_t width;           // distance bits
    uint8_t length;          // source bytes covered, repeats included
    uint8_t repeat;          // repeat bytes 0x83 behind the token (0 or 1)
    uint8_t shift;           // distance position in the token value
    uint8_t add;             // the class and size bits below the distance
    uint16_t encoded_length; // token bytes (+ PREFIXED or + FAR)
};

// The preference list, best first. Prefixed fields are d * 8 + k with
// k = 3..0 (18-byte) or 7..4 (28-byte) for 2..5 field bytes; 24-byte and
// short matches are d * 16 + their low nibble; even matches d * 128 + their
// low 7 bits; wide matches put d above their first byte 0xA3..0xF3.
constexpr Encoding kPreference[45] = {
    {O128, 40, 128, 1, 0, 0x00, FAR + 6},      // 1  far, repeated
    {O48, 12, 48, 1, 4, 0x8, 2},               // 2  24-byte, repeated
    {O56, 13, 56, 1, 3, 7, PREFIXED + 3},      // 3  prefixed 28, repeated
    {O48, 20, 48, 1, 4, 0x4, 3},               // 4
    {O24, 12, 24, 0, 4, 0x8, 2},               // 5  24-byte
    {O12, 4, 12, 0, 4, 0x7, 1},                // 6  short
    {O56, 21, 56, 1, 3, 6, PREFIXED + 4},      // 7
    {O64, 40, 64, 0, 0, 0x00, FAR + 6},        // 8  far
    {O48, 28, 48, 1, 4, 0x0, 4},               // 9
    {O56, 29, 56, 1, 3, 5, PREFIXED + 5},      // 10
    {O28, 13, 28, 0, 3, 7, PREFIXED + 3},      // 11 prefixed 28
    {O36, 13, 36, 1, 3, 3, PREFIXED + 3},      // 12 prefixed 18, repeated
    {O56, 37, 56, 1, 3, 4, PREFIXED + 6},      // 13
    {O24, 20, 24, 0, 4, 0x4, 3},               // 14
    {O16, 12, 16, 0, 4, 0x2, 2},               // 15
    {O8, 4, 8, 0, 4, 0xB, 1},                  // 16
    {O36, 21, 36, 1, 3, 2, PREFIXED + 4},      // 17
    {O28, 21, 28, 0, 3, 6, PREFIXED + 4},      // 18
    {O14, 9, 14, 0, 7, 0x5C, 2},               // 19 even
    {O36, 29, 36, 1, 3, 1, PREFIXED + 5},      // 20
    {O24, 28, 24, 0, 4, 0x0, 4},               // 21
    {O18, 13, 18, 0, 3, 3, PREFIXED + 3},      // 22 prefixed 18
    {O12, 12, 12, 0, 4, 0x6, 2},               // 23
    {O28, 29, 28, 0, 3, 5, PREFIXED + 5},      // 24
    {O16, 20, 16, 0, 4, 0x1, 3},               // 25
    {O36, 37, 36, 1, 3, 0, PREFIXED + 6},      // 26
    {O28, 37, 28, 0, 3, 4, PREFIXED + 6},      // 27
    {O14, 17, 14, 0, 7, 0x1C, 3},              // 28
    {O18, 21, 18, 0, 3, 2, PREFIXED + 4},      // 29
    {O16, 24, 16, 0, 8, 0xA3, 4},              // 30 wide
    {O12, 20, 12, 0, 4, 0x5, 3},               // 31
    {O8, 12, 8, 0, 4, 0xA, 2},                 // 32
    {O4, 4, 4, 0, 4, 0xF, 1},                  // 33
    {O18, 29, 18, 0, 3, 1, PREFIXED + 5},      // 34
    {O14, 24, 14, 0, 8, 0xB3, 4},              // 35
    {O18, 37, 18, 0, 3, 0, PREFIXED + 6},      // 36
    {O12, 24, 12, 0, 8, 0xC3, 4},              // 37
    {O6, 9, 6, 0, 7, 0x4C, 2},                 // 38
    {O8, 20, 8, 0, 4, 0x9, 3},                 // 39
    {O10, 24, 10, 0, 8, 0xD3, 4},              // 40
    {O8, 24, 8, 0, 8, 0xE3, 4},                // 41
    {O6, 17, 6, 0, 7, 0x0C, 3},                // 42
    {O4, 12, 4, 0, 4, 0xE, 2},                 // 43
    {O6, 24, 6, 0, 8, 0xF3, 4},                // 44
    {O4, 20, 4, 0, 4, 0xD, 3},                 // 45
};

} // namespace

TvStatus MatchFinder_Init(MatchFinder *finder, const Index *index, IndexScratch *scratch, const uint8_t *source,
                          uint64_t size)
{
    finder->index = index;
    finder->scratch = scratch;
    finder->GLOBAL_SourceBlock = source;
    finder->GLOBAL_SourceSize = size;
    finder->GLOBAL_CurrentPositionForReading_TAILforLookAhead = source;
    const int32_t threads = index->settings->threads;
    const uint32_t count = threads < 1 ? 1 : (uint32_t)threads > COMPRESS_MAX_THREADS ? COMPRESS_MAX_THREADS : (uint32_t)threads;
    // Only the trees of a mapped swap file may outgrow the memory that caches them.
    uint64_t memory = UINT64_MAX;
    const bool mapped = index->store == STORE_MAPPED;
    Pool_StartWalks(index);
    if (mapped && !Platform_AvailableMemory(&memory))
        memory = UINT64_MAX;
    uint64_t largest = 0;
    for (int k = 0; k < ORDER_COUNT; k++)
        largest = Pool_OrderBytes(index, k) > largest ? Pool_OrderBytes(index, k) : largest;
    const LaneSchedule schedule = Lanes_ScheduleFor(size, mapped ? Pool_UsedBytes(index) : 0, largest, memory);
    return Lanes_Start(index, scratch, source, size, count, schedule, &finder->lanes);
}

TvStatus MatchFinder_End(MatchFinder *finder)
{
    const TvStatus status = Lanes_Stop(finder->lanes);
    finder->lanes = nullptr;
    return status;
}

TvStatus SearchIntoSlidingWindow(MatchFinder *finder, uint32_t &repeat_count, uint32_t &encoded_length,
                                 uint64_t &token_value, uint32_t &match_length, const uint8_t *window_base,
                                 const uint8_t *pos)
{
    repeat_count = 0;
    encoded_length = 0;
    token_value = 0;
    match_length = 0;
    finder->GLOBAL_CurrentPositionForReading_TAILforLookAhead = pos;
    Candidates found;
    TV_FORWARD_IF_ERROR(Lanes_Candidates(finder->lanes, (uint64_t)(pos - finder->GLOBAL_SourceBlock), &found));
    finder->GLOBAL_CurrentPositionForReading_TAILforLookAhead = pos + 1;
    ChooseMatch(found, (uint64_t)(pos - window_base), repeat_count, encoded_length, token_value, match_length);
    return TV_OK;
}

// A width-w match may reach back 2^w - 1 bytes, but never before the window
// base. A distance of 0 (no candidate) fails d >= length. The 128-byte
// encoding also needs the 64-byte record, which a valid index always has
// when the 128-byte BB has a candidate.
void ChooseMatch(const Candidates &found, uint64_t to_base, uint32_t &repeat_count, uint32_t &encoded_length,
                 uint64_t &token_value, uint32_t &match_length)
{
    for (const Encoding &e : kPreference) {
        const uint64_t d = found.distance[e.order];
        const uint64_t reach = (1ull << e.width) - 1;
        if ((int64_t)d < (int64_t)e.length || d > reach || d > to_base)
            continue;
        if (e.order == O128 && !found.record[O64])
            continue;
        token_value = (d << e.shift) + e.add;
        encoded_length = e.encoded_length;
        match_length = e.length;
        repeat_count = e.repeat;
        return;
    }
}
