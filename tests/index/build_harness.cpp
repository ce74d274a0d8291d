// build_harness.cpp - whole index builds in child processes, the dump of their trees, and the brute-force oracle of their console text.
#include "build_harness.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "console.h"
#include "platform.h"
#include "run_program.h"

namespace {

// RunBuild adds this to the source size when it builds through the entry point, and ExpectedOutput
// repeats the same sum, because the size in MB appears in the expected text. Both must use the
// same value.
const uint64_t TARGET_BUFFER_EXTRA = 335544832;
// RepeatedBlocks caps its counts here, so a block seen 1000000000 times is expected with
// 999999999.
const uint64_t COUNT_LIMIT = 999999999;
const char *const INPUT_NAME = "input.txt";

// Keys and tree shapes may hold spaces, newlines or zero bytes. As hex they stay one field on one
// line, which is what ParseDump's splitting at whitespace needs.
std::string Hex(const uint8_t *bytes, uint32_t n)
{
    std::string text;
    char pair[3];
    for (uint32_t k = 0; k < n; k++) {
        snprintf(pair, sizeof pair, "%02x", bytes[k]);
        text += pair;
    }
    return text;
}

// Inverse of Hex. Testing k + 1 keeps the loop out of an empty text and leaves a trailing odd
// digit unread; stoi throws when a pair does not begin with a hex digit.
std::string Unhex(const std::string &text)
{
    std::string bytes;
    for (size_t k = 0; k + 1 < text.size(); k += 2)
        bytes += (char)std::stoi(text.substr(k, 2), nullptr, 16);
    return bytes;
}

// ---- In the child: walking the DEFRAGMENTED trees ----

struct Walk {
    FILE *dump;
    const Index *index;
    IndexScratch *scratch;
    // Key length in bytes of this order, taken from MatchLens; it also fixes the node size and the
    // offsets inside a node.
    uint32_t L;
    int order;
    // Slot whose root the walk started from; WalkNode hashes the keys it meets and compares them
    // with it.
    uint64_t slot;
    uint64_t bytes;   // node bytes of the tree
    int leaf_depth;   // depth of the first leaf met, -1 before
};

// Records a finding and lets the caller decide whether to go on, so one dump can report several
// broken rules. ParseDump keeps the V line whole.
void Violation(Walk *walk, const char *what, uint64_t node)
{
    fprintf(walk->dump, "V order %d slot %" PRIu64 " node %" PRIu64 ": %s\n", walk->order, walk->slot, node, what);
}

// In-order walk below ref: every key strictly between low and high (empty:
// unbounded). Returns the subtree's shape: "[k0 k1" + children's shapes + "]".
std::string WalkNode(Walk *walk, uint64_t ref, int depth, const std::string &low, const std::string &high)
{
    const uint32_t L = walk->L;
    // Bounds the recursion when child references form a cycle. The empty shape returned here, as
    // after a failed read, leaves a gap in the parent's shape.
    if (depth > 64) {
        Violation(walk, "deeper than 64 levels", ref);
        return "";
    }
    if (Node_Read(walk->index, walk->scratch, walk->index->store, ref, L) != TV_OK) {
        Violation(walk, "a node that cannot be read", ref);
        return "";
    }
    // The recursion below reads the children into the same scratch->LEAF, so this level works on
    // its own copy. The record pointers and child references taken from it stay valid across those
    // calls.
    uint8_t node[MAX_NODE_SIZE];
    memcpy(node, walk->scratch->LEAF, NodeSize(L));
    walk->bytes += NodeSize(L);
    const uint8_t *record0 = node + KeySlotOffset(L, 0), *record1 = node + KeySlotOffset(L, 1);
    // A key slot begins with a marker byte: L when it holds a key, 0 when it is empty. Slot 0 must
    // be filled in any node, while slot 1 may be empty.
    if (record0[0] != L)
        Violation(walk, "key slot 0 without marker L", ref);
    if (record1[0] != 0 && record1[0] != L)
        Violation(walk, "key slot 1 with a marker other than 0 and L", ref);
    const bool two = record1[0] != 0;
    // Built with an explicit length, so zero bytes inside a key survive. keys[1] is filled even
    // when the slot is empty, but is used only when two is true.
    std::string keys[2] = {std::string((const char *)record0 + 1, L), std::string((const char *)record1 + 1, L)};
    const int key_count = two ? 2 : 1;
    if (two && !(keys[0] < keys[1]))
        Violation(walk, "keys out of order", ref);
    for (int k = 0; k < key_count; k++) {
        // std::string compares bytes as unsigned values, so this is plain byte order. Equality
        // with a bound is a violation too, which catches a key repeated in a node and its subtree.
        if ((!low.empty() && !(low < keys[k])) || (!high.empty() && !(keys[k] < high)))
            Violation(walk, "key outside its subtree's bounds", ref);
        if (FNV1A_Tikka_Orrin((const uint8_t *)keys[k].data(), L, walk->index->settings->HashInBITS_GLOBAL) != walk->slot)
            Violation(walk, "key in the tree of another slot", ref);
    }
    // A node starts with three 8-byte child references. They are copied out with memcpy because
    // the byte array promises no alignment for uint64_t.
    uint64_t children[3];
    for (int c = 0; c < 3; c++)
        memcpy(&children[c], node + 8 * c, 8);
    // The first reference decides whether the node is a leaf, and the others in use must agree.
    // With one key two references are in use, and the third is not looked at.
    const bool leaf = children[0] == 0;
    for (int c = 0; c <= key_count; c++)
        if ((children[c] == 0) != leaf)
            Violation(walk, "a node with some children missing", ref);
    if (leaf) {
        // The first leaf reached sets the depth that later leaves must share, as a 2-3 tree grows
        // at its root and keeps its leaves level.
        if (walk->leaf_depth < 0)
            walk->leaf_depth = depth;
        else if (walk->leaf_depth != depth)
            Violation(walk, "leaves at different depths", ref);
    }
    // A root m over leaves with the keys a, c and x gives "[m[a c][x]]": the node's own keys come
    // first, then the children from left to right. Equal shapes therefore mean the same keys in
    // the same arrangement.
    std::string shape = "[" + keys[0] + (two ? " " + keys[1] : "");
    for (int k = 0; k <= key_count; k++) {
        // Child k lies between keys k-1 and k. The outermost children inherit the bound passed
        // down from above, so a key is checked against its nearest ancestors on both sides and not
        // just its parent.
        if (!leaf && children[k] != 0)
            shape += WalkNode(walk, children[k], depth + 1, k == 0 ? low : keys[k - 1], k == key_count ? high : keys[k]);
        if (k < key_count) {
            const uint8_t *record = k == 0 ? record0 : record1;
            uint64_t count;
            memcpy(&count, record + RecordFieldOffset(L), 8);
            // Written between the visits to children k and k + 1, so the K lines of a sound tree
            // come out in ascending key order.
            fprintf(walk->dump, "K %d %" PRIu64 " %s %" PRIu64 "\n", walk->order, walk->slot,
                    Hex(record + 1, L).c_str(), count);
        }
    }
    return shape + "]";
}

// The pool pointer is a memory address for the in-memory store and a file offset otherwise, hence
// the two ways of reading the same free range.
bool PoolZeroFromPointer(const Index *index)
{
    uint64_t from = index->pool_pointer, length = Pool_FreeBytes(index);
    if (index->store == STORE_MEMORY) {
        const uint8_t *bytes = (const uint8_t *)(uintptr_t)from;
        for (uint64_t k = 0; k < length; k++)
            if (bytes[k] != 0)
                return false;
        return true;
    }
    static uint8_t chunk[65536];
    for (uint64_t done = 0; done < length;) {
        // The last read is cut to what remains: a free range of 70000 bytes is read as 65536 and
        // then 4464. A failed read counts as not zero.
        uint64_t n = length - done < sizeof chunk ? length - done : sizeof chunk;
        if (!Platform_ReadAt(index->fp_outRG, chunk, n, from + done))
            return false;
        for (uint64_t k = 0; k < n; k++)
            if (chunk[k] != 0)
                return false;
        done += n;
    }
    return true;
}

// The last pass of a build is that of order 128, whose nodes of 298 bytes
// lie back to back from the Target Buffer's start. The move took them apart:
// none may still name a child.
bool TemporaryTreesTakenApart(const uint8_t *scratch, uint64_t scratch_size)
{
    const uint32_t ns = NodeSize(MAX_KEY_LENGTH);
    // The bound leaves out a partial node at the end of the buffer, so no read passes
    // scratch_size.
    for (uint64_t at = 0; at + ns <= scratch_size; at += ns) {
        const uint8_t *node = scratch + at;
        if (node[KeySlotOffset(MAX_KEY_LENGTH, 0)] == 0)
            break; // the first node never allocated
        for (int c = 0; c < 3; c++)
            for (int b = 0; b < 8; b++)
                if (node[8 * c + b] != 0)
                    return false;
    }
    return true;
}

// Every order's roots are the first entries of its hash pool, one per
// slot that roots a tree, in slot order, and no entry after them was ever
// written (all read zero).
bool RootsPacked(const Index *index)
{
    // With trees in slots 3 and 9 only, the pool must hold the root of slot 3, then that of slot
    // 9, then zeros, and root_count must be 2.
    const uint64_t slots = uint64_t{1} << index->settings->HashInBITS_GLOBAL;
    for (int order = 0; order < ORDER_COUNT; order++) {
        const uint64_t *pool = HashPool(index, order);
        uint64_t next = 0;
        for (uint64_t n = 0; n < slots; n++) {
            const uint64_t root = RootOfSlot(index, order, (uint32_t)n);
            // The limit is tested before pool[next] is read, so a root beyond the recorded count
            // fails here. Too few roots are caught after the loop.
            if (root != 0 && (next >= index->root_count[order] || pool[next++] != root))
                return false;
        }
        if (next != index->root_count[order])
            return false;
        for (uint64_t e = next; e < slots; e++)
            if (pool[e] != 0)
                return false;
    }
    return true;
}

// The dump is a line protocol shared with ParseDump: a letter, a space, then fields split by
// blanks. A change to a letter or to the field order has to be made in both. Tree lines carry the
// order's index, not its key length.
void WriteDump(FILE *dump, const Index *index, IndexScratch *scratch, const uint8_t *target, uint64_t target_size)
{
    const uint64_t slots = uint64_t{1} << index->settings->HashInBITS_GLOBAL;
    for (int order = 0; order < ORDER_COUNT; order++) {
        for (uint64_t n = 0; n < slots; n++) {
            uint64_t root = RootOfSlot(index, order, (uint32_t)n);
            if (root == 0)
                continue;
            // Byte total and leaf depth start afresh for each root, so leaves are compared within
            // one tree and T reports the node bytes of that tree alone.
            Walk walk{dump, index, scratch, (uint32_t)MatchLens[order], order, n, 0, -1};
            std::string shape = WalkNode(&walk, root, 0, "", "");
            fprintf(dump, "T %d %" PRIu64 " %" PRIu64 "\n", order, n, walk.bytes);
            fprintf(dump, "S %d %" PRIu64 " %s\n", order, n, Hex((const uint8_t *)shape.data(), (uint32_t)shape.size()).c_str());
        }
    }
    bool temp_empty = true;
    // Pool 15 lies after those of the fifteen orders and holds no finished tree. A nonzero entry
    // left in it makes P report 0.
    for (uint64_t n = 0; n < slots; n++)
        temp_empty = temp_empty && HashPool(index, 15)[n] == 0;
    fprintf(dump, "U %" PRIu64 "\nZ %d\nP %d\nC %d\nA %d\nR %d\n", Pool_UsedBytes(index),
            PoolZeroFromPointer(index) ? 1 : 0, temp_empty ? 1 : 0, (int)index->HashChunkSizeInBITS_GLOBAL,
            TemporaryTreesTakenApart(target, target_size) ? 1 : 0, RootsPacked(index) ? 1 : 0);
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadAll(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// What was written to a memory stream, which is closed.
std::string Contents(FILE *stream, char *&text, size_t &size)
{
    // A stream from open_memstream sets its buffer pointer and size when flushed or closed, so
    // both are taken by reference and read after fclose. The buffer then belongs to the caller,
    // who frees it here.
    fclose(stream);
    std::string contents(text, size);
    free(text);
    return contents;
}

void ParseDump(const std::string &text, BuildDump *dump)
{
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // Skips the letter and the blank. A shorter line yields no fields, and an empty one has a
        // null character as line[0], which matches no case.
        std::istringstream fields(line.substr(line.size() > 2 ? 2 : line.size()));
        int order;
        uint64_t slot, value;
        std::string hex;
        switch (line[0]) {
        case 'K':
            fields >> order >> slot >> hex >> value;
            // Keys are stored by order without their slot, so the same key dumped twice in an
            // order keeps the later count.
            dump->keys[order][Unhex(hex)] = value;
            break;
        case 'T':
            fields >> order >> slot >> value;
            dump->tree_bytes[order][slot] = value;
            break;
        case 'S':
            fields >> order >> slot >> hex;
            dump->shapes[order][slot] = Unhex(hex);
            break;
        case 'V': dump->violations.push_back(line); break;
        case 'U': fields >> dump->used_bytes; break;
        case 'Z': fields >> value; dump->zero_beyond_pointer = value == 1; break;
        case 'P': fields >> value; dump->temp_pool_empty = value == 1; break;
        case 'C': fields >> dump->final_chunk; break;
        case 'A': fields >> value; dump->temporary_trees_taken_apart = value == 1; break;
        case 'R': fields >> value; dump->roots_packed = value == 1; break;
        }
    }
}

// ---- The oracle ----

std::string Tail(uint64_t value, int from)
{
    // The largest 64-bit value has 20 digits and 6 commas, which with the terminator makes 27.
    // Cutting the zero-padded text at index 23 leaves three characters, such as 004 for 4.
    char buffer[27];
    return _ui64toaTAVUzerocomma(value, buffer, 10) + from;
}

std::string Comma(uint64_t value)
{
    char buffer[27];
    return _ui64toaTAVUcomma(value, buffer, 10);
}

// pass counts from zero and is printed from one. A pass with successors ends in a carriage return,
// while the last one leaves the line open for the DONE text.
std::string PassLine(uint32_t L, uint64_t free_bytes, uint64_t pass, uint64_t passes)
{
    return "Marrowkind: Inserting keys/BBs of order " + Tail(L, 23) + " into B-trees, free RAM in B-tree pool is " +
           Tail(free_bytes >> 20, 16) + " MB; Pass #" + Tail(pass + 1, 19) + " of " + Tail(passes, 19) + " ... " +
           (pass + 1 < passes ? "\r" : "");
}

std::string HeaderLines(const std::string &source, const BuildSettings &s)
{
    const bool internal = s.treetype == BTREES_INTERNAL;
    // Size of one order's pool, 8 bytes per slot. It reaches 1 KB at 7 bits and 1 MB at 17, where
    // the unit below changes.
    const uint64_t pool_bytes = 8ull << s.bits;
    std::string unit = "bytes";
    uint64_t amount = pool_bytes;
    if (s.bits >= 17) {
        unit = "MB";
        amount >>= 20;
    } else if (s.bits >= 7) {
        unit = "KB";
        amount >>= 10;
    }
    std::string text = "Marrowkind: Memory pool for B-trees is " + Comma(s.pool_mb) + " MB.\n";
    text += "Marrowkind: In this revision " + Comma(amount) + unit + " 15-way hash is used which results in 15 x " +
            Comma(1ull << s.bits) + (internal ? " internal" : " external") + " B-Trees of order 3.\n";
    // Sixteen pools of 8-byte entries give 128 << bits, plus 65 bytes: 131,137 for 10 bits.
    text += "Marrowkind: Allocating HASH memory " + Comma((128ull << s.bits) + 65) + " bytes = 8*(15+1)*2^(" +
            std::to_string(s.bits) + ") ... OK\n";
    if (internal)
        text += "Marrowkind: Allocating memory for B-trees " + std::to_string(s.pool_mb + 1) + " MB ... OK\n";
    else
        text += "Marrowkind: Allocating/ZEROing " + Comma(((uint64_t)s.pool_mb << 20) + 14) + " bytes swap file ... OK\n";
    text += "Marrowkind: Size of input file: " + Comma(source.size()) + "\n\n";
    return text;
}

std::string Histogram(const std::string &source)
{
    uint64_t cells[ORDER_COUNT];
    size_t width = 1;
    // A first pass finds the widest figure, so that the rows can be padded to align. Beside 1,234
    // a count of 7 gets four blanks in front.
    for (int i = 0; i < ORDER_COUNT; i++) {
        cells[i] = RepeatedBlocks(source, (uint32_t)MatchLens[i]).size();
        width = std::max(width, Comma(cells[i]).size());
    }
    std::string text = "Histogram (rotate it 90 degrees clockwise) of Unique-Building-Blocks appearing 2[+] times (e.g. "
                       "'alfalfa-alfa' stream has 1 BB with length 4 appearing 3 times thus adding 1 to the count for "
                       "{004]):\n";
    // Rows by falling length.
    std::map<int, uint64_t, std::greater<int>> rows;
    // The map's descending order sorts the rows, whatever the order of MatchLens.
    for (int i = 0; i < ORDER_COUNT; i++)
        rows[MatchLens[i]] = cells[i];
    for (const auto &[length, value] : rows)
        text += std::string(width - Comma(value).size(), ' ') + Comma(value) + "{" + Tail((uint64_t)length, 23) + "]\n";
    return text;
}

} // namespace

uint32_t SlotOf(const std::string &bb, int32_t bits)
{
    // The key is hashed from a zeroed buffer of full record size, so the bytes behind it are
    // defined. The block must fit into MAX_RECORD_SIZE.
    uint8_t key[MAX_RECORD_SIZE] = {};
    memcpy(key, bb.data(), bb.size());
    return FNV1A_Tikka_Orrin(key, bb.size(), bits);
}

// Blocks overlap: "ababab" with L = 4 holds abab twice and baba once. Adding L to q, rather than
// subtracting it from the size, gives an empty map for a source shorter than L.
std::map<std::string, uint64_t> DistinctBlocks(const std::string &source, uint32_t L)
{
    std::map<std::string, uint64_t> seen;
    for (size_t q = 0; q + L <= source.size(); q++)
        seen[source.substr(q, L)]++;
    return seen;
}

std::map<std::string, uint64_t> RepeatedBlocks(const std::string &source, uint32_t L)
{
    std::map<std::string, uint64_t> repeated;
    for (const auto &[bb, count] : DistinctBlocks(source, L))
        if (count >= 2)
            repeated[bb] = std::min(count, COUNT_LIMIT);
    return repeated;
}

namespace {

// A 2-3 tree that only knows its keys and shape: enough to count the nodes
// that the insertions into a temporary tree allocate.
class ModelTree {
  public:
    // Inserts key; returns the nodes allocated (0 when it is present).
    int Insert(const std::string &key)
    {
        // Inserting a, b and c into an empty tree returns 1, 0 and 2: the first node, room in it,
        // then a split that needs a right node and a new root.
        if (root_ < 0) {
            root_ = NewNode(key);
            return 1;
        }
        int allocated = 0;
        Split split = InsertBelow(root_, key, &allocated);
        if (split.right >= 0) {
            const int root = NewNode(split.carry);
            // The old root keeps the smaller keys after its split, so it becomes the left child.
            // Nodes are named by index because NewNode may move the vector's storage.
            nodes_[(size_t)root].children = {root_, split.right};
            root_ = root;
            allocated++;
        }
        return allocated;
    }

