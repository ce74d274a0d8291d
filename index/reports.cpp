// reports.cpp - the move of repeated building blocks into the DEFRAGMENTED B-trees, and the builder's statistics and console reports.
//
// The move. After the sweep of a pass, every temporary tree of the pass's
// slot range holds each distinct BB of its slot once, with its count of
// sightings (0 for one, 2 and up for more). The move walks each tree in
// post-order, children right to left (child 2, child 1, child 0), and hands
// every key with a count above 1 to the DEFRAGMENTED tree of the same slot
// in the order's hash pool, count included. The walk is fixed because it
// fixes the sequence of DEFRAGMENTED insertions, and so the shape of every
// DEFRAGMENTED tree, the pool's layout and every figure printed from it.
//
// The walk takes the tree apart as it descends: a child reference is set
// to 0 in the stored node at the moment the walk enters that child, and a
// one-key node's child reference 2 (a leftover of a split, pointing at a
// node that now hangs under another parent) is cleared before anything else
// so it is never followed. A node's keys are processed once all its
// children are done, key slot 0 first.
//
// Shape. Temporary trees always live in memory (their references are
// addresses into the Target Buffer), so the walk reads their nodes in place
// instead of copying each into LEAF; the insertion into the DEFRAGMENTED
// tree, which does use LEAF, therefore cannot disturb the node being taken
// apart, and no backup copy of it is needed. The walk keeps an explicit
// stack of (node, next child to try) in the scratch, with the traversal
// depth limit of 24,576 nodes (TV_TRAVERSAL_STACK_OVERFLOW beyond). The slot of a moved key is the temporary tree's slot: the
// BB hashes to the same number in both pools, so it is not hashed again.
// The move is bound by memory latency (a tree's root node is a random
// access), so the slots of the pass are queued some trees ahead of the walk
// and the root nodes prefetched when queued: both lines that the walk of a
// single leaf reads, its child references and its first key's count (for
// the longer keys a line or two on). The marked lines are taken a word of
// the bitmap at a time. Together these took the move of a 16 MiB build
// from 1,054-1,129 to 847-861 samples on one thread and from 2,141-2,405
// to 1,738-1,975 on two (perf, 999 Hz). The DEFRAGMENTED tree of a
// slot gets all its keys in the one walk of the slot's temporary tree, so
// it is rooted afterwards, into the sink the caller gives (RootSink): the
// slots come in ascending order, as the sink needs them.
//
// The bytes a move will take. Where several threads move the ranges of a
// pass into the swap file at once, each must know where its range's nodes
// begin: the sum of the bytes of the ranges before it. The bytes of a
// range are found by a walk of its trees that changes nothing (the same
// walk, without taking them apart), whose repeated keys go, in the same
// sequence, into a copy of each DEFRAGMENTED tree in a small store of the
// thread's own. The copy takes the shape of the real tree, which depends
// on nothing but the sequence of keys, and so the same nodes. The walk
// lists the keys it meets (slot and record), so that the move itself runs
// down that list, with the records fetched ahead, instead of walking the
// trees a second time; the trees are then not taken apart, and their roots
// and line marks are cleared afterwards.
//
// Invariants after a move: no set root and no marked line is left in the
// pass's range of hash pool 15 (the next pass starts from a zero pool
// without clearing it), and the rooted-tree count has grown by the trees
// that the move rooted, each put into the sink.
#include "build_state.h"

#include <cstdio>
#include <cstring>

#include "console.h"
#include "platform.h"
#include "unaligned.h"

