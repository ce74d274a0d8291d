// btree.cpp - descent, lookup and insertion with node splits in the order-3 B-trees.
//
// Every tree of the index is an order-3 B-tree (a 2-3 tree): a node holds
// one or two keys and two or three children, keys are unique, all leaves are
// at the same depth. Keys compare as memcmp does over their L bytes. The
// same code serves three kinds of tree:
//
//  - temporary trees in the Target Buffer, which collect every distinct
//    building block of a pass and count its sightings (0, then 2, 3, ...
//    up to 999,999,999);
//  - DEFRAGMENTED trees in the internal pool (RAM);
//  - DEFRAGMENTED trees in the swap file, reached through its mapping like
//    memory, or, where it cannot be mapped, by a positioned read for every
//    node visited and a positioned write for every change.
//
// Insertion is the classic bottom-up 2-3 insertion. The descent records each
// node it passes with the direction taken (0, 8 or 16: the byte offset of
// the child reference) on a bounded stack. A key that is not present goes
// into its leaf; a full leaf splits around the median of its two keys and
// the new one, and the median is carried up the recorded path, splitting
// full parents on the way, until a parent with room takes it or a new root
// is made above the old one.
//
// Why the code is shaped like this:
//
//  - The trees live in memory or on disk, and node references are addresses
//    or file offsets, so every change of a swap-file node goes through
//    Node_Read/Node_Write in the scratch's LEAF. That keeps one insertion
//    path for all stores, and for the swap file it yields exactly the
//    positioned reads and writes that the I/O counts report: a changed
//    field alone where the rest of the node stays (a new key in a leaf's
//    free slot, the first key of a fresh node, the child references of a
//    new root), the whole node otherwise. A node in memory is changed in
//    place instead (NodeToChange), and writing it back whole is then
//    nothing to do: the same bytes without two copies of up to 298 bytes
//    per node changed.
//  - Keys compare 8 bytes at a time as big-endian words (Key_Compare), with
//    no call and no loop over bytes: most comparisons are decided by the
//    first word. In the temporary trees, whose nodes are in the cache while
//    their bucket is swept, a descent reads the first words (leads) of both
//    keys of a node at once and takes the direction from them without a
//    branch, unless a lead equals the key's; a crowded slot's tree (8
//    positions a slot at 128 MiB) sends a key either way about as often.
//  - A new key's record is put together where it goes (PlaceRecord): the
//    key bytes are copied once, from the sweep's gathered copy into the
//    node, not first into a record and then into the node. Records and keys
//    of a length known when compiled are copied 16 bytes at a time
//    (CopyRecord), not by string moves.
//  - The insertion is compiled once for each indexed key length
//    (WithKeyLength): node sizes, record sizes and offsets are then
//    constants, and the copies of key records a few moves instead of calls
//    of memcpy with a length known only at run time.
//  - A sighting of a key that a temporary tree's root holds, the most
//    common insertion of all, raises the count without a descent; the
//    sweeps do that inline before calling the insertion
//    (Temporary_RaiseAtRoot, index_internal.h, beside the counting rule).
//  - Fresh nodes are all zero (both stores keep every byte past their bump
//    pointer zero), so only fields that differ from zero are written. In
//    memory a split's new node and a new root are put together where they
//    lie: the new node was built in LEAFNEW, zeroed first, and then copied
//    whole, and the root's key copied in from the carry, two string moves
//    and a string store of up to 298 bytes each that took a fifth of the
//    temporary insertions' samples at 8 positions a slot.
//  - A node that is split keeps the bytes of its old second key behind an
//    empty marker, and its third child reference keeps a stale value: every
//    reader tells one key from two by that marker alone.
//  - Descents only compare, so in memory they read nodes where they lie
//    instead of copying them into LEAF first; a memory copy would cost up to
//    298 bytes per level on the hottest paths (the builder's sweep and the
//    match finder).
//  - The match finder's look-ups in memory and in the mapped swap file
//    (Defrag_Find) walk with a loop of their own, compiled per key length
//    like the insertion, that keeps no path and fetches all the lines of a
//    node below the root at once as soon as its reference is known: the
//    look-ups that go past a root's first key are the slow ones at large
//    inputs (one in eight at 64 MiB of text), and each step's second key
//    would otherwise wait for a line of its own.
//  - The stack is a fixed array in the caller's scratch. A valid tree of
//    this index can never be 12,288 levels deep, so running out means a
//    corrupt tree; the walk then fails (TV_DESCENT_STACK_OVERFLOW) rather
//    than walking on.
//  - Everything an operation changes besides the tree it is given lies in
//    its scratch (LEAF, LEAFNEW, the stack, the counters) or, for a
//    DEFRAGMENTED insertion, in the pool's allocation pointer; so walks of
//    different trees with different scratches never meet.
#include "index_internal.h"