  private:
    struct Node {
        std::vector<std::string> keys;  // 1 or 2, ascending
        std::vector<int> children;      // none, or keys + 1
    };
    struct Split {
        std::string carry;
        int right = -1; // -1: no split
    };

    int NewNode(const std::string &key)
    {
        nodes_.push_back(Node{{key}, {}});
        return (int)nodes_.size() - 1;
    }

    Split InsertBelow(int at, const std::string &key, int *allocated)
    {
        const std::vector<std::string> &keys = nodes_[(size_t)at].keys;
        const size_t d = (size_t)(std::lower_bound(keys.begin(), keys.end(), key) - keys.begin());
        // A key found at any level ends the insertion with no split and no allocation.
        if (d < keys.size() && keys[d] == key)
            return {};
        Split below;
        if (nodes_[(size_t)at].children.empty()) {
            below.carry = key;
        } else {
            // The recursion may grow nodes_ and leave the keys reference dangling. From here on
            // only the index d is used, and the node is fetched again below.
            below = InsertBelow(nodes_[(size_t)at].children[d], key, allocated);
            if (below.right < 0)
                return {};
        }
        Node &node = nodes_[(size_t)at];
        // The carried key goes in at d and the new right half directly behind the child that
        // split, at d + 1, which keeps keys and children interleaved in order.
        node.keys.insert(node.keys.begin() + (long)d, below.carry);
        if (!node.children.empty())
            node.children.insert(node.children.begin() + (long)d + 1, below.right);
        if (node.keys.size() < 3)
            return {};
        // Three keys: the smallest stays, the largest goes right, the median up.
        Node right{{node.keys[2]}, {}};
        if (!node.children.empty())
            right.children = {node.children[2], node.children[3]};
        // The index is that of the slot the push_back below fills. The median and the right node
        // are copied out before the resize drops them, and node is not touched after push_back,
        // which may invalidate it.
        Split split{node.keys[1], (int)nodes_.size()};
        node.keys.resize(1);
        if (!node.children.empty())
            node.children.resize(2);
        nodes_.push_back(right);
        (*allocated)++;
        return split;
    }

