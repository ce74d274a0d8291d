// btree_test.cpp - insertion, splits, counts, lookups and the descent limit of the order-3 B-trees, in every store.
#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "index_test_util.h"
#include "run_program.h"
#include "unaligned.h"

namespace {

using Bytes = std::vector<uint8_t>;

int Sign(int c) { return (c > 0) - (c < 0); }

// Key_Compare as the descents call it, with the key length fixed when
// compiled (its words unrolled), checked against the same comparison with
// the length known only at run time: the sign of either.
int CompareBothWays(const uint8_t *a, const uint8_t *b, uint32_t L)
{
    const int fixed = WithKeyLength(L, [&](auto length) { return Key_Compare(a, b, length); });
    const int plain = Key_Compare(a, b, L);
    EXPECT_EQ(Sign(fixed), Sign(plain)) << L;
    return plain;
}

// Keys of every indexed length that differ in one byte, at every index,
// with byte pairs that a signed or little-endian comparison would order
// wrongly, and random keys: the sign memcmp gives, with the length fixed
// when compiled and without. Each key fills a buffer of exactly its
// length, so a read beyond it is an out-of-bounds access.
TEST(KeyCompare, OrdersAsMemcmpDoes)
{
    std::mt19937 random(5);
    const std::pair<uint8_t, uint8_t> pairs[] = {{0x10, 0xF0}, {0x7F, 0x80}, {0x00, 0x01}, {0xFE, 0xFF}};
    for (int order = 0; order < ORDER_COUNT; order++) {
        const uint32_t L = (uint32_t)MatchLens[order];
        SCOPED_TRACE(L);
        for (uint32_t at = 0; at < L; at++) {
            for (const auto &pair : pairs) {
                Bytes a(L), b(L);
                for (uint32_t k = 0; k < L; k++)
                    a[k] = b[k] = (uint8_t)random();
                a[at] = pair.first;
                b[at] = pair.second;
                // Later bytes that would decide the other way if they were looked at.
                for (uint32_t k = at + 1; k < L; k++)
                    a[k] = 0xFF, b[k] = 0x00;
                EXPECT_LT(CompareBothWays(a.data(), b.data(), L), 0) << at;
                EXPECT_GT(CompareBothWays(b.data(), a.data(), L), 0) << at;
                EXPECT_EQ(CompareBothWays(a.data(), a.data(), L), 0);
            }
        }
        for (int trial = 0; trial < 2000; trial++) {
            Bytes a(L), b(L);
            for (uint32_t k = 0; k < L; k++) {
                a[k] = (uint8_t)(random() % 3);
                b[k] = (uint8_t)(random() % 3);
            }
            EXPECT_EQ(Sign(CompareBothWays(a.data(), b.data(), L)), Sign(memcmp(a.data(), b.data(), L)));
        }
    }
}

// The first key of a node against keys that equal it or differ from it in
// one byte, at every index of every indexed length (the overlapping last
// word and the two 4-byte halves of the short keys included): equal
// exactly when memcmp says so. Node and key each fill a buffer of exactly
// the bytes read, so a read beyond them is an out-of-bounds access.
TEST(NodeFirstKeyIs, TellsEqualKeysByEveryByte)
{
    std::mt19937 random(9);
    for (int order = 0; order < ORDER_COUNT; order++) {
        const uint32_t L = (uint32_t)MatchLens[order];
        SCOPED_TRACE(L);
        Bytes node(KeySlotOffset(L, 0) + 1 + L), key(L);
        for (uint8_t &b : node)
            b = (uint8_t)random();
        std::copy(node.end() - L, node.end(), key.begin());
        EXPECT_TRUE(Node_FirstKeyIs(node.data(), L, key.data()));
        for (uint32_t at = 0; at < L; at++) {
            for (uint8_t flip : {0x01, 0x80, 0xFF}) {
                key[at] ^= flip;
                EXPECT_FALSE(Node_FirstKeyIs(node.data(), L, key.data())) << at;
                key[at] ^= flip;
            }
        }
        // The bytes before the key (references, marker) play no part.
        for (uint32_t at = 0; at <= KeySlotOffset(L, 0); at++)
            node[at] ^= 0x5A;
        EXPECT_TRUE(Node_FirstKeyIs(node.data(), L, key.data()));
    }
}

// A key record: marker L, the key's bytes, the 8-byte count field.
Bytes Record(const std::string &key, uint64_t count = 0)
{
    Bytes r(key.size() + 9, 0);
    r[0] = (uint8_t)key.size();
    memcpy(r.data() + 1, key.data(), key.size());
    put_unaligned_le64(r.data() + 1 + key.size(), count);
    return r;
}

// The bytes a node must hold, put together field by field.
Bytes Node(uint32_t L, uint64_t c0, uint64_t c1, uint64_t c2, const Bytes &slot0, const Bytes &slot1)
{
    Bytes n(NodeSize(L), 0);
    put_unaligned_le64(n.data(), c0);
    put_unaligned_le64(n.data() + 8, c1);
    put_unaligned_le64(n.data() + 16, c2);
    std::copy(slot0.begin(), slot0.end(), n.begin() + 24);
    std::copy(slot1.begin(), slot1.end(), n.begin() + 33 + L);
    return n;
}

// A key record left behind an empty marker by a split.
Bytes Emptied(Bytes record)
{
    record[0] = 0;
    return record;
}

Bytes MemoryNode(uint64_t ref, uint32_t L)
{
    const uint8_t *p = (const uint8_t *)(uintptr_t)ref;
    return Bytes(p, p + NodeSize(L));
}

// Reads a node of either store of the index without going through (and counting in) it.
Bytes NodeBytes(const Index *index, uint64_t ref, uint32_t L)
{
    if (index->store == STORE_MEMORY)
        return MemoryNode(ref, L);
    Bytes n(NodeSize(L), 0);
    EXPECT_GE(pread(index->fp_outRG, n.data(), n.size(), (off_t)ref), 0);
    return n;
}

uint64_t Ref(const uint8_t *p) { return (uint64_t)(uintptr_t)p; }

// The Target Buffer of a pass, zero-filled as the builder hands it over.
class TempTree : public ScratchDirTest {
protected:
    Bytes buffer_ = Bytes(1 << 20, 0);
    TempStore temp_ = {buffer_.data(), buffer_.size(), buffer_.data(), buffer_.data(), false};
    uint64_t slot_ = 0;
    uint8_t *S = buffer_.data();