#include <cstring>
#include <utility>

#include "unaligned.h"

enum { DESCENT_MAX_PAIRS = DESCENT_STACK_ENTRIES / 2 };

enum { KEY_ABSENT = -1 };

// The tree an insertion works on: where its nodes live and come from. A
// temporary tree has temp set (its nodes are in memory and come from the
// Target Buffer); a DEFRAGMENTED one has temp null and index set (its nodes
// come from the pool, in memory or in the swap file).
struct Tree {
    Index *index;
    IndexScratch *scratch;
    NodeStore store;
    TempStore *temp;
};

// The bytes of the node at ref: in memory the node itself; in the swap
// file the node itself in the mapping, or a read into LEAF without it, both
// counted.
static TvStatus ViewNode(const Index *index, IndexScratch *scratch, NodeStore store, uint64_t ref, uint32_t L,
                         const uint8_t **view)
{
    if (store == STORE_MEMORY) {
        *view = (const uint8_t *)(uintptr_t)ref;
        return TV_OK;
    }
    if (store == STORE_MAPPED) {
        *view = index->swap_map + ref;
        scratch->Node_FreadCount++;
        return TV_OK;
    }
    TV_FORWARD_IF_ERROR(Node_Read(index, scratch, store, ref, L));
    *view = scratch->LEAF;
    return TV_OK;
}

static TvStatus RecordStep(IndexScratch *scratch, uint64_t ref, uint64_t direction)
{
    if (scratch->descent_pairs == DESCENT_MAX_PAIRS)
        return TV_DESCENT_STACK_OVERFLOW;
    scratch->descent[2 * scratch->descent_pairs] = ref;
    scratch->descent[2 * scratch->descent_pairs + 1] = direction;
    scratch->descent_pairs++;
    return TV_OK;
}

// The first 8 bytes of the L >= 4 key bytes at key as a big-endian number,
// or for a key shorter than 8 its first and last 4: keys whose leads differ
// compare as their leads do, and for L <= 8 equal leads are equal keys.
static inline uint64_t KeyLead(const uint8_t *key, uint32_t L)
{
    if (L < 8)
        return (uint64_t)__builtin_bswap32(get_unaligned_le32(key)) << 32 |
               __builtin_bswap32(get_unaligned_le32(key + L - 4));
    return __builtin_bswap64(get_unaligned_le64(key));
}

// The key slot (0 or 1) of the node at bytes that holds the L key bytes at
// key, or KEY_ABSENT with *direction the offset of the child reference to
// follow: the keys compared one after the other, the second only where
// the first is passed.
template <typename Length>
static inline __attribute__((always_inline)) int CompareInNode(const uint8_t *bytes, Length L, const uint8_t *key,
                                                               uint64_t *direction)
{
    int c = Key_Compare(bytes + KeySlotOffset(L, 0) + 1, key, L);
    if (c == 0)
        return 0;
    if (c > 0) {
        *direction = 0;
        return KEY_ABSENT;
    }
    if (bytes[KeySlotOffset(L, 1)] == 0) {
        *direction = 8;
        return KEY_ABSENT;
    }
    c = Key_Compare(bytes + KeySlotOffset(L, 1) + 1, key, L);
    if (c == 0)
        return 1;
    *direction = c > 0 ? 8 : 16;
    return KEY_ABSENT;
}

