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
//  - DEFRAGMENTED trees in the swap file, where every node visited is a
//    positioned read and every change a positioned write.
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
//    or file offsets, so every change goes through Node_Read/Node_Write in
//    LEAF. That keeps one insertion path for all stores, and for the swap
//    file it yields exactly the positioned reads and writes that the I/O
//    counts report: a changed field alone where the rest of the node stays
//    (a new key in a leaf's free slot, the first key of a fresh node, the
//    child references of a new root), the whole node otherwise.
//  - Fresh nodes are all zero (both stores keep every byte past their bump
//    pointer zero), so only fields that differ from zero are written.
//  - A node that is split keeps the bytes of its old second key behind an
//    empty marker, and its third child reference keeps a stale value: every
//    reader tells one key from two by that marker alone.
//  - Descents only compare, so in memory they read nodes where they lie
//    instead of copying them into LEAF first; a memory copy would cost up to
//    298 bytes per level on the hottest paths (the builder's sweep and the
//    match finder).
//  - The stack is a fixed array. A valid tree of this index can never be
//    12,288 levels deep, so running out means a corrupt tree; the process
//    then ends rather than walking on.
#include "index_internal.h"

#include <cstring>

#include "unaligned.h"

// The descent stack: (node reference, direction) pairs from the root down.
enum { DESCENT_STACK_ENTRIES = 24576, DESCENT_MAX_PAIRS = DESCENT_STACK_ENTRIES / 2 };
static uint64_t g_descent[DESCENT_STACK_ENTRIES];
static uint32_t g_descent_pairs;

// LEAFNEW: the new right-hand node of a parent being split, built here
// before it is written whole.
static uint8_t LEAFNEW[MAX_NODE_SIZE];

// Highest count a key of a temporary tree reaches; it stays there.
static const uint64_t COUNT_LIMIT = 999999999;

enum { KEY_ABSENT = -1 };

// The bytes of the node at ref: in memory the node itself, in the swap file
// a counted read into LEAF.
static const uint8_t *NodeView(NodeStore store, uint64_t ref, uint32_t L)
{
    if (store == STORE_MEMORY)
        return (const uint8_t *)(uintptr_t)ref;
    Node_Read(store, ref, L);
    return LEAF;
}

static void RecordStep(uint64_t ref, uint64_t direction)
{
    if (g_descent_pairs == DESCENT_MAX_PAIRS)
        Index_Fail("\nMarrowkind: Failure! 'B-tree order 3' simulated stack overflow!", 13);
    g_descent[2 * g_descent_pairs] = ref;
    g_descent[2 * g_descent_pairs + 1] = direction;
    g_descent_pairs++;
}

// Walks from root towards the L key bytes at key. Returns the key slot (0 or
// 1) that holds the key, with *ref and *view naming its node; or KEY_ABSENT,
// and then the last recorded pair names the leaf and the empty child
// reference that the key belongs in. root is not 0.
static int Descend(NodeStore store, uint64_t root, uint32_t L, const uint8_t *key, uint64_t *ref, const uint8_t **view)
{
    g_descent_pairs = 0;
    uint64_t node = root;
    for (;;) {
        const uint8_t *bytes = NodeView(store, node, L);
        uint64_t direction;
        int c = memcmp(bytes + KeySlotOffset(L, 0) + 1, key, L);
        if (c == 0) {
            *ref = node;
            *view = bytes;
            return 0;
        }
        if (c > 0) {
            direction = 0;
        } else if (bytes[KeySlotOffset(L, 1)] == 0) {
            direction = 8;
        } else {
            c = memcmp(bytes + KeySlotOffset(L, 1) + 1, key, L);
            if (c == 0) {
                *ref = node;
                *view = bytes;
                return 1;
            }
            direction = c > 0 ? 8 : 16;
        }
        RecordStep(node, direction);
        node = get_unaligned_le64(bytes + direction);
        if (node == 0)
            return KEY_ABSENT;
    }
}

