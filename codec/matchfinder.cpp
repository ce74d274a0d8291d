// matchfinder.cpp - SearchIntoSlidingWindow: one match token per position, from the DEFRAGMENTED B-trees.
//
// The window is never scanned. The index holds, per key length L (the 15
// orders of MatchLens), every building block (BB) of the source that occurs
// twice or more, as a key record whose 8-byte field starts out holding the
// occurrence count. Compression turns these records into a "latest earlier
// occurrence" table:
//
//  - Registration. Cursor k walks the source behind the encoder; when the BB
//    of length L at the cursor ends at or before the current position
//    (s + L <= pos) its record, if the BB is in the tree at all, gets s as
//    its position and the cursor moves on. Every source position is
//    registered once per order, whether the encoder looked it up or stepped
//    over it inside a match, so each record always holds the most recent
//    occurrence that no longer overlaps the bytes still to be encoded.
//  - Look-up. The 15 BBs starting at pos are looked up; a registered record
//    yields a candidate c with c + L <= pos, so a match copying L bytes from
//    c never overlaps its own output.
//  - Choice. A fixed list of the 45 encodings of the stream format, ranked by
//    source bytes covered per token byte (ties: longer first), is walked and
//    the first one whose candidate lies inside its distance width wins. A
//    match is exactly one key length (or twice a 24/18/28/64-byte token's
//    length through one repeat byte): nothing is extended by comparing bytes.
//
// How a registered record is marked. Counts never exceed 999,999,999 (< 2^30),
// so bit 63 of the field can never be set in a count. Registration stores
// (s - GLOBAL_SourceBlock) | REGISTERED_BIT; a field without bit 63 is still a
// count and never a candidate. Storing an offset instead of an address keeps
// the field independent of where the source buffer happens to lie.
//
// Invariants:
//  - Cursors only move forward and always satisfy cursor[k] + L > pos after a
//    call (everything ending at or before pos is registered).
//  - A record's field, once registered, only moves to later positions.
//  - The trees themselves never change shape during compression: only fields
//    are rewritten, in place in the internal pool, and through a whole-node
//    write of LEAF in the external one (every node read and every field write
//    of an external tree goes through the swap file).
//
// Why it is shaped this way:
//  - The result does not depend on the trees' shape, the hash size, the pool
//    size or internal versus external trees: a record is found by content,
//    and its field holds the latest registered position whatever tree holds
//    it. The stream therefore depends on the source alone.
//  - In the internal pool a record never moves, so the look-up of the BB at
//    s remembers where the record's field is, and the registration of s, L
//    bytes later, writes there without a second hash or walk. Positions the
//    encoder stepped over inside a match were never looked up and are walked
//    at registration. The external pool walks every time, so that the node
//    to write back is the one in LEAF.
//  - About 15 tree walks per source byte, each a chain of dependent loads
//    (hash slot, root node, key bytes) into memory far larger than the
//    caches: the walks of one call are queued and run in batches, with the
//    slots and root nodes of the walks ahead fetched while the current one
//    runs. Within an order they still run in position order.
//  - Window bounds are kept as distances (pos - c <= limit) rather than
//    pointers below the source start, which would not be valid pointers.
//  - All of it lives in the MatchFinder of one compression (encoder.h):
//    the cursors, the remembered look-ups and the batch, grouped by order
//    where they belong to one, so that a new finder starts from nothing.
#include "encoder.h"

#include "unaligned.h"

#include <cstddef>
#include <cstring>