namespace {

const uint64_t NOT_INDEXED = ~uint64_t{0}; // histogram mark of a length that is not indexed

// Trees whose first node is being fetched while the move works on an
// earlier one; the queue holds them plus the up to 8 roots of one line.
enum { MOVE_AHEAD = 16, MOVE_QUEUE = 32 };
static_assert((int)MOVE_AHEAD + (int)SLOTS_PER_LINE <= (int)MOVE_QUEUE, "one line's roots must fit behind the trees in flight");

// Post-order, right-to-left walk of the temporary tree at root, handing
// each node to keys_of_node once its children are done. Taken apart
// (take_apart), the walk clears every child reference it follows and a
// one-key node's stale third one; otherwise nothing of the tree changes,
// and the walk is the same, since a one-key node's third reference is
// never followed.
template <bool take_apart, typename Length, typename KeysOfNode>
TvStatus WalkTree(IndexScratch *scratch, Length L, uint64_t root, KeysOfNode keys_of_node)
{
    uint8_t *enter = (uint8_t *)(uintptr_t)root;
    // Most trees are a single leaf, whose child references are all 0 (a
    // node with a child 0 has children): its keys go without a walk.
    if (get_unaligned_le64(enter) == 0)
        return keys_of_node(enter);
    uint8_t **const node_stack = scratch->traversal_node;
    int8_t *const next_child = scratch->traversal_next;
    int depth = 0;
    for (;;) {
        if (enter != nullptr) {
            if (depth == TRAVERSAL_STACK_NODES)
                return TV_TRAVERSAL_STACK_OVERFLOW;
            const bool two_keys = enter[KeySlotOffset(L, 1)] != 0;
            if (take_apart && !two_keys)
                put_unaligned_le64(enter + 16, 0);
            node_stack[depth] = enter;
            next_child[depth] = two_keys ? 2 : 1;
            depth++;
            enter = nullptr;
        }
        if (depth == 0)
            return TV_OK;
        uint8_t *node = node_stack[depth - 1];
        int8_t &next = next_child[depth - 1];
        while (next >= 0) {
            uint8_t *reference = node + 8 * next;
            next--;
            uint64_t child = get_unaligned_le64(reference);
            if (child != 0) {
                if (take_apart)
                    put_unaligned_le64(reference, 0);
                enter = (uint8_t *)(uintptr_t)child;
                break;
            }
        }
        if (enter == nullptr) {
            TV_FORWARD_IF_ERROR(keys_of_node(node));
            depth--;
        }
    }
}

// The keys of a temporary node, key slot 0 first, each handed to key(record).
template <typename Length, typename Key> TvStatus ForEachKey(Length L, const uint8_t *node, Key key)
{
    for (int k = 0; k < 2; k++) {
        const uint8_t *record = node + KeySlotOffset(L, k);
        if (record[0] == 0)
            break;
        TV_FORWARD_IF_ERROR(key(record));
    }
    return TV_OK;
}

template <typename Length> bool SeenTwiceOrMore(const uint8_t *record, Length L)
{
    return get_unaligned_le64(record + RecordFieldOffset(L)) > 1;
}

// A key seen twice or more goes into the DEFRAGMENTED tree at *root.
template <typename Length>
TvStatus MoveKey(Index *index, IndexScratch *scratch, MoveTally *tally, uint64_t *root, Length L,
                 const uint8_t *record)
{
    tally->repeated++;
    const bool was_empty = *root == 0;
    TV_FORWARD_IF_ERROR(Insert_Defragmented(index, scratch, root, L, record));
    if (was_empty)
        tally->rooted++;
    return TV_OK;
}

// The temporary trees of the slots [first_slot, end_slot) of hash pool 15,
// in ascending slot order, each handed to tree(n, root) with its slot. The
// marked lines are found a 64-bit word of the dirty-line bitmap at a time
// (ForEachDirtyLine; with take_lines their marks cleared then). A slot is queued MOVE_AHEAD
// trees before its tree is handed on, and its root node is prefetched then,
// a random access: the line of its child references and the line of its
// first key's count, which for the longer keys lies a line or more further
// on, and which every tree's walk reads (most trees are a single leaf).
template <bool take_lines, typename Length, typename Tree>
TvStatus ForEachTemporaryTree(BuildState *state, Length L, uint64_t first_slot, uint64_t end_slot, Tree tree)
{
    const uint64_t *const roots = state->temp_pool;
    const uint32_t count_offset = KeySlotOffset(L, 0) + RecordFieldOffset(L);
    uint64_t queue[MOVE_QUEUE];
    uint32_t head = 0, tail = 0;
    TV_FORWARD_IF_ERROR(ForEachDirtyLine<take_lines>(state, FirstLine(first_slot), EndLine(end_slot), [&](uint64_t line) {
        // The line's set slots as bits, gathered without a branch per
        // slot: which slots are set follows no pattern.
        const uint64_t from = line * SLOTS_PER_LINE, to = LineEndSlot(state, line);
        unsigned set = 0;
        for (uint64_t n = from; n < to; n++)
            set |= (unsigned)(roots[n] != 0) << (n - from);
        for (; set != 0; set &= set - 1) {
            const uint64_t n = from + (uint64_t)__builtin_ctz(set);
            const uint8_t *const node = (const uint8_t *)(uintptr_t)roots[n];
            __builtin_prefetch(node, 1);
            __builtin_prefetch(node + count_offset, 1);
            queue[tail++ % MOVE_QUEUE] = n;
        }
        while (tail - head > MOVE_AHEAD) {
            const uint64_t n = queue[head++ % MOVE_QUEUE];
            TV_FORWARD_IF_ERROR(tree(n, roots[n]));
        }
        return TV_OK;
    }));
    while (tail != head) {
        const uint64_t n = queue[head++ % MOVE_QUEUE];
        TV_FORWARD_IF_ERROR(tree(n, roots[n]));
    }
    return TV_OK;
}

// MoveRepeatedKeys for key length L, compiled for each indexed one.
template <typename Length>
TvStatus MoveTrees(BuildState *state, IndexScratch *scratch, MoveTally *tally, Length L, uint64_t first_slot,
                   uint64_t end_slot, RootSink *sink)
{
    Index *const index = state->index;
    return ForEachTemporaryTree<true>(state, L, first_slot, end_slot, [&](uint64_t n, uint64_t root) {
        uint64_t defrag = 0;
        // Each key counts as a key handled; those seen twice or more are moved.
        const TvStatus status = WalkTree<true>(scratch, L, root, [&](const uint8_t *node) {
            return ForEachKey(L, node, [&](const uint8_t *record) {
                tally->keys++;
                return SeenTwiceOrMore(record, L) ? MoveKey(index, scratch, tally, &defrag, L, record) : TV_OK;
            });
        });
        if (defrag != 0)
            RootSink_Put(sink, (uint32_t)n, defrag);
        TV_FORWARD_IF_ERROR(status);
        state->temp_pool[n] = 0;
        return TV_OK;
    });
}

// Room for one more key in the list, keeping what it holds.
bool GrowKeyList(KeyList *list)
{
    if (list->count < list->capacity)
        return true;
    const uint64_t capacity = list->capacity > 0 ? 2 * list->capacity : 4096;
    ListedKey *const keys = (ListedKey *)realloc(list->keys, capacity * sizeof(ListedKey));
    if (keys == nullptr)
        return false;
    list->keys = keys;
    list->capacity = capacity;
    return true;
}

// Listed keys whose record is fetched ahead of the one being moved.
enum { LISTED_AHEAD = 16 };

// ListMove for key length L, compiled for each indexed one.
template <typename Length>
TvStatus ListTrees(BuildState *state, IndexScratch *scratch, TempStore *trees, KeyList *list, Length L,
                   uint64_t first_slot, uint64_t end_slot, uint64_t *bytes, uint64_t *keys)
{
    *bytes = *keys = 0;
    Temp_Reset(trees);
    return ForEachTemporaryTree<false>(state, L, first_slot, end_slot, [&](uint64_t n, uint64_t root) {
        if (*bytes == UINT64_MAX)
            return TV_OK;
        uint64_t copy = 0;
        TV_FORWARD_IF_ERROR(WalkTree<false>(scratch, L, root, [&](const uint8_t *node) {
            return ForEachKey(L, node, [&](const uint8_t *record) {
                ++*keys;
                if (!SeenTwiceOrMore(record, L) || trees->full)
                    return TV_OK;
                if (!GrowKeyList(list))
                    return TV_MEMORY_DENIED;
                list->keys[list->count++] = ListedKey{n, record};
                return Insert_Temporary(scratch, trees, &copy, L, record);
            });
        }));
        *bytes = trees->full ? UINT64_MAX : *bytes + (uint64_t)(trees->next - trees->start);
        Temp_Reset(trees);
        return TV_OK;
    });
}

// MoveListedKeys for key length L, compiled for each indexed one.
template <typename Length>
TvStatus MoveListed(BuildState *state, IndexScratch *scratch, MoveTally *tally, Length L, const ListedKey *keys,
                    uint64_t count, uint64_t first_slot, uint64_t end_slot, RootSink *sink)
{
    uint64_t defrag = 0;
    for (uint64_t k = 0; k < count; k++) {
        if (k + LISTED_AHEAD < count)
            __builtin_prefetch(keys[k + LISTED_AHEAD].record);
        const TvStatus status = MoveKey(state->index, scratch, tally, &defrag, L, keys[k].record);
        if (k + 1 == count || keys[k + 1].slot != keys[k].slot || status != TV_OK) {
            if (defrag != 0)
                RootSink_Put(sink, (uint32_t)keys[k].slot, defrag);
            defrag = 0;
        }
        TV_FORWARD_IF_ERROR(status);
    }
    ClearTemporaryRoots(state, first_slot, end_slot);
    return TV_OK;
}

} // namespace