// Walks from root towards the L key bytes at key. *found receives the key
// slot (0 or 1) that holds the key, with *ref and *view naming its node; or
// KEY_ABSENT, and then the last recorded pair names the leaf and the empty
// child reference that the key belongs in. root is not 0. With `warm` the
// nodes are in the cache (a temporary tree of the bucket being swept):
// the leads of both keys of a node are then read at once and, unless one
// of them equals the key's, give the direction without a branch on
// either comparison, where the comparisons one after the other, each as
// likely one way as the other in a crowded slot's tree, mispredicted about
// once a level. Nodes far from the cache keep the comparisons one after
// the other, which read the second key only where the first is passed.
template <typename Length>
static TvStatus Descend(const Index *index, IndexScratch *scratch, NodeStore store, uint64_t root, Length L,
                        const uint8_t *key, bool warm, int *found, uint64_t *ref, const uint8_t **view)
{
    scratch->descent_pairs = 0;
    const uint64_t lead = KeyLead(key, L);
    uint64_t node = root;
    for (;;) {
        const uint8_t *bytes;
        TV_FORWARD_IF_ERROR(ViewNode(index, scratch, store, node, L, &bytes));
        uint64_t direction;
        if (warm) {
            const uint64_t lead0 = KeyLead(bytes + KeySlotOffset(L, 0) + 1, L);
            const uint64_t lead1 = KeyLead(bytes + KeySlotOffset(L, 1) + 1, L);
            const bool two = bytes[KeySlotOffset(L, 1)] != 0;
            if (((lead0 == lead) | (two & (lead1 == lead))) == 0) {
                direction = (uint64_t)(lead > lead0) * 8 + (uint64_t)(two & (lead > lead1)) * 8;
                TV_FORWARD_IF_ERROR(RecordStep(scratch, node, direction));
                node = get_unaligned_le64(bytes + direction);
                if (node == 0) {
                    *found = KEY_ABSENT;
                    return TV_OK;
                }
                continue;
            }
        }
        const int slot = CompareInNode(bytes, L, key, &direction);
        if (slot != KEY_ABSENT) {
            *ref = node;
            *view = bytes;
            *found = slot;
            return TV_OK;
        }
        TV_FORWARD_IF_ERROR(RecordStep(scratch, node, direction));
        node = get_unaligned_le64(bytes + direction);
        if (node == 0) {
            *found = KEY_ABSENT;
            return TV_OK;
        }
    }
}

// A new node of the tree in *ref: from the temporary store (0 and temp->full
// set when it is full), or from the pool (TV_POOL_FULL when it is full).
static TvStatus AllocateNode(const Tree &tree, uint32_t ns, uint64_t *ref)
{
    if (tree.temp != nullptr) {
        *ref = (uint64_t)(uintptr_t)Temp_Allocate(tree.temp, ns);
        if (*ref == 0)
            tree.temp->full = true;
        return TV_OK;
    }
    *ref = Pool_Allocate(tree.index, tree.scratch, ns);
    return *ref != 0 ? TV_OK : TV_POOL_FULL;
}

// The bytes of the node at ref that an insertion is to change: in memory
// the node itself, changed in place; in the swap file its copy in LEAF,
// written back extent by extent.
template <typename Length> static TvStatus NodeToChange(const Tree &tree, uint64_t ref, Length L, uint8_t **bytes)
{
    if (tree.store == STORE_MEMORY) {
        *bytes = (uint8_t *)(uintptr_t)ref;
        return TV_OK;
    }
    TV_FORWARD_IF_ERROR(Node_Read(tree.index, tree.scratch, tree.store, ref, L));
    *bytes = tree.scratch->LEAF;
    return TV_OK;
}

// Writes an extent of a node; one changed in place is there already.
static inline __attribute__((always_inline)) TvStatus WriteNode(const Tree &tree, uint64_t node, uint32_t offset,
                                                                 const void *bytes, uint32_t length)
{
    if (tree.store == STORE_MEMORY && bytes == (const uint8_t *)(uintptr_t)node + offset)
        return TV_OK;
    return Node_Write(tree.index, tree.scratch, tree.store, node, offset, bytes, length);
}

