// fuzz_index.cpp - libFuzzer target: the index built over arbitrary bytes holds exactly the repeated building blocks.
//
// The first input byte chooses the tuning: the slot bits (0 to 7, from one
// tree per order to a few hundred) and, with bit 3, a Target Buffer small
// enough that orders restart with more passes; the rest is the source.
// After the build the target walks every DEFRAGMENTED tree of every order
// and checks it against a model that knows nothing of trees: the building
// blocks of each indexed length that occur twice or more in the source,
// each with its number of occurrences. Every such block must be in its
// order's trees exactly once, in the tree of its slot, with that count, and
// nothing else may be there; the nodes must be sound order-3 nodes (keys in
// order and within their subtree's bounds, all children or none, leaves at
// one depth).
//
// The model and the walk name a block by a 64-bit hash of its bytes rather
// than by the bytes: comparing strings would spend most of the time in
// libFuzzer's hooks on memcmp. A collision could only hide a fault, never
// invent one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "index_internal.h"

namespace {

// The count a tree keeps for a block stops here.
constexpr uint64_t kCountLimit = 999999999;

using BlockCounts = std::unordered_map<uint64_t, uint64_t>; // block hash -> occurrences

void Require(bool ok)
{
    if (!ok)
        __builtin_trap();
}

uint64_t BlockHash(const uint8_t *bytes, uint32_t L)
{
    uint64_t h = 14695981039346656037ull;
    for (uint32_t k = 0; k < L; k++)
        h = (h ^ bytes[k]) * 1099511628211ull;
    return h;
}

// The model: each block of length L occurring twice or more, and how often.
BlockCounts RepeatedBlocks(const uint8_t *source, uint64_t size, uint32_t L)
{
    BlockCounts all, repeated;
    for (uint64_t i = 0; i + L <= size; i++)
        all[BlockHash(source + i, L)]++;
    for (const auto &block : all)
        if (block.second >= 2)
            repeated.emplace(block.first, block.second < kCountLimit ? block.second : kCountLimit);
    return repeated;
}

struct TreeWalk {
    const Index *index;
    IndexScratch *scratch;
    uint32_t L;
    uint32_t slot;
    int leaf_depth;
    BlockCounts *found;
};

// Walks the subtree at ref in order, every key strictly between low and
// high (nullptr: no bound), and adds its keys to found.
void WalkTree(TreeWalk &walk, uint64_t ref, int depth, const uint8_t *low, const uint8_t *high)
{
    const uint32_t L = walk.L;
    Require(depth < 64);
    Require(Node_Read(walk.index, walk.scratch, walk.index->store, ref, L) == TV_OK);
    uint8_t node[MAX_NODE_SIZE];
    memcpy(node, walk.scratch->LEAF, NodeSize(L));
    const uint8_t *records[2] = {node + KeySlotOffset(L, 0), node + KeySlotOffset(L, 1)};
    Require(records[0][0] == L);
    Require(records[1][0] == 0 || records[1][0] == L);
    const int keys = records[1][0] == L ? 2 : 1;
    uint64_t children[3];
    memcpy(children, node, sizeof children);
    const bool leaf = children[0] == 0;
    for (int c = 0; c <= keys; c++)
        Require((children[c] == 0) == leaf);
    if (leaf) {
        if (walk.leaf_depth < 0)
            walk.leaf_depth = depth;
        Require(walk.leaf_depth == depth);
    }
    const uint8_t *bound = low;
    for (int k = 0; k <= keys; k++) {
        const uint8_t *key = k < keys ? records[k] + 1 : high;
        if (!leaf)
            WalkTree(walk, children[k], depth + 1, bound, key);
        if (k == keys)
            break;
        Require(bound == nullptr || memcmp(bound, key, L) < 0);
        Require(high == nullptr || memcmp(key, high, L) < 0);
        Require(FNV1A_Tikka_Orrin(key, L, walk.index->settings->HashInBITS_GLOBAL) == walk.slot);
        uint64_t count;
        memcpy(&count, records[k] + RecordFieldOffset(L), 8);
        Require(walk.found->emplace(BlockHash(key, L), count).second); // once only
        bound = key;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 + 4)
        return 0;
    CompressionSettings settings;
    settings.HashInBITS_GLOBAL = data[0] & 7;
    // No source of up to 4 KB fills 4 MB: at most 787 bytes of nodes per
    // source byte (see fuzz_roundtrip.cpp).
    settings.RAMpoolInKB_GLOBAL = 4;
    settings.ratio_graph_path = nullptr;
    const uint8_t *source = data + 1;
    const uint64_t source_size = size - 1;
    if (source_size > 4096)
        return 0;
    // Room for every pass (at most one node of 298 bytes per position), or
    // a buffer so small that orders restart with more passes.
    const bool restarting = (data[0] & 8) != 0;
    const uint64_t target_size = restarting ? 16384 : source_size * 320 + 65536;

    Index index;
    Index_Init(&index, &settings);
    IndexScratch *scratch = nullptr;
    Require(IndexScratch_Create(&scratch) == TV_OK);
    uint8_t *target = (uint8_t *)calloc(1, target_size);
    const TvStatus status = BuildIndex(&index, scratch, source, source_size, target, target_size);
    // Only a Target Buffer too small for a pass of a single slot may fail the build.
    Require(status == TV_OK || (restarting && status == TV_TARGET_BUFFER_FULL));
    if (status == TV_OK) {
        for (int order = 0; order < ORDER_COUNT; order++) {
            const uint32_t L = (uint32_t)MatchLens[order];
            BlockCounts found;
            for (uint64_t slot = 0; slot < (1ull << settings.HashInBITS_GLOBAL); slot++) {
                const uint64_t root = RootOfSlot(&index, order, (uint32_t)slot);
                if (root == 0)
                    continue;
                TreeWalk walk = {&index, scratch, L, (uint32_t)slot, -1, &found};
                WalkTree(walk, root, 0, nullptr, nullptr);
            }
            Require(found == RepeatedBlocks(source, source_size, L));
        }
    }
    free(target);
    IndexScratch_Free(scratch);
    Index_Free(&index);
    return 0;
}