void Histogram_SetUp(uint64_t *histogram)
{
    for (int k = 0; k < HISTOGRAM_CELLS; k++)
        histogram[k] = NOT_INDEXED;
    for (int i = 0; i < ORDER_COUNT; i++)
        histogram[MatchLens[i]] = 0;
}

TvStatus AppendRatioGraphRecord(const CompressionSettings *settings)
{
    if (settings->ratio_graph_path == nullptr)
        return TV_OK;
    FILE *file = fopen(settings->ratio_graph_path, "a");
    if (file == nullptr)
        return TV_RATIO_GRAPH_UNWRITABLE;
    const bool written = fprintf(file, "%s:\n", settings->input_name) >= 0;
    if (fclose(file) != 0 || !written)
        return TV_RATIO_GRAPH_UNWRITABLE;
    return TV_OK;
}

TvStatus MoveRepeatedKeys(BuildState *state, IndexScratch *scratch, MoveTally *tally, int order, uint64_t first_slot,
                          uint64_t end_slot, RootSink *sink)
{
    const TvStatus status = WithKeyLength((uint32_t)MatchLens[order], [&](auto length) {
        return MoveTrees(state, scratch, tally, length, first_slot, end_slot, sink);
    });
    // A move that stops at a full pool leaves the roots of the trees it did
    // not finish, some in lines no longer marked dirty, which the clearing
    // of dirty lines would miss: a later sweep of these slots would grow
    // them again over the reset Target Buffer.
    if (status != TV_OK)
        memset(state->temp_pool + first_slot, 0, (size_t)(end_slot - first_slot) * sizeof(uint64_t));
    return status;
}