// Where new nodes of a tree come from: the temporary store, or the pool when
// temp is null. Returns 0 for a full temporary store; a full pool ends the
// process.
static uint64_t AllocateNode(TempStore *temp, uint32_t ns)
{
    if (temp != nullptr)
        return (uint64_t)(uintptr_t)Temp_Allocate(temp, ns);
    uint64_t ref = Pool_Allocate(ns);
    if (ref == 0)
        Index_Fail(INDEX_POOL_FULL, 7);
    return ref;
}

static void WriteReference(NodeStore store, uint64_t node, uint32_t offset, uint64_t value)
{
    uint8_t bytes[8];
    put_unaligned_le64(bytes, value);
    Node_Write(store, node, offset, bytes, 8);
}

// The next count of a key sighted once more.
static uint64_t RaisedCount(uint64_t count)
{
    if (count == 0)
        return 2;
    return count < COUNT_LIMIT ? count + 1 : count;
}

// A key of a temporary tree was sighted again: its count grows in place.
static void RaiseCount(uint64_t node, uint32_t L, int slot, const uint8_t *view)
{
    uint32_t field = KeySlotOffset(L, slot) + RecordFieldOffset(L);
    uint8_t bytes[8];
    put_unaligned_le64(bytes, RaisedCount(get_unaligned_le64(view + field)));
    Node_Write(STORE_MEMORY, node, field, bytes, 8);
}

// Steps 7 and 8 of an insertion: the leaf at recorded pair `level` has split
// into itself and the new right node `right`, and `carry` is the median on
// its way up. Returns INSERT_STORE_FULL when a temporary store runs out.
static InsertResult CarryUp(NodeStore store, TempStore *temp, uint64_t *slot, uint32_t L, uint32_t level,
                            uint8_t *carry, uint8_t *spare, uint64_t right)
{
    const uint32_t ns = NodeSize(L), rs = L + 9;
    uint8_t *const key0 = LEAF + KeySlotOffset(L, 0);
    uint8_t *const key1 = LEAF + KeySlotOffset(L, 1);
    while (level > 0) {
        level--;
        uint64_t parent = g_descent[2 * level];
        uint64_t d = g_descent[2 * level + 1];
        Node_Read(store, parent, L);
        uint64_t child1 = get_unaligned_le64(LEAF + 8);
        uint64_t child2 = get_unaligned_le64(LEAF + 16);
        if (key1[0] == 0) { // room in the parent
            if (d == 0) {
                memcpy(key1, key0, rs);
                memcpy(key0, carry, rs);
                put_unaligned_le64(LEAF + 16, child1);
                put_unaligned_le64(LEAF + 8, right);
            } else {
                memcpy(key1, carry, rs);
                put_unaligned_le64(LEAF + 16, right);
            }
            Node_Write(store, parent, 0, LEAF, ns);
            return INSERT_DONE;
        }
        uint64_t split = AllocateNode(temp, ns);
        if (split == 0)
            return INSERT_STORE_FULL;
        memset(LEAFNEW, 0, ns);
        uint8_t *const new_key0 = LEAFNEW + KeySlotOffset(L, 0);
        if (d == 0) { // carry < k0 < k1: k0 goes up
            memcpy(new_key0, key1, rs);
            put_unaligned_le64(LEAFNEW + 0, child1);
            put_unaligned_le64(LEAFNEW + 8, child2);
            memcpy(spare, key0, rs);
            memcpy(key0, carry, rs);
            put_unaligned_le64(LEAF + 8, right);
        } else if (d == 8) { // k0 < carry < k1: the carry goes on up
            memcpy(new_key0, key1, rs);
            put_unaligned_le64(LEAFNEW + 0, right);
            put_unaligned_le64(LEAFNEW + 8, child2);
            memcpy(spare, carry, rs);
        } else { // k0 < k1 < carry: k1 goes up
            memcpy(new_key0, carry, rs);
            put_unaligned_le64(LEAFNEW + 0, child2);
            put_unaligned_le64(LEAFNEW + 8, right);
            memcpy(spare, key1, rs);
        }
        key1[0] = 0;
        Node_Write(store, parent, 0, LEAF, ns);
        Node_Write(store, split, 0, LEAFNEW, ns);
        uint8_t *next_carry = spare;
        spare = carry;
        carry = next_carry;
        right = split;
    }
    uint64_t root = AllocateNode(temp, ns);
    if (root == 0)
        return INSERT_STORE_FULL;
    Node_Write(store, root, KeySlotOffset(L, 0), carry, rs);
    WriteReference(store, root, 0, g_descent[0]);
    WriteReference(store, root, 8, right);
    *slot = root;
    return INSERT_DONE;
}