static TvStatus WriteReference(const Tree &tree, uint64_t node, uint32_t offset, uint64_t value)
{
    uint8_t bytes[8];
    put_unaligned_le64(bytes, value);
    return WriteNode(tree, node, offset, bytes, 8);
}

// Copies the n bytes of a record or a key between places that do not
// overlap. For a length known when compiled and of 32 bytes or more, 16
// bytes at a time with the last 16 ending at the end: the records of the
// longer keys (73 to 137 bytes) take a few moves each, where a copy of
// their size was a string move whose start-up cost more than the copy.
template <uint32_t n, size_t... chunk>
static inline __attribute__((always_inline)) void CopyChunks(uint8_t *to, const uint8_t *from,
                                                             std::index_sequence<chunk...>)
{
    (copy_unaligned_16(to + 16 * chunk, from + 16 * chunk), ...);
    copy_unaligned_16(to + n - 16, from + n - 16);
}
template <typename Length> struct KnownLength {
    static constexpr uint32_t value = 0; // known only when run
};
template <uint32_t N> struct KnownLength<FixedLength<N>> {
    static constexpr uint32_t value = N;
};
template <typename Length, uint32_t extra>
static inline __attribute__((always_inline)) void CopyKeyBytes(uint8_t *to, const uint8_t *from, Length L)
{
    constexpr uint32_t n = KnownLength<Length>::value + extra;
    if constexpr (KnownLength<Length>::value != 0 && n >= 32)
        CopyChunks<n>(to, from, std::make_index_sequence<(n - 1) / 16>{});
    else
        memcpy(to, from, L + extra);
}
// A whole key record (L + 9 bytes).
template <typename Length>
static inline __attribute__((always_inline)) void CopyRecord(uint8_t *to, const uint8_t *from, Length L)
{
    CopyKeyBytes<Length, 9>(to, from, L);
}

// A key of a temporary tree was sighted `sightings` times more: its count
// grows in place.
template <typename Length>
static void RaiseCount(uint64_t node, Length L, int slot, const uint8_t *view, uint64_t sightings)
{
    uint8_t *field = (uint8_t *)(uintptr_t)node + KeySlotOffset(L, slot) + RecordFieldOffset(L);
    put_unaligned_le64(field, RaisedCountBy(get_unaligned_le64(view + KeySlotOffset(L, slot) + RecordFieldOffset(L)),
                                            sightings));
}

// Where the record of a new node's first key is put together: in the node
// itself in memory, in `spare` otherwise (written by WriteNode after).
template <typename Length> static inline uint8_t *FirstRecordOf(const Tree &tree, uint64_t node, Length L, uint8_t *spare)
{
    return tree.store == STORE_MEMORY ? (uint8_t *)(uintptr_t)node + KeySlotOffset(L, 0) : spare;
}

// Where the new node at node, of ns bytes, is put together whole: in
// memory the node itself, which is all zero as it comes; otherwise
// `scratch_node` zeroed, written by WriteNode after.
static inline uint8_t *FreshNodeOf(const Tree &tree, uint64_t node, uint8_t *scratch_node, uint32_t ns)
{
    if (tree.store == STORE_MEMORY)
        return (uint8_t *)(uintptr_t)node;
    memset(scratch_node, 0, ns);
    return scratch_node;
}