TvStatus ListMove(BuildState *state, IndexScratch *scratch, TempStore *trees, KeyList *list, int order,
                  uint64_t first_slot, uint64_t end_slot, uint64_t *bytes, uint64_t *keys)
{
    return WithKeyLength((uint32_t)MatchLens[order], [&](auto length) {
        return ListTrees(state, scratch, trees, list, length, first_slot, end_slot, bytes, keys);
    });
}

TvStatus MoveListedKeys(BuildState *state, IndexScratch *scratch, MoveTally *tally, int order, const ListedKey *keys,
                        uint64_t count, uint64_t first_slot, uint64_t end_slot, RootSink *sink)
{
    return WithKeyLength((uint32_t)MatchLens[order], [&](auto length) {
        return MoveListed(state, scratch, tally, length, keys, count, first_slot, end_slot, sink);
    });
}

void PrintClosingLines(const BuildState *state, uint32_t L)
{
    char rooted[27], inserted[27], length[27];
    _ui64toaTAVUzerocomma(state->rooted, rooted, 10);
    Console_Printf(state->console, "DONE; %s DEFRAGMENTED B-trees have been rooted so far.\n", rooted + 12);
    _ui64toaTAVUzerocomma(L, length, 10);
    Console_Printf(state->console, "            %s TotalNonUnique (of length %s) keys have been inserted into DEFRAGMENTED B-trees.\n",
           _ui64toaTAVUcomma(state->histogram[L], inserted, 10), length + 23);
}