    std::vector<Node> nodes_;
    int root_ = -1;
};

} // namespace

// Predicts where a build runs out of Target Buffer by counting model nodes. The result lists the
// aborted passes per order in sequence; nullopt means that even a range of a single slot does not
// fit.
std::optional<std::vector<std::vector<AbortedPass>>> SimulatedRestarts(const std::string &source, int32_t bits,
                                                                       uint64_t scratch_size)
{
    std::vector<std::vector<AbortedPass>> aborted(ORDER_COUNT);
    // Declared outside the loop over the orders: once an overflow has narrowed the slot range,
    // later orders start with the narrower one. ExpectedOutput carries its chunk along in the same
    // way.
    int32_t chunk = bits;
    for (int i = 0; i < ORDER_COUNT; i++) {
        const uint32_t L = (uint32_t)MatchLens[i];
        // Allocation k of a pass succeeds while k node sizes stay below the buffer's size.
        const uint64_t admitted = scratch_size == 0 ? 0 : (scratch_size - 1) / NodeSize(L);
        // An overflow discards the order's progress and begins again at pass 0 with twice as many
        // passes.
        for (bool overflowed = true; overflowed;) {
            overflowed = false;
            const uint64_t passes = uint64_t{1} << (bits - chunk);
            for (uint64_t pass = 0; pass < passes && !overflowed; pass++) {
                std::map<uint32_t, ModelTree> trees;
                uint64_t allocated = 0;
                for (size_t q = 0; q + L <= source.size(); q++) {
                    const std::string bb = source.substr(q, L);
                    const uint32_t n = SlotOf(bb, bits);
                    // The upper bits of a slot select its pass: with bits 10 and chunk 8, slot 700
                    // belongs to pass 2 of 0 to 3.
                    if (((uint64_t)n >> chunk) != pass)
                        continue;
                    allocated += (uint64_t)trees[n].Insert(bb);
                    if (allocated > admitted) {
                        aborted[(size_t)i].push_back({pass, q});
                        overflowed = true;
                        break;
                    }
                }
            }
            // The test sees the value before the decrement, so a range of one slot gives up and a
            // wider one is halved.
            if (overflowed && chunk-- == 0)
                return std::nullopt;
        }
    }
    return aborted;
}

BuildRun RunBuild(const std::string &source, const BuildSettings &s)
{
    BuildRun run;
    const std::string dir = MakeScratchDir(), graph = dir + "/" RATIO_GRAPH_FILE, swap = dir + "/" SWAP_FILE;
    // A directory at the graph's path makes opening that path for writing fail, which lets a test
    // provoke the failure.
    if (s.block_ratio_graph)
        mkdir(graph.c_str(), 0700);
    char *out_text = nullptr;
    size_t out_size = 0;
    CompressionSettings settings;
    settings.HashInBITS_GLOBAL = s.bits;
    settings.RAMpoolInKB_GLOBAL = s.pool_mb;
    settings.BSTorBtree = s.treetype;
    settings.threads = s.threads;
    settings.swap_path = swap.c_str();
    settings.ratio_graph_path = graph.c_str();
    settings.input_name = INPUT_NAME;
    settings.console = open_memstream(&out_text, &out_size);
    Index index;
    Index_Init(&index, &settings);
    IndexScratch *scratch = nullptr;
    if (IndexScratch_Create(&scratch) != TV_OK)
        return run;
    // The source without a byte of margin behind it: nothing may read there.
    std::vector<uint8_t> buffer(source.begin(), source.end());
    // Must stay in step with the scratch size in ExpectedOutput, which prints it in MB.
    const uint64_t target_size = s.through_entry_point ? source.size() + TARGET_BUFFER_EXTRA : s.scratch_size;
    uint8_t *target = (uint8_t *)calloc(1, target_size + TARGET_GUARD);
    const uint8_t GUARD_BYTE = 0xa5;
    // The guard bytes behind the buffer are nonzero, so even a stray write of zeros there shows up
    // afterwards.
    memset(target + target_size, GUARD_BYTE, TARGET_GUARD);
    run.status = BuildIndex(&index, scratch, buffer.data(), buffer.size(), target, target_size);
    run.target_zero = std::all_of(target, target + target_size, [](uint8_t b) { return b == 0; });
    run.beyond_target_untouched =
        std::all_of(target + target_size, target + target_size + TARGET_GUARD, [&](uint8_t b) { return b == GUARD_BYTE; });
    run.failure = scratch->failure;
    run.out = Contents(settings.console, out_text, out_size);
    // The trees are read through the live index and the target, so the dump comes before both are
    // freed. A failed build is not dumped.
    if (run.status == TV_OK && s.dump) {
        char *dump_text = nullptr;
        size_t dump_size = 0;
        FILE *dump = open_memstream(&dump_text, &dump_size);
        WriteDump(dump, &index, scratch, target, target_size);
        run.dumped = true;
        ParseDump(Contents(dump, dump_text, dump_size), &run.dump);
    }
    free(target);
    Index_Free(&index);
    IndexScratch_Free(scratch);
    // With block_ratio_graph set the path names a directory, so there is no graph to read. Both
    // files must be read before the directory is removed.
    if (!s.block_ratio_graph)
        run.ratio_graph = ReadAll(graph);
    if (s.treetype == BTREES_EXTERNAL)
        run.swap_file = ReadAll(swap);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return run;
}

// The text is rebuilt from the source, the settings and the aborted passes; the tree sizes come
// from the dump, so those figures are checked for agreement with the dumped trees, not computed
// independently.
std::string ExpectedOutput(const std::string &source, const BuildSettings &s, const BuildDump &dump,
                           const std::vector<std::vector<AbortedPass>> &aborted)
{
    // The bytes added to the pool differ between the two stores, and they count in the free figure
    // of each pass line.
    const uint64_t pool_size = ((uint64_t)s.pool_mb << 20) + (s.treetype == BTREES_INTERNAL ? 79 : 14);
    const uint64_t scratch = s.through_entry_point ? source.size() + TARGET_BUFFER_EXTRA : s.scratch_size;
    std::string text = HeaderLines(source, s);
    int32_t chunk = s.bits;
    uint64_t used = 0, rooted = 0, keys = 0;
    for (int i = 0; i < ORDER_COUNT; i++) {
        const uint32_t L = (uint32_t)MatchLens[i];
        const uint64_t positions = source.size() >= L ? source.size() - L + 1 : 0;
        const std::map<std::string, uint64_t> distinct = DistinctBlocks(source, L);
        // Pool bytes and keys taken out by the passes before `pass` with slot range bits `c`.
        auto used_before = [&](uint64_t pass, int32_t c) {
            uint64_t bytes = 0;
            for (const auto &[slot, tree] : dump.tree_bytes[i])
                if ((slot >> c) < pass)
                    bytes += tree;
            return bytes;
        };
        // A completed pass is credited with one key per position of the source plus one per
        // distinct block in its slot range.
        auto keys_of_pass = [&](uint64_t pass, int32_t c) {
            uint64_t n = 0;
            for (const auto &entry : distinct)
                n += ((uint64_t)SlotOf(entry.first, s.bits) >> c) == pass;
            return n;
        };
        // Orders missing from aborted count as having had no restart, which is how the overload
        // without that argument passes an empty list.
        std::vector<AbortedPass> restarts = i < (int)aborted.size() ? aborted[i] : std::vector<AbortedPass>{};
        for (size_t attempt = 0;; attempt++) {
            const uint64_t passes = uint64_t{1} << (s.bits - chunk);
            const bool last_attempt = attempt == restarts.size();
            // An attempt that was aborted prints its passes up to and including the one that
            // overflowed.
            const uint64_t stop = last_attempt ? passes : restarts[attempt].pass + 1;
            for (uint64_t pass = 0; pass < stop; pass++) {
                text += PassLine(L, pool_size - used - used_before(pass, chunk), pass, passes);
                if (pass + 1 < stop || last_attempt)
                    keys += positions + keys_of_pass(pass, chunk);
            }
            if (last_attempt)
                break;
            // The aborted pass stopped at this position, so it adds the positions scanned up to
            // and including it, and no distinct keys.
            keys += restarts[attempt].position + 1;
            text += "\nMarrowkind: Failure! Increment 'Memory for B-trees'!\n";
            text += "Automatically increasing number of passes in order to fit B-trees into Target Buffer.\n";
            chunk--;
        }
        // With no shift and the largest pass number, every slot qualifies, which gives the bytes
        // of the whole order.
        used += used_before(UINT64_MAX, 0);
        rooted += dump.tree_bytes[i].size();
        text += "DONE; " + Tail(rooted, 12) + " DEFRAGMENTED B-trees have been rooted so far.\n";
        text += "            " + Comma(RepeatedBlocks(source, L).size()) + " TotalNonUnique (of length " + Tail(L, 23) +
                ") keys have been inserted into DEFRAGMENTED B-trees.\n";
    }
    text += "\n" + Histogram(source) + "\n";
    text += "Marrowkind: Total Searches-n-Inserts Per Second: <SNIPS> SNIPS = " + Comma(keys) + " keys in <S> seconds\n";
    const uint64_t u = used + 1;
    // The ratio is cut to a whole number and the MB figure is the whole part plus one: 3000000
    // bytes for a source of 1000000 read 3N and 3MB. The division needs a source that is not
    // empty.
    text += "Marrowkind: RAM needed to house B-trees (relative to the file being ripped): " + Comma(u / source.size()) +
            "N = " + Comma((u >> 20) + 1) + "MB\n";
    // Uses the chunk left by the last order, so restarts raise the figure: a 5 MB buffer with bits
    // 10 and chunk 8 gives 4 passes and 20MB.
    const uint64_t t = scratch >> 20, p = uint64_t{1} << (s.bits - chunk);
    text += "Marrowkind: RAM needed to build B-trees IN ONE PASS: (Target-Buffer = " + Comma(t) + " MB) x " + Comma(p) +
            " passes = " + Comma(p * t) + "MB\n";
    text += "Note: In case of RAM in spades then may use compile option: -DSpeedUpBuilding=" + std::to_string(p * t) + "\n";
    if (s.treetype == BTREES_EXTERNAL)
        text += "Marrowkind: Total IOPS for <R> 'freads' and <W> 'fwrites' (of packets 298 bytes long) during loading "
                "traversing all orders: <IOPS> IOPS\n";
    return text + "\n";
}

std::string ExpectedOutput(const std::string &source, const BuildSettings &settings, const BuildDump &dump)
{
    return ExpectedOutput(source, settings, dump, {});
}

// Replaces figures that depend on the clock by the placeholders ExpectedOutput writes, so both
// texts must stay identical to the letter. A line that is not found leaves the text as it was.
std::string MaskClockFigures(const std::string &out)
{
    auto number = [](const std::string &text) { return std::stoull(std::regex_replace(text, std::regex(","), "")); };
    std::string masked = out;
    const std::regex speed("Marrowkind: Total Searches-n-Inserts Per Second: ([0-9,]+) SNIPS = ([0-9,]+) keys in ([0-9,]+) seconds\n");
    std::smatch m;
    if (std::regex_search(masked, m, speed)) {
        uint64_t snips = number(m[1]), keys = number(m[2]), seconds = number(m[3]);
        // The key count stays in the text to be compared, and the rate must be the truncated
        // quotient: 1,000 keys in 3 seconds need 333. The line is built before the replace because
        // m refers into masked.
        std::string line = seconds >= 1 && snips == (uint64_t)((double)keys / (double)seconds)
                               ? "Marrowkind: Total Searches-n-Inserts Per Second: <SNIPS> SNIPS = " + m[2].str() + " keys in <S> seconds\n"
                               : "<BAD speed line>\n";
        masked.replace(m.position(0), m.length(0), line);
    }
    const std::regex iops("Marrowkind: Total IOPS for ([0-9,]+) 'freads' and ([0-9,]+) 'fwrites' \\(of packets 298 bytes long\\) "
                          "during loading traversing all orders: ([0-9,]+) IOPS\n");
    if (std::regex_search(masked, m, iops)) {
        uint64_t reads = number(m[1]), writes = number(m[2]), rate = number(m[3]);
        // The seconds of this line may be a second later than those of the speed line.
        bool plausible = rate <= reads + writes;
        // A rate over at least one second cannot exceed the number of reads and writes, so this
        // bound is tested and not an exact quotient.
        std::string line = plausible ? "Marrowkind: Total IOPS for <R> 'freads' and <W> 'fwrites' (of packets 298 bytes long) "
                                       "during loading traversing all orders: <IOPS> IOPS\n"
                                     : "<BAD input/output line>\n";
        masked.replace(m.position(0), m.length(0), line);
    }
    return masked;
}

std::string RepeatingText(unsigned seed, size_t size)
{
    static const char *const words[] = {"index ", "tree ", "slot ", "pass ", "order ", "node ", "key ", "\n",
                                        "restart ", "buffer ", "thread ", "move "};
    // The standard fixes the output of mt19937, so a seed yields the same text on any platform.
    std::mt19937 random(seed);
    std::string text;
    while (text.size() < size) {
        // Copying earlier text creates long repeats. The minimum of 64 keeps the subtraction of 32
        // below from reaching zero, and substr clips a copy that would run past the end.
        if (text.size() > 64 && random() % 8 == 0) {
            // Drawn one after the other: as two arguments of one call their
            // order would be the compiler's, and so would the text.
            const size_t length = 8 + random() % 200;
            const size_t from = random() % (text.size() - 32);
            text += text.substr(from, length);
        } else
            text += words[random() % 12];
    }
    // The last piece may overshoot, so the text is cut to the exact size.
    text.resize(size);
    return text;
}

// The search resumes one character after a match, so overlapping matches count: "aa" occurs three
// times in "aaaa".
size_t Occurrences(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at++)
        n++;
    return n;
}

// The size doubles as the seed, so cases of equal size build from the same text.
std::string SourceOf(const TextBuildCase &c)
{
    return RepeatingText((unsigned)c.size, c.size);
}

// Settings not copied here keep the defaults of BuildSettings.
BuildSettings BuildSettingsOf(const TextBuildCase &c)
{
    BuildSettings settings;
    settings.bits = c.bits;
    settings.pool_mb = c.pool_mb;
    settings.treetype = c.treetype;
    settings.scratch_size = c.scratch_size;
    return settings;
}