// Steps 7 and 8 of an insertion: the leaf at recorded pair `level` has split
// into itself and the new right node `right`, and `carry` is the median on
// its way up. Stops early when a temporary store runs out (temp->full).
template <typename Length>
static TvStatus CarryUp(const Tree &tree, uint64_t *slot, Length L, uint32_t level, uint8_t *carry, uint8_t *spare,
                        uint64_t right)
{
    const uint32_t ns = NodeSize(L), rs = L + 9;
    IndexScratch *const scratch = tree.scratch;
    uint8_t *const leaf_new = scratch->LEAFNEW;
    while (level > 0) {
        level--;
        uint64_t parent = scratch->descent[2 * level];
        uint64_t d = scratch->descent[2 * level + 1];
        uint8_t *leaf;
        TV_FORWARD_IF_ERROR(NodeToChange(tree, parent, L, &leaf));
        uint8_t *const key0 = leaf + KeySlotOffset(L, 0);
        uint8_t *const key1 = leaf + KeySlotOffset(L, 1);
        uint64_t child1 = get_unaligned_le64(leaf + 8);
        uint64_t child2 = get_unaligned_le64(leaf + 16);
        if (key1[0] == 0) { // room in the parent
            if (d == 0) {
                CopyRecord(key1, key0, L);
                CopyRecord(key0, carry, L);
                put_unaligned_le64(leaf + 16, child1);
                put_unaligned_le64(leaf + 8, right);
            } else {
                CopyRecord(key1, carry, L);
                put_unaligned_le64(leaf + 16, right);
            }
            return WriteNode(tree, parent, 0, leaf, ns);
        }
        uint64_t split;
        TV_FORWARD_IF_ERROR(AllocateNode(tree, ns, &split));
        if (split == 0)
            return TV_OK;
        uint8_t *const fresh = FreshNodeOf(tree, split, leaf_new, ns);
        uint8_t *const new_key0 = fresh + KeySlotOffset(L, 0);
        if (d == 0) { // carry < k0 < k1: k0 goes up
            CopyRecord(new_key0, key1, L);
            put_unaligned_le64(fresh + 0, child1);
            put_unaligned_le64(fresh + 8, child2);
            CopyRecord(spare, key0, L);
            CopyRecord(key0, carry, L);
            put_unaligned_le64(leaf + 8, right);
        } else if (d == 8) { // k0 < carry < k1: the carry goes on up
            CopyRecord(new_key0, key1, L);
            put_unaligned_le64(fresh + 0, right);
            put_unaligned_le64(fresh + 8, child2);
            CopyRecord(spare, carry, L);
        } else { // k0 < k1 < carry: k1 goes up
            CopyRecord(new_key0, carry, L);
            put_unaligned_le64(fresh + 0, child2);
            put_unaligned_le64(fresh + 8, right);
            CopyRecord(spare, key1, L);
        }
        key1[0] = 0;
        TV_FORWARD_IF_ERROR(WriteNode(tree, parent, 0, leaf, ns));
        TV_FORWARD_IF_ERROR(WriteNode(tree, split, 0, fresh, ns));
        uint8_t *next_carry = spare;
        spare = carry;
        carry = next_carry;
        right = split;
    }
    uint64_t root;
    TV_FORWARD_IF_ERROR(AllocateNode(tree, ns, &root));
    if (root == 0)
        return TV_OK;
    uint8_t *const root_key = FirstRecordOf(tree, root, L, carry);
    if (root_key != carry)
        CopyRecord(root_key, carry, L);
    TV_FORWARD_IF_ERROR(WriteNode(tree, root, KeySlotOffset(L, 0), root_key, rs));
    TV_FORWARD_IF_ERROR(WriteReference(tree, root, 0, scratch->descent[0]));
    TV_FORWARD_IF_ERROR(WriteReference(tree, root, 8, right));
    *slot = root;
    return TV_OK;
}

// Writes at to the record of the key whose L bytes are at key, with the
// marker and the count of `unfilled` (whose own key bytes need not be
// there): straight into the key slot of a node in memory, with one copy of
// the key bytes, where a record filled first and then copied into place
// would take two. to may be unfilled itself, and key unfilled + 1.
template <typename Length>
static inline __attribute__((always_inline)) void PlaceRecord(uint8_t *to, const uint8_t *key, const uint8_t *unfilled,
                                                              Length L)
{
    if (to + 1 != key)
        CopyKeyBytes<Length, 0>(to + 1, key, L);
    if (to != unfilled) {
        to[0] = unfilled[0];
        memcpy(to + RecordFieldOffset(L), unfilled + RecordFieldOffset(L), 8);
    }
}