namespace {

void PrintHistogram(FILE *console, const uint64_t *histogram)
{
    Console_Printf(console, "Histogram (rotate it 90 degrees clockwise) of Unique-Building-Blocks appearing 2[+] times (e.g. "
           "'alfalfa-alfa' stream has 1 BB with length 4 appearing 3 times thus adding 1 to the count for {004]):\n");
    char value[27], length[27];
    size_t width = 1;
    for (int i = 0; i < ORDER_COUNT; i++) {
        size_t w = strlen(_ui64toaTAVUcomma(histogram[MatchLens[i]], value, 10));
        if (w > width)
            width = w;
    }
    for (int k = HISTOGRAM_CELLS - 1; k >= 1; k--) {
        if (histogram[k] == NOT_INDEXED)
            continue;
        const char *text = _ui64toaTAVUcomma(histogram[k], value, 10);
        _ui64toaTAVUzerocomma((uint64_t)k, length, 10);
        Console_Printf(console, "%*s%s{%s]\n", (int)(width - strlen(text)), "", text, length + 23);
    }
}

// Whole seconds since the passes began, plus one so that a rate never
// divides by zero. A calendar clock set back during the build would make
// the difference negative; it then counts as no time at all.
uint64_t SecondsSinceStart(const Index *index)
{
    const int64_t elapsed = Platform_CalendarSeconds() - index->time1;
    return elapsed > 0 ? (uint64_t)elapsed + 1 : 1;
}

void PrintSpeedLine(const BuildState *state)
{
    char snips[27], count[27], elapsed[27];
    const uint64_t keys = state->keys;
    const uint64_t seconds = SecondsSinceStart(state->index);
    Console_Printf(state->console,
                   "Marrowkind: Total Searches-n-Inserts Per Second: %s SNIPS = %s keys in %s seconds\n",
                   _ui64toaTAVUcomma((uint64_t)((double)keys / (double)seconds), snips, 10),
                   _ui64toaTAVUcomma(keys, count, 10), _ui64toaTAVUcomma(seconds, elapsed, 10));
}

void PrintMemoryLines(const BuildState *state)
{
    char ratio[27], megabytes[27], target[27], passes[27], product[27];
    const uint64_t used = Pool_UsedBytes(state->index) + 1;
    Console_Printf(
        state->console, "Marrowkind: RAM needed to house B-trees (relative to the file being ripped): %sN = %sMB\n",
        _ui64toaTAVUcomma(used / state->size, ratio, 10), _ui64toaTAVUcomma((used >> 20) + 1, megabytes, 10));
    const uint64_t t = state->temp.size >> 20;
    const uint64_t p = PassCount(state->index);
    Console_Printf(state->console,
                   "Marrowkind: RAM needed to build B-trees IN ONE PASS: (Target-Buffer = %s MB) x %s passes = %sMB\n",
                   _ui64toaTAVUcomma(t, target, 10), _ui64toaTAVUcomma(p, passes, 10),
                   _ui64toaTAVUcomma(p * t, product, 10));
    Console_Printf(state->console,
                   "Note: In case of RAM in spades then may use compile option: -DSpeedUpBuilding=%llu\n",
                   (unsigned long long)(p * t));
}

void PrintInputOutputLine(const BuildState *state)
{
    char reads[27], writes[27], iops[27];
    const uint64_t seconds = SecondsSinceStart(state->index);
    const uint64_t freads = state->scratch->Node_FreadCount, fwrites = state->scratch->Node_FwriteCount;
    const uint64_t total = freads + fwrites;
    Console_Printf(state->console,
                   "Marrowkind: Total IOPS for %s 'freads' and %s 'fwrites' (of packets %d bytes long) during loading "
                   "traversing all orders: %s IOPS\n",
                   _ui64toaTAVUcomma(freads, reads, 10), _ui64toaTAVUcomma(fwrites, writes, 10), (int)MAX_NODE_SIZE,
                   _ui64toaTAVUcomma((uint64_t)((double)total / (double)seconds), iops, 10));
}

} // namespace

void PrintFinalReports(const BuildState *state)
{
    Console_Printf(state->console, "\n");
    PrintHistogram(state->console, state->histogram);
    Console_Printf(state->console, "\n");
    PrintSpeedLine(state);
    PrintMemoryLines(state);
    if (state->index->store != STORE_MEMORY)
        PrintInputOutputLine(state);
    Console_Printf(state->console, "\n");
}