// Inserts the key record into the tree rooted at *slot whose nodes live in
// store and are allocated from temp (or the pool when temp is null). A key
// already present has its count raised when counting, and is left alone
// otherwise.
static InsertResult Insert(NodeStore store, TempStore *temp, bool counting, uint64_t *slot, uint32_t L,
                           const uint8_t *record)
{
    const uint32_t ns = NodeSize(L), rs = L + 9;
    if (*slot == 0) {
        uint64_t root = AllocateNode(temp, ns);
        if (root == 0)
            return INSERT_STORE_FULL;
        Node_Write(store, root, KeySlotOffset(L, 0), record, rs);
        *slot = root;
        return INSERT_DONE;
    }
    uint64_t found_node;
    const uint8_t *found_view;
    int found = Descend(store, *slot, L, record + 1, &found_node, &found_view);
    if (found != KEY_ABSENT) {
        if (counting)
            RaiseCount(found_node, L, found, found_view);
        return INSERT_DONE;
    }
    uint32_t level = g_descent_pairs - 1;
    uint64_t leaf = g_descent[2 * level];
    uint64_t d = g_descent[2 * level + 1];
    Node_Read(store, leaf, L);
    uint8_t *const key0 = LEAF + KeySlotOffset(L, 0);
    uint8_t *const key1 = LEAF + KeySlotOffset(L, 1);
    if (key1[0] == 0) { // room in the leaf
        if (d == 0) {
            memcpy(key1, key0, rs);
            memcpy(key0, record, rs);
            Node_Write(store, leaf, 0, LEAF, ns);
        } else {
            Node_Write(store, leaf, KeySlotOffset(L, 1), record, rs);
        }
        return INSERT_DONE;
    }
    uint64_t right = AllocateNode(temp, ns);
    if (right == 0)
        return INSERT_STORE_FULL;
    uint8_t carry[MAX_RECORD_SIZE], spare[MAX_RECORD_SIZE], right_key[MAX_RECORD_SIZE];
    if (d == 0) { // x < k0 < k1
        memcpy(carry, key0, rs);
        memcpy(key0, record, rs);
        memcpy(right_key, key1, rs);
    } else if (d == 8) { // k0 < x < k1
        memcpy(carry, record, rs);
        memcpy(right_key, key1, rs);
    } else { // k0 < k1 < x
        memcpy(carry, key1, rs);
        memcpy(right_key, record, rs);
    }
    key1[0] = 0;
    Node_Write(store, leaf, 0, LEAF, ns);
    Node_Write(store, right, KeySlotOffset(L, 0), right_key, rs);
    return CarryUp(store, temp, slot, L, level, carry, spare, right);
}

InsertResult Insert_Temporary(TempStore *temp, uint64_t *slot, uint32_t L, const uint8_t *record)
{
    return Insert(STORE_MEMORY, temp, true, slot, L, record);
}

void Insert_Defragmented(uint64_t *slot, uint32_t L, const uint8_t *record)
{
    Insert(Pool_Store(), nullptr, false, slot, L, record);
}

uint8_t *Defrag_Find(uint64_t root, uint32_t L, const uint8_t *key, uint64_t *node)
{
    if (root == 0)
        return nullptr;
    NodeStore store = Pool_Store();
    const uint8_t *view;
    int found = Descend(store, root, L, key, node, &view);
    if (found == KEY_ABSENT)
        return nullptr;
    // In memory the view is the pool's own node, which the caller may change.
    return (uint8_t *)view + KeySlotOffset(L, found) + RecordFieldOffset(L);
}

void Defrag_Commit(uint64_t node, uint32_t L)
{
    if (Pool_Store() == STORE_SWAP)
        Node_Write(STORE_SWAP, node, 0, LEAF, NodeSize(L));
}