// Inserts the key searched by its L bytes at key into the tree rooted at
// *slot; a node that is to hold it gets the record of `unfilled`, with the
// key bytes placed in (PlaceRecord). A key already present has its count
// raised when counting, and is left alone otherwise.
template <typename Length>
static TvStatus Insert(const Tree &tree, bool counting, uint64_t *slot, Length L, const uint8_t *key,
                       uint8_t *unfilled)
{
    const uint32_t ns = NodeSize(L), rs = L + 9;
    if (*slot == 0) {
        uint64_t root;
        TV_FORWARD_IF_ERROR(AllocateNode(tree, ns, &root));
        if (root == 0)
            return TV_OK;
        uint8_t *const record = FirstRecordOf(tree, root, L, unfilled);
        PlaceRecord(record, key, unfilled, L);
        TV_FORWARD_IF_ERROR(WriteNode(tree, root, KeySlotOffset(L, 0), record, rs));
        *slot = root;
        return TV_OK;
    }
    IndexScratch *const scratch = tree.scratch;
    int found;
    uint64_t found_node;
    const uint8_t *found_view;
    TV_FORWARD_IF_ERROR(Descend(tree.index, scratch, tree.store, *slot, L, key, tree.temp != nullptr, &found,
                                &found_node, &found_view));
    if (found != KEY_ABSENT) {
        if (counting)
            RaiseCount(found_node, L, found, found_view, 1);
        return TV_OK;
    }
    uint32_t level = scratch->descent_pairs - 1;
    uint64_t leaf = scratch->descent[2 * level];
    uint64_t d = scratch->descent[2 * level + 1];
    uint8_t *bytes;
    TV_FORWARD_IF_ERROR(NodeToChange(tree, leaf, L, &bytes));
    uint8_t *const key0 = bytes + KeySlotOffset(L, 0);
    uint8_t *const key1 = bytes + KeySlotOffset(L, 1);
    if (key1[0] == 0) { // room in the leaf
        if (d == 0) {
            CopyRecord(key1, key0, L);
            PlaceRecord(key0, key, unfilled, L);
            return WriteNode(tree, leaf, 0, bytes, ns);
        }
        PlaceRecord(key1, key, unfilled, L);
        return WriteNode(tree, leaf, KeySlotOffset(L, 1), key1, rs);
    }
    uint64_t right;
    TV_FORWARD_IF_ERROR(AllocateNode(tree, ns, &right));
    if (right == 0)
        return TV_OK;
    uint8_t carry[MAX_RECORD_SIZE], spare[MAX_RECORD_SIZE], right_spare[MAX_RECORD_SIZE];
    uint8_t *const right_key = FirstRecordOf(tree, right, L, right_spare);
    if (d == 0) { // x < k0 < k1
        CopyRecord(carry, key0, L);
        PlaceRecord(key0, key, unfilled, L);
        CopyRecord(right_key, key1, L);
    } else if (d == 8) { // k0 < x < k1
        PlaceRecord(carry, key, unfilled, L);
        CopyRecord(right_key, key1, L);
    } else { // k0 < k1 < x
        CopyRecord(carry, key1, L);
        PlaceRecord(right_key, key, unfilled, L);
    }
    key1[0] = 0;
    TV_FORWARD_IF_ERROR(WriteNode(tree, leaf, 0, bytes, ns));
    TV_FORWARD_IF_ERROR(WriteNode(tree, right, KeySlotOffset(L, 0), right_key, rs));
    return CarryUp(tree, slot, L, level, carry, spare, right);
}

TvStatus Insert_Temporary(IndexScratch *scratch, TempStore *temp, uint64_t *slot, uint32_t L, const uint8_t *record)
{
    // The record is complete: PlaceRecord only reads it.
    return WithKeyLength(L, [&](auto length) {
        return Insert(Tree{nullptr, scratch, STORE_MEMORY, temp}, true, slot, length, record + 1, (uint8_t *)record);
    });
}

TvStatus Insert_TemporaryKey(IndexScratch *scratch, TempStore *temp, uint64_t *slot, uint32_t L, const uint8_t *key,
                             uint8_t *record)
{
    return WithKeyLength(L, [&](auto length) {
        return Insert(Tree{nullptr, scratch, STORE_MEMORY, temp}, true, slot, length, key, record);
    });
}

