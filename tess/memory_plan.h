// memory_plan.h - how tess sizes the hash pot and the B-tree pool of one compression.
//
// The stream does not depend on the hash size nor on the pool size, so tess
// is free to choose them; Tessivane's fixed defaults (a 2 GiB pot, a
// 5,120 MiB pool) are too much for a small input and too little for a large
// one. The plan works from the input size N and a budget B: the memory the
// system has available (MemAvailable, less a tenth for everything else) or
// what --memory gives.
//
// - Hash pot: 15 pools of 2^b slots of 8 bytes, 128 x 2^b bytes with the
//   builder's own pool. Its pages are touched almost everywhere once the
//   input has more keys than the pot has pages, so its size is real memory.
//   More slots make every tree lower and the build and the look-ups faster
//   (at 1 MiB of text: 5.9 s of processor time with 16 bits, 3.6 s with
//   18, 2.9 s with 20), so the pot gets up to 32 N, at least 128 MiB, but
//   never more than a quarter of the budget, nor more slots than input
//   bytes, nor more than the default 24 bits (2 GiB).
// - B-tree pool: only the trees it holds are touched, and they take about
//   40 N to 130 N for text (124 N for generated English, 69 N for 5 MiB of
//   program source). The pool therefore reserves what the budget has left
//   after everything else, up to TREES_MOST x N: it costs address space, not
//   memory, and a large input does not run out of it while memory remains.
//   With external trees the pool is a swap file whose space the file system
//   reserves on creation, so it gets up to TREES_MOST x N of the free disk.
// - When even TREES_LEAST x N of trees does not fit beside the rest, the
//   input is refused before the build starts, with what it needs and what
//   to try (external trees, or pieces with scripts/tess-parallel).
#pragma once

#include <cstdint>
#include <string>

// Bytes of B-trees per input byte: the least that text needs and the most
// worth reserving.
constexpr uint64_t TREES_LEAST = 32, TREES_MOST = 192;
// The pot's share of the budget and its floor.
constexpr uint64_t POT_BUDGET_DIVISOR = 4, POT_FLOOR = 128ull << 20, POT_PER_INPUT_BYTE = 32;
constexpr int HASH_BITS_MOST = 24;
// The budget when the system does not say how much memory is available.
constexpr uint64_t FALLBACK_BUDGET = 4ull << 30;

struct MemoryRequest {
    uint64_t input_size;      // N
    uint64_t budget;          // B, bytes of memory to plan with
    int64_t hash_bits;        // given, or TESS_AUTOMATIC
    int64_t pool_mb;          // given, or TESS_AUTOMATIC
    bool external_trees;
    uint64_t disk_free;       // bytes free where the swap file goes (external trees only)
    uint64_t own_bytes;       // what tess holds besides what the library counts: the input, a check's copy
};

struct MemoryPlan {
    bool fits;                // false: refused, message says why
    int hash_bits;
    int pool_mb;
    uint64_t index_bytes;     // what the library touches besides the trees (pot, scratch)
    std::string message;      // for a refusal: what it needs and what to try, one line
};

// The hash bits the pot gets for an input of n bytes within the budget.
int ChooseHashBits(uint64_t input_size, uint64_t budget);
// The whole plan. index_memory(n, bits) is what the library touches for n
// bytes with that hash size, the pool aside (tessivane_compress_memory with
// an empty pool); tests pass a model of it.
MemoryPlan PlanMemory(const MemoryRequest &request, uint64_t (*index_memory)(uint64_t input_size, int hash_bits));
// The budget: MemAvailable less a tenth, or FALLBACK_BUDGET.
uint64_t AvailableBudget();