namespace {

constexpr uint64_t REGISTERED_BIT = 1ull << 63;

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

// A remembered look-up of s is overwritten only by a look-up at
// s + RECALL_SLOTS or later, and the call that makes it registers s first
// (s + L <= s + 256), so no entry is lost.
static_assert((int)RECALL_SLOTS >= (int)MAX_KEY_LENGTH, "a look-up must be registered before its entry is reused");

// Walks are made in batches, so that the hash slots and root nodes of the
// coming walks are fetched from memory while the current one runs: a walk
// is a chain of dependent loads (slot, node, key bytes), and without this
// each one waits for memory in turn.
enum { SLOT_AHEAD = 16, ROOT_AHEAD = 8 };

// The result of a look-up: the distance back to the order's candidate (0:
// none) and whether the BB has a record at all.
struct Candidates {
    uint64_t distance[ORDER_COUNT];
    bool record[ORDER_COUNT];
};

// One call of SearchIntoSlidingWindow: what every walk reads, loaded once,
// the walks queued so far and what the look-ups found.
struct Call {
    MatchFinder *finder;
    const Index *index;
    IndexScratch *scratch;
    const uint64_t *pot;
    int32_t bits;
    bool internal;           // the trees are in the pool in RAM
    const uint8_t *source;   // GLOBAL_SourceBlock
    const uint8_t *end;      // one past the source's last byte
    int queued;              // walks in finder->batch
    Candidates found;
};

void MarkRegistered(const Call &c, uint8_t *field, const uint8_t *s)
{
    put_unaligned_le64(field, (uint64_t)(s - c.source) | REGISTERED_BIT);
}

void PrefetchSlot(const Call &c, MatchWalk &w)
{
    if (w.recalled)
        return;
    const uint32_t L = (uint32_t)MatchLens[w.k];
    w.slot = c.pot + ((uint64_t)w.k << c.bits) + SlotOfBlock(w.p, L, c.end, c.bits);
    __builtin_prefetch(w.slot);
}

// In the internal pool a node reference is its address: fetch the root's
// child references and first key record (the second follows in the next lines).
void PrefetchRoot(const Call &c, MatchWalk &w)
{
    if (w.recalled)
        return;
    w.root = *w.slot;
    if (c.internal && w.root != 0) {
        const uint8_t *node = (const uint8_t *)(uintptr_t)w.root;
        __builtin_prefetch(node);
        __builtin_prefetch(node + 64);
    }
}

TvStatus FinishWalk(Call &c, MatchWalk &w)
{
    const uint32_t L = (uint32_t)MatchLens[w.k];
    uint64_t node = 0;
    uint8_t *field = w.field;
    if (!w.recalled)
        TV_FORWARD_IF_ERROR(Defrag_Find(c.index, c.scratch, w.root, L, w.p, &field, &node));
    if (!w.lookup) {
        if (field) {
            MarkRegistered(c, field, w.p);
            if (!w.recalled)
                TV_FORWARD_IF_ERROR(Defrag_Commit(c.index, c.scratch, node, L));
        }
        return TV_OK;
    }
    if (c.internal)
        c.finder->order[w.k].recall[(uintptr_t)w.p % RECALL_SLOTS] = {w.p, field};
    if (!field)
        return TV_OK;
    c.found.record[w.k] = true;
    const uint64_t value = get_unaligned_le64(field);
    if (value & REGISTERED_BIT)
        c.found.distance[w.k] = (uint64_t)(w.p - c.source) - (value & ~REGISTERED_BIT);
    return TV_OK;
}

// Runs the queued walks in order, each slot fetched SLOT_AHEAD walks and
// each root ROOT_AHEAD walks before it is needed. Order matters only within
// one order index (a record must end up with the latest position), and it
// is kept.
TvStatus RunBatch(Call &c)
{
    MatchWalk *const batch = c.finder->batch;
    const int n = c.queued;
    c.queued = 0;
    for (int i = 0; i < n + SLOT_AHEAD; i++) {
        if (i < n)
            PrefetchSlot(c, batch[i]);
        const int r = i - (SLOT_AHEAD - ROOT_AHEAD);
        if (r >= 0 && r < n)
            PrefetchRoot(c, batch[r]);
        const int f = i - SLOT_AHEAD;
        if (f >= 0)
            TV_FORWARD_IF_ERROR(FinishWalk(c, batch[f]));
    }
    return TV_OK;
}

// Queues a walk, running the batch first when it is full.
TvStatus Queue(Call &c, const MatchWalk &w)
{
    if (c.queued == MATCH_BATCH)
        TV_FORWARD_IF_ERROR(RunBatch(c));
    c.finder->batch[c.queued++] = w;
    return TV_OK;
}

// Queues the registration of every BB of order k that ends at or before
// pos, and leaves the cursor at the first one that does not. In the internal
// pool a BB looked up earlier is written through the remembered field.
TvStatus QueueRegistrations(Call &c, int k, const uint8_t *pos)
{
    const uint32_t L = (uint32_t)MatchLens[k];
    OrderState &order = c.finder->order[k];
    const uint8_t *s = order.registration_cursor;
    for (; pos - s >= (ptrdiff_t)L; s++) {
        MatchWalk w = {s, nullptr, 0, nullptr, (uint8_t)k, false, false};
        const Recall &recall = order.recall[(uintptr_t)s % RECALL_SLOTS];
        if (c.internal && recall.position == s) {
            if (!recall.field)
                continue;
            w.field = recall.field;
            w.recalled = true;
        }
        TV_FORWARD_IF_ERROR(Queue(c, w));
    }
    order.registration_cursor = s;
    return TV_OK;
}

} // namespace