TvStatus Insert_TemporarySightings(IndexScratch *scratch, uint64_t root, uint32_t L, const uint8_t *key,
                                   uint64_t sightings)
{
    return WithKeyLength(L, [&](auto length) -> TvStatus {
        int found;
        uint64_t node;
        const uint8_t *view;
        TV_FORWARD_IF_ERROR(Descend(nullptr, scratch, STORE_MEMORY, root, length, key, true, &found, &node, &view));
        if (found != KEY_ABSENT)
            RaiseCount(node, length, found, view, sightings);
        return TV_OK;
    });
}

TvStatus Insert_Defragmented(Index *index, IndexScratch *scratch, uint64_t *slot, uint32_t L, const uint8_t *record)
{
    return WithKeyLength(L, [&](auto length) {
        return Insert(Tree{index, scratch, index->store, nullptr}, false, slot, length, record + 1, (uint8_t *)record);
    });
}

// Fetches every line of the node of key length L at bytes.
template <typename Length> static inline void PrefetchNode(const uint8_t *bytes, Length L)
{
    const uintptr_t last = ((uintptr_t)bytes + NodeSize(L) - 1) & ~(uintptr_t)63;
    for (uintptr_t line = (uintptr_t)bytes & ~(uintptr_t)63; line <= last; line += 64)
        __builtin_prefetch((const void *)line);
}

// Defrag_Find's walk where the nodes are in the address space (the
// internal pool, the mapped swap file), compiled per key length. It only
// compares, so it keeps no path; it steps down as often as Descend may
// and counts a node read per node of the mapped swap file as Descend does.
// A node below the root has all its lines fetched as soon as its
// reference is known: its second key's comparison then waits for no line
// of its own after the first key's (the match finder fetched the root's
// lines ahead already).
template <typename Length>
static TvStatus LookUpInPlace(const Index *index, IndexScratch *scratch, uint64_t root, Length L, const uint8_t *key,
                              uint8_t **field, uint64_t *node)
{
    const bool mapped = index->store == STORE_MAPPED;
    uint64_t ref = root;
    for (uint32_t steps = 0;; steps++) {
        uint8_t *bytes = Pool_NodeAddress(index, ref);
        scratch->Node_FreadCount += mapped;
        uint64_t direction;
        const int slot = CompareInNode(bytes, L, key, &direction);
        if (slot != KEY_ABSENT) {
            *field = bytes + KeySlotOffset(L, slot) + RecordFieldOffset(L);
            *node = ref;
            return TV_OK;
        }
        if (steps == DESCENT_MAX_PAIRS)
            return TV_DESCENT_STACK_OVERFLOW;
        ref = get_unaligned_le64(bytes + direction);
        if (ref == 0)
            return TV_OK;
        PrefetchNode(Pool_NodeAddress(index, ref), L);
    }
}

TvStatus Defrag_Find(const Index *index, IndexScratch *scratch, uint64_t root, uint32_t L, const uint8_t *key,
                     uint8_t **field, uint64_t *node)
{
    *field = nullptr;
    if (root == 0)
        return TV_OK;
    if (index->store != STORE_SWAP)
        return WithKeyLength(L, [&](auto length) { return LookUpInPlace(index, scratch, root, length, key, field, node); });
    int found;
    const uint8_t *view;
    TV_FORWARD_IF_ERROR(Descend(index, scratch, index->store, root, L, key, false, &found, node, &view));
    // In memory and in the mapping the view is the pool's own node, which the caller may change.
    if (found != KEY_ABSENT)
        *field = (uint8_t *)view + KeySlotOffset(L, found) + RecordFieldOffset(L);
    return TV_OK;
}

TvStatus Defrag_WriteField(const Index *index, IndexScratch *scratch, uint64_t node, uint32_t offset,
                           const uint8_t *bytes)
{
    return Node_Write(index, scratch, index->store, node, offset, bytes, 8);
}