    void Insert(const std::string &key)
    {
        Bytes r = Record(key);
        ASSERT_EQ(Insert_Temporary(scratch_, &temp_, &slot_, (uint32_t)key.size(), r.data()), TV_OK);
        ASSERT_FALSE(temp_.full);
    }
    // Inserts into the temporary tree at *slot: true when it went in, false
    // when the store was full.
    bool Inserted(uint64_t *slot, const Bytes &record)
    {
        EXPECT_EQ(Insert_Temporary(scratch_, &temp_, slot, 4, record.data()), TV_OK);
        return !temp_.full;
    }
    uint64_t CountOf(uint64_t node, int key_slot, uint32_t L)
    {
        return get_unaligned_le64((uint8_t *)(uintptr_t)node + KeySlotOffset(L, key_slot) + RecordFieldOffset(L));
    }
};

TEST_F(TempTree, InsertingABCSplitsAroundB)
{
    Insert("aaaa");
    EXPECT_EQ(slot_, Ref(S));
    EXPECT_EQ(MemoryNode(Ref(S), 4), Node(4, 0, 0, 0, Record("aaaa"), {}));
    Insert("bbbb");
    EXPECT_EQ(MemoryNode(Ref(S), 4), Node(4, 0, 0, 0, Record("aaaa"), Record("bbbb")));
    Insert("cccc");
    EXPECT_EQ(MemoryNode(Ref(S), 4), Node(4, 0, 0, 0, Record("aaaa"), Emptied(Record("bbbb"))));
    EXPECT_EQ(MemoryNode(Ref(S + 50), 4), Node(4, 0, 0, 0, Record("cccc"), {}));
    EXPECT_EQ(MemoryNode(Ref(S + 100), 4), Node(4, Ref(S), Ref(S + 50), 0, Record("bbbb"), {}));
    EXPECT_EQ(slot_, Ref(S + 100));
    EXPECT_EQ(temp_.next, S + 150);
    EXPECT_EQ(temp_.high_water, S + 150);
}

TEST_F(TempTree, InsertingCBAGivesTheSameShape)
{
    Insert("cccc");
    Insert("bbbb");
    EXPECT_EQ(MemoryNode(Ref(S), 4), Node(4, 0, 0, 0, Record("bbbb"), Record("cccc")));
    Insert("aaaa");
    EXPECT_EQ(MemoryNode(Ref(S), 4), Node(4, 0, 0, 0, Record("aaaa"), Emptied(Record("cccc"))));
    EXPECT_EQ(MemoryNode(Ref(S + 50), 4), Node(4, 0, 0, 0, Record("cccc"), {}));
    EXPECT_EQ(MemoryNode(Ref(S + 100), 4), Node(4, Ref(S), Ref(S + 50), 0, Record("bbbb"), {}));
    EXPECT_EQ(slot_, Ref(S + 100));
}

// The leaf splits with direction 0 under a parent that has room: the
// parent's keys become (carry, old key 0), its children (leaf, N, old child 1).
TEST_F(TempTree, LeafSplitWithDirectionZeroUnderAOneKeyParent)
{
    for (const char *k : {"bbbb", "dddd", "ffff", "aaaa", "0000"})
        Insert(k);
    EXPECT_EQ(MemoryNode(Ref(S), 4), Node(4, 0, 0, 0, Record("0000"), Emptied(Record("bbbb"))));
    EXPECT_EQ(MemoryNode(Ref(S + 50), 4), Node(4, 0, 0, 0, Record("ffff"), {}));
    EXPECT_EQ(MemoryNode(Ref(S + 150), 4), Node(4, 0, 0, 0, Record("bbbb"), {}));
    EXPECT_EQ(MemoryNode(Ref(S + 100), 4),
              Node(4, Ref(S), Ref(S + 150), Ref(S + 50), Record("aaaa"), Record("dddd")));
    EXPECT_EQ(slot_, Ref(S + 100));
}

// 1..7 ascending: the root splits with direction 16 and keeps its old third
// child reference behind its now empty second key.
TEST_F(TempTree, ParentSplitKeepsTheStaleThirdChild)
{
    for (const char *k : {"0001", "0002", "0003", "0004", "0005", "0006", "0007"})
        Insert(k);
    // Allocation order: A{1} at 0, B{3} at 50, R{2} at 100, C{5} at 150,
    // D{7} at 200, N'{6} at 250, new root {4} at 300.
    EXPECT_EQ(MemoryNode(Ref(S + 100), 4),
              Node(4, Ref(S), Ref(S + 50), Ref(S + 150), Record("0002"), Emptied(Record("0004"))));
    EXPECT_EQ(MemoryNode(Ref(S + 250), 4), Node(4, Ref(S + 150), Ref(S + 200), 0, Record("0006"), {}));
    EXPECT_EQ(MemoryNode(Ref(S + 300), 4), Node(4, Ref(S + 100), Ref(S + 250), 0, Record("0004"), {}));
    EXPECT_EQ(slot_, Ref(S + 300));
}

// Nodes that splits make are put together where they lie, relying on the
// store to hand them out all zero: over a Target Buffer whose bytes were
// written as scratch first (the sort's slots), sequences whose splits go
// up every direction (0, 8 and 16) and make new roots give byte for byte
// the nodes they give in a zero-filled buffer.
TEST_F(TempTree, SplitsOverBytesWrittenAsScratchGiveTheSameNodes)
{
    const std::vector<std::vector<std::string>> sequences = {
        {"0001", "0002", "0003", "0004", "0005", "0006", "0007"},
        {"0007", "0006", "0005", "0004", "0003", "0002", "0001"},
        {"0001", "0007", "0004", "0002", "0006", "0003", "0005", "0008", "0000"},
    };
    for (const auto &keys : sequences) {
        Bytes trees[2];
        uint64_t roots[2];
        for (int written = 0; written < 2; written++) {
            std::fill(buffer_.begin(), buffer_.end(), written ? 0xA5 : 0);
            Temp_Reset(&temp_);
            if (written)
                Temp_MarkWritten(&temp_, buffer_.size());
            slot_ = 0;
            for (const std::string &k : keys)
                Insert(k);
            trees[written] = Bytes(temp_.start, temp_.next);
            roots[written] = slot_;
        }
        EXPECT_GT(trees[0].size(), 5 * NodeSize(4)) << keys.front();
        EXPECT_EQ(trees[1], trees[0]) << keys.front();
        EXPECT_EQ(roots[1], roots[0]) << keys.front();
    }
}

TEST_F(TempTree, CountsGoZeroTwoThreeAndStopAt999999999)
{
    Insert("alfa");
    EXPECT_EQ(CountOf(slot_, 0, 4), 0u);
    Insert("alfa");
    EXPECT_EQ(CountOf(slot_, 0, 4), 2u);
    Insert("alfa");
    EXPECT_EQ(CountOf(slot_, 0, 4), 3u);
    Insert("beta"); // a second key, in key slot 1
    Insert("beta");
    EXPECT_EQ(CountOf(slot_, 1, 4), 2u);
    put_unaligned_le64((uint8_t *)(uintptr_t)slot_ + 24 + 5, 999999998);
    Insert("alfa");
    EXPECT_EQ(CountOf(slot_, 0, 4), 999999999u);
    Insert("alfa");
    EXPECT_EQ(CountOf(slot_, 0, 4), 999999999u);
    EXPECT_EQ(temp_.next, S + 50); // sightings allocate nothing
}

// A sighting of a key that the root of its tree holds is counted in place
// (Temporary_RaiseAtRoot) exactly as the insertion counts it; any other
// leaves every byte as it was: a key below the root, a new key, the bytes of
// a key a split left behind an empty marker, a key of zero bytes against an
// empty key slot.
TEST_F(TempTree, RaiseAtRootCountsWhatTheRootHoldsAsTheInsertionDoes)
{
    const std::string zeros(4, '\0');
    struct Case {
        const char *name;
        Bytes root;
        std::string key;
        bool raised;
    } cases[] = {
        {"first key seen once", Node(4, 0, 0, 0, Record("alfa"), {}), "alfa", true},
        {"second key", Node(4, 0, 0, 0, Record("alfa", 2), Record("beta", 5)), "beta", true},
        {"at the limit", Node(4, 0, 0, 0, Record("alfa", 999999999), {}), "alfa", true},
        {"below the root", Node(4, 1, 1, 0, Record("mmmm", 2), {}), "cccc", false},
        {"new key", Node(4, 0, 0, 0, Record("alfa", 2), Record("beta", 2)), "gamm", false},
        {"emptied by a split", Node(4, 0, 0, 0, Record("alfa", 2), Emptied(Record("beta", 2))), "beta", false},
        {"zero bytes, empty slot", Node(4, 0, 0, 0, Record("alfa", 2), {}), zeros, false},
    };
    EXPECT_FALSE(Temporary_RaiseAtRoot(0, uint32_t{4}, (const uint8_t *)"alfa"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The node as the sighting leaves it at S, and at S + 50 as the insertion does.
        memcpy(S, c.root.data(), c.root.size());
        memcpy(S + 50, c.root.data(), c.root.size());
        temp_.next = temp_.high_water = S + 100;
        EXPECT_EQ(Temporary_RaiseAtRoot(Ref(S), uint32_t{4}, (const uint8_t *)c.key.data()), c.raised);
        if (c.raised) {
            uint64_t root = Ref(S + 50);
            EXPECT_TRUE(Inserted(&root, Record(c.key)));
            EXPECT_EQ(root, Ref(S + 50));
            EXPECT_EQ(MemoryNode(Ref(S), 4), MemoryNode(Ref(S + 50), 4));
        } else {
            EXPECT_EQ(MemoryNode(Ref(S), 4), c.root);
        }
    }
}

TEST_F(TempTree, FullTargetBufferIsReported)
{
    temp_.size = 100; // room for one node of 50 bytes, not two
    Bytes a = Record("aaaa"), b = Record("bbbb"), c = Record("cccc");
    EXPECT_TRUE(Inserted(&slot_, a));
    EXPECT_TRUE(Inserted(&slot_, b));
    EXPECT_FALSE(Inserted(&slot_, c));
    uint64_t empty = 0;
    temp_.size = 50;
    temp_.full = false;
    EXPECT_FALSE(Inserted(&empty, a));
    EXPECT_EQ(empty, 0u);
}

// A one-key node whose child reference 2 is not 0 still has two children:
// a descent past its key goes to child 1.
TEST_F(TempTree, StaleThirdChildOfAOneKeyNodeIsIgnored)
{
    Index *index = FreshPool(BTREES_INTERNAL, 1);
    uint64_t left = Pool_Allocate(index, nullptr, 50), middle = Pool_Allocate(index, nullptr, 50), stale = Pool_Allocate(index, nullptr, 50),
             top = Pool_Allocate(index, nullptr, 50);
    auto put = [](uint64_t ref, const Bytes &node) { memcpy((void *)(uintptr_t)ref, node.data(), node.size()); };
    put(left, Node(4, 0, 0, 0, Record("cccc", 2), {}));
    put(middle, Node(4, 0, 0, 0, Record("zzzz", 2), {}));
    put(stale, Node(4, 0, 0, 0, Record("zzzz", 7), {}));
    put(top, Node(4, left, middle, stale, Record("mmmm", 2), Emptied(Record("yyyy", 2))));
    uint64_t node = 0;
    uint8_t *field = nullptr;
    ASSERT_EQ(Defrag_Find(index, scratch_, top, 4, (const uint8_t *)"zzzz", &field, &node), TV_OK);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(node, middle);
    EXPECT_EQ(get_unaligned_le64(field), 2u);
    ASSERT_EQ(Defrag_Find(index, scratch_, top, 4, (const uint8_t *)"yyyy", &field, &node), TV_OK);
    EXPECT_EQ(field, nullptr);
    EXPECT_TRUE(Inserted(&top, Record("zzzz")));
    EXPECT_EQ(MemoryNode(middle, 4), Node(4, 0, 0, 0, Record("zzzz", 3), {}));
    EXPECT_EQ(MemoryNode(stale, 4), Node(4, 0, 0, 0, Record("zzzz", 7), {}));
}

// A chain of one-key nodes, each the child 0 of the one above, `depth` long.
uint64_t Chain(uint32_t depth, uint64_t (*allocate)(void *), void *store)
{
    uint64_t below = 0;
    for (uint32_t i = 0; i < depth; i++) {
        uint64_t ref = allocate(store);
        Bytes n = Node(4, below, 0, 0, Record("bbbb"), {});
        memcpy((void *)(uintptr_t)ref, n.data(), n.size());
        below = ref;
    }
    return below;
}

uint64_t FromTemp(void *temp) { return Ref(Temp_Allocate((TempStore *)temp, 50)); }
uint64_t FromPool(void *index) { return Pool_Allocate((Index *)index, nullptr, 50); }

TEST_F(TempTree, DescentOf12288NodesStillWorks)
{
    uint64_t root = Chain(12288, FromTemp, &temp_);
    EXPECT_TRUE(Inserted(&root, Record("aaaa")));
    EXPECT_EQ(MemoryNode(Ref(S), 4), Node(4, 0, 0, 0, Record("aaaa"), Record("bbbb")));
}

TEST_F(TempTree, DescentOf12289NodesOverflowsTheStack)
{
    uint64_t root = Chain(12289, FromTemp, &temp_);
    Bytes a = Record("aaaa");
    const Bytes deepest = MemoryNode(Ref(S), 4);
    std::string out = CapturedStdout(
        [&] { EXPECT_EQ(Insert_Temporary(scratch_, &temp_, &root, 4, a.data()), TV_DESCENT_STACK_OVERFLOW); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(MemoryNode(Ref(S), 4), deepest) << "nothing was inserted";
}

TEST_F(TempTree, LookupWalkStopsAtTheSameDepth)
{
    Index *index = FreshPool(BTREES_INTERNAL, 2);
    uint64_t node = 0;
    uint8_t *field = nullptr;
    uint64_t shallow = Chain(12288, FromPool, index);
    EXPECT_EQ(Defrag_Find(index, scratch_, shallow, 4, (const uint8_t *)"aaaa", &field, &node), TV_OK);
    EXPECT_EQ(field, nullptr);
    uint64_t deep = Chain(12289, FromPool, index);
    EXPECT_EQ(Defrag_Find(index, scratch_, deep, 4, (const uint8_t *)"bbbb", &field, &node), TV_OK);
    EXPECT_NE(field, nullptr); // found at the root
    EXPECT_EQ(Defrag_Find(index, scratch_, deep, 4, (const uint8_t *)"aaaa", &field, &node), TV_DESCENT_STACK_OVERFLOW);
    EXPECT_EQ(field, nullptr);
}

class DefragTree : public ScratchDirTest {};

TEST_F(DefragTree, PresentKeyChangesNothingAndWritesNothing)
{
    Index *index = FreshPool(BTREES_EXTERNAL, 1);
    uint64_t slot = 0;
    Bytes first = Record("alfa", 3), again = Record("alfa", 5);
    ASSERT_EQ(Insert_Defragmented(index, scratch_, &slot, 4, first.data()), TV_OK);
    EXPECT_EQ(slot, 14u);
    EXPECT_EQ(scratch_->Node_FwriteCount, 1u);
    std::string before = ReadFileBytes(SWAP_FILE);
    ASSERT_EQ(Insert_Defragmented(index, scratch_, &slot, 4, again.data()), TV_OK);
    EXPECT_EQ(scratch_->Node_FwriteCount, 1u);
    EXPECT_EQ(scratch_->Node_FreadCount, 1u); // the descent's one read
    EXPECT_EQ(ReadFileBytes(SWAP_FILE), before);
    EXPECT_EQ(NodeBytes(index, 14, 4), Node(4, 0, 0, 0, Record("alfa", 3), {}));
}

TEST_F(DefragTree, FullPoolIsReturned)
{
    Index *index = FreshPool(BTREES_INTERNAL, 0); // 79 bytes: one node of 50
    uint64_t slot = 0;
    Bytes a = Record("aaaa", 2), b = Record("bbbb", 2), c = Record("cccc", 2);
    ASSERT_EQ(Insert_Defragmented(index, scratch_, &slot, 4, a.data()), TV_OK);
    ASSERT_EQ(Insert_Defragmented(index, scratch_, &slot, 4, b.data()), TV_OK);
    const uint64_t pointer = index->pool_pointer;
    std::string out =
        CapturedStdout([&] { EXPECT_EQ(Insert_Defragmented(index, scratch_, &slot, 4, c.data()), TV_POOL_FULL); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(index->pool_pointer, pointer);
}

TEST_F(DefragTree, AFieldWriteChangesTheFieldAloneInEveryStore)
{
    for (NodeStore store : {STORE_MEMORY, STORE_MAPPED, STORE_SWAP}) {
        Index *index = store == STORE_SWAP ? FreshPositionedPool(1)
                                           : FreshPool(store == STORE_MEMORY ? BTREES_INTERNAL : BTREES_EXTERNAL, 1);
        ASSERT_EQ(index->store, store);
        uint64_t slot = 0;
        for (const char *k : {"aaaa", "bbbb", "cccc"}) {
            Bytes r = Record(k, 2);
            ASSERT_EQ(Insert_Defragmented(index, scratch_, &slot, 4, r.data()), TV_OK);
        }
        uint64_t writes = scratch_->Node_FwriteCount, node = 0;
        uint8_t *field = nullptr;
        ASSERT_EQ(Defrag_Find(index, scratch_, slot, 4, (const uint8_t *)"cccc", &field, &node), TV_OK);
        ASSERT_NE(field, nullptr);
        const uint8_t *base = store == STORE_SWAP ? scratch_->LEAF : Pool_NodeAddress(index, node);
        uint8_t bytes[8];
        put_unaligned_le64(bytes, 0x123456789);
        ASSERT_EQ(Defrag_WriteField(index, scratch_, node, (uint32_t)(field - base), bytes), TV_OK);
        EXPECT_EQ(scratch_->Node_FwriteCount - writes, store == STORE_MEMORY ? 0u : 1u);
        EXPECT_EQ(NodeBytes(index, node, 4), Node(4, 0, 0, 0, Record("cccc", 0x123456789), {}));
        ASSERT_EQ(Defrag_Find(index, scratch_, 0, 4, (const uint8_t *)"cccc", &field, &node), TV_OK);
        EXPECT_EQ(field, nullptr);
        ASSERT_EQ(Defrag_Find(index, scratch_, slot, 4, (const uint8_t *)"dddd", &field, &node), TV_OK);
        EXPECT_EQ(field, nullptr);
        Index_Free(index); // the next pool may be a swap file again
    }
}

// ---- Random sequences against an independent 2-3 tree ----

// A plain 2-3 tree that counts the node reads and extent writes each
// insertion step makes: the descent reads every node it passes; a missing
// key re-reads its leaf, and each parent it climbs to; an empty tree costs
// one record, a leaf with room one write, a split two, a parent with room
// one, a new root three (its key and two child references).
struct Model {
    struct MNode {
        std::vector<std::string> keys;
        std::vector<int> kids;
    };
    std::vector<MNode> nodes;
    int root = -1;
    uint64_t reads = 0, writes = 0;

    void Insert(const std::string &key)
    {
        if (root < 0) {
            nodes.push_back({{key}, {}});
            root = 0;
            writes++;
            return;
        }
        std::vector<int> path;
        for (int n = root;;) {
            reads++;
            path.push_back(n);
            const MNode &m = nodes[n];
            auto at = std::lower_bound(m.keys.begin(), m.keys.end(), key);
            if (at != m.keys.end() && *at == key)
                return;
            if (m.kids.empty())
                break;
            n = m.kids[at - m.keys.begin()];
        }
        std::string carry = key;
        int right = -1;
        for (size_t level = path.size(); level-- > 0;) {
            reads++;
            MNode &m = nodes[path[level]];
            size_t at = std::lower_bound(m.keys.begin(), m.keys.end(), carry) - m.keys.begin();
            m.keys.insert(m.keys.begin() + at, carry);
            if (right >= 0)
                m.kids.insert(m.kids.begin() + at + 1, right);
            if (m.keys.size() == 2) {
                writes++;
                return;
            }
            writes += 2;
            MNode split{{m.keys[2]}, {}};
            if (!m.kids.empty())
                split.kids = {m.kids[2], m.kids[3]};
            carry = m.keys[1];
            m.keys.resize(1);
            if (!m.kids.empty())
                m.kids.resize(2);
            nodes.push_back(split);
            right = (int)nodes.size() - 1;
        }
        nodes.push_back({{carry}, {root, right}});
        root = (int)nodes.size() - 1;
        writes += 3;
    }
};

struct RealTree {
    const Index *index;
    uint32_t L;
    std::map<std::string, uint64_t> fields; // key -> its count or position field
    std::set<int> leaf_depths;
    std::vector<std::string> in_order;
};

std::string KeyAt(const Bytes &node, uint32_t L, int slot)
{
    return std::string((const char *)node.data() + KeySlotOffset(L, slot) + 1, L);
}

// Walks the real tree alongside the model node and checks that both hold
// the same keys in the same shape, with every node invariant.
void Compare(RealTree &t, uint64_t ref, const Model &model, int m, int depth)
{
    ASSERT_NE(ref, 0u);
    Bytes n = NodeBytes(t.index, ref, t.L);
    const Model::MNode &mn = model.nodes[m];
    int keys = n[KeySlotOffset(t.L, 1)] == 0 ? 1 : 2;
    ASSERT_EQ(n[KeySlotOffset(t.L, 0)], (uint8_t)t.L);
    if (keys == 2) {
        ASSERT_EQ(n[KeySlotOffset(t.L, 1)], (uint8_t)t.L);
    }
    ASSERT_EQ((size_t)keys, mn.keys.size());
    for (int k = 0; k < keys; k++) {
        ASSERT_EQ(KeyAt(n, t.L, k), mn.keys[k]);
        ASSERT_TRUE(t.fields.emplace(mn.keys[k], get_unaligned_le64(n.data() + KeySlotOffset(t.L, k) + t.L + 1)).second)
            << "a key twice in one tree";
    }
    if (keys == 2) {
        ASSERT_LT(KeyAt(n, t.L, 0), KeyAt(n, t.L, 1));
    }
    for (int c = 0; c <= keys; c++) {
        uint64_t child = get_unaligned_le64(n.data() + 8 * c);
        if (mn.kids.empty()) {
            ASSERT_EQ(child, 0u) << "a leaf with a child";
        } else {
            Compare(t, child, model, mn.kids[c], depth + 1);
        }
        if (c < keys)
            t.in_order.push_back(KeyAt(n, t.L, c));
    }
    if (mn.kids.empty())
        t.leaf_depths.insert(depth);
}

struct SequenceCase {
    uint32_t L;
    uint32_t distinct_bytes; // alphabet size at each varied key position
    uint32_t insertions;
    uint32_t seed;
};

class RandomSequence : public ScratchDirTest, public testing::WithParamInterface<SequenceCase> {
protected:
    std::vector<std::string> Keys()
    {
        const SequenceCase &c = GetParam();
        std::mt19937 rng(c.seed);
        std::vector<std::string> keys;
        for (uint32_t i = 0; i < c.insertions; i++) {
            std::string k(c.L, 'k');
            for (uint32_t at : {0u, c.L / 2, c.L - 1}) // differences up front, in the middle and at the end
                k[at] = (char)('a' + rng() % c.distinct_bytes);
            keys.push_back(k);
        }
        return keys;
    }

    // Checks the tree at root against the model, and returns its fields.
    RealTree Check(const Index *index, uint64_t root, const Model &model, const std::set<std::string> &distinct)
    {
        RealTree t{index, GetParam().L, {}, {}, {}};
        Compare(t, root, model, model.root, 0);
        EXPECT_EQ(t.leaf_depths.size(), 1u) << "leaves at different depths";
        EXPECT_EQ(t.in_order, std::vector<std::string>(distinct.begin(), distinct.end()));
        return t;
    }
};

TEST_P(RandomSequence, TemporaryTreeCountsEverySighting)
{
    const uint32_t L = GetParam().L;
    std::vector<std::string> keys = Keys();
    Bytes buffer(1 << 22, 0);
    TempStore temp = {buffer.data(), buffer.size(), buffer.data(), buffer.data(), false};
    uint64_t slot = 0;
    Model model;
    std::map<std::string, uint64_t> sightings;
    for (const std::string &k : keys) {
        Bytes r = Record(k);
        ASSERT_EQ(Insert_Temporary(scratch_, &temp, &slot, L, r.data()), TV_OK);
        ASSERT_FALSE(temp.full);
        model.Insert(k);
        sightings[k]++;
    }
    std::set<std::string> distinct(keys.begin(), keys.end());
    const Index *memory = NewIndex(); // its store is memory: the nodes are read where they lie
    RealTree t = Check(memory, slot, model, distinct);
    for (auto &[k, seen] : sightings)
        EXPECT_EQ(t.fields[k], seen == 1 ? 0 : seen) << k;
    EXPECT_EQ((uint64_t)(temp.next - buffer.data()), model.nodes.size() * NodeSize(L));
}

// The same sequence into a DEFRAGMENTED tree in RAM and in the swap file,
// mapped and by positioned I/O: the same tree, byte for byte once the
// references are mapped from addresses to offsets, and in the swap file
// exactly the reads and writes the model predicts, either way.
TEST_P(RandomSequence, DefragmentedTreesAgreeInEveryStore)
{
    const uint32_t L = GetParam().L;
    std::vector<std::string> keys = Keys();
    Model model;
    for (const std::string &k : keys)
        model.Insert(k);
    std::set<std::string> distinct(keys.begin(), keys.end());
    std::map<std::string, uint64_t> first_count;
    for (size_t i = 0; i < keys.size(); i++)
        first_count.emplace(keys[i], 1000 + i);

    uint64_t roots[3] = {0, 0, 0}, bases[3] = {0, 0, 0}, ends[3] = {0, 0, 0}, lookup_reads[3] = {0, 0, 0};
    const NodeStore stores[3] = {STORE_MEMORY, STORE_MAPPED, STORE_SWAP};
    Index *pools[3];
    const uint32_t ns = NodeSize(L);
    for (int p = 0; p < 3; p++) {
        Index *index = pools[p] = p == 2 ? FreshPositionedPool(1) : FreshPool(p == 0 ? BTREES_INTERNAL : BTREES_EXTERNAL, 1);
        ASSERT_EQ(index->store, stores[p]);
        bases[p] = index->pool_pointer;
        for (size_t i = 0; i < keys.size(); i++) {
            Bytes r = Record(keys[i], 1000 + i);
            ASSERT_EQ(Insert_Defragmented(index, scratch_, &roots[p], L, r.data()), TV_OK);
        }
        ends[p] = index->pool_pointer;
        if (stores[p] != STORE_MEMORY) {
            EXPECT_EQ(scratch_->Node_FwriteCount, model.writes);
            EXPECT_EQ(scratch_->Node_FreadCount, model.reads);
        }
        RealTree t = Check(index, roots[p], model, distinct);
        EXPECT_EQ(t.fields, first_count);
        uint64_t node = 0;
        uint8_t *field = nullptr;
        const uint64_t reads_before = scratch_->Node_FreadCount;
        for (const std::string &k : distinct) {
            ASSERT_EQ(Defrag_Find(index, scratch_, roots[p], L, (const uint8_t *)k.data(), &field, &node), TV_OK);
            ASSERT_NE(field, nullptr) << k;
            EXPECT_EQ(get_unaligned_le64(field), first_count[k]);
        }
        std::string absent(L, 'k');
        absent[0] = 'A';
        ASSERT_EQ(Defrag_Find(index, scratch_, roots[p], L, (const uint8_t *)absent.data(), &field, &node), TV_OK);
        EXPECT_EQ(field, nullptr);
        lookup_reads[p] = scratch_->Node_FreadCount - reads_before;
        if (p == 0)
            continue;
        // A look-up counts one node read per node it visits, through the
        // mapping as by positioned reads: at least one per key.
        EXPECT_EQ(lookup_reads[p], lookup_reads[1]);
        EXPECT_GT(lookup_reads[p], distinct.size());
        ASSERT_EQ(ends[0] - bases[0], ends[p] - bases[p]);
        for (uint64_t at = 0; at < ends[0] - bases[0]; at += ns) {
            Bytes ram = MemoryNode(bases[0] + at, L), swap = NodeBytes(index, bases[p] + at, L);
            for (int c = 0; c < 3; c++) {
                uint64_t ref = get_unaligned_le64(ram.data() + 8 * c);
                put_unaligned_le64(ram.data() + 8 * c, ref == 0 ? 0 : ref - bases[0] + bases[p]);
            }
            ASSERT_EQ(ram, swap) << "node at pool byte " << at << " of store " << stores[p];
        }
        EXPECT_EQ(roots[0] - bases[0], roots[p] - bases[p]);
        Index_Free(index); // the next pool takes the same swap file
    }
}

INSTANTIATE_TEST_SUITE_P(Sequences, RandomSequence,
                         testing::Values(SequenceCase{4, 3, 40, 1}, SequenceCase{4, 8, 1500, 2},
                                         SequenceCase{18, 8, 1500, 3}, SequenceCase{128, 8, 1500, 4},
                                         SequenceCase{36, 26, 3000, 5}));

} // namespace