void MatchFinder_Init(MatchFinder *finder, const Index *index, IndexScratch *scratch, const uint8_t *source,
                      uint64_t size)
{
    memset(finder, 0, sizeof *finder);
    finder->index = index;
    finder->scratch = scratch;
    finder->GLOBAL_SourceBlock = source;
    finder->GLOBAL_SourceSize = size;
    finder->GLOBAL_CurrentPositionForReading_TAILforLookAhead = source;
    for (OrderState &order : finder->order)
        order.registration_cursor = source;
}

TvStatus SearchIntoSlidingWindow(MatchFinder *finder, uint32_t &repeat_count, uint32_t &encoded_length,
                                 uint64_t &token_value, uint32_t &match_length, const uint8_t *window_base,
                                 const uint8_t *pos)
{
    repeat_count = 0;
    encoded_length = 0;
    token_value = 0;
    match_length = 0;

    const Index *const index = finder->index;
    Call c = {finder,
              index,
              finder->scratch,
              index->GLOBAL_HASHPOT,
              index->settings->HashInBITS_GLOBAL,
              index->store == STORE_MEMORY,
              finder->GLOBAL_SourceBlock,
              finder->GLOBAL_SourceBlock + finder->GLOBAL_SourceSize,
              0,
              {}};
    for (int k = 0; k < ORDER_COUNT; k++)
        TV_FORWARD_IF_ERROR(QueueRegistrations(c, k, pos));

    // Look-ups run behind the registrations, in the same batch: a BB at pos
    // whose record was just registered sees that registration.
    finder->GLOBAL_CurrentPositionForReading_TAILforLookAhead = pos;
    const uint64_t left = (uint64_t)(c.end - pos);
    for (int k = 0; k < ORDER_COUNT; k++)
        if ((uint64_t)MatchLens[k] <= left)
            TV_FORWARD_IF_ERROR(Queue(c, MatchWalk{pos, nullptr, 0, nullptr, (uint8_t)k, true, false}));
    TV_FORWARD_IF_ERROR(RunBatch(c));
    finder->GLOBAL_CurrentPositionForReading_TAILforLookAhead = pos + 1;
    const Candidates &found = c.found;

    // Choice. A width-w match may reach back 2^w - 1 bytes, but never before
    // the window base. A distance of 0 (no candidate) fails d >= length. The
    // 128-byte encoding also needs the 64-byte record, which a valid index
    // always has when the 128-byte BB has a candidate.
    const uint64_t to_base = (uint64_t)(pos - window_base);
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
        return TV_OK;
    }
    return TV_OK;
}
