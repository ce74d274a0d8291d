// memory_plan.cpp - the hash size and pool size of one compression, from the input size and the memory at hand.
#include "memory_plan.h"

#include "options.h"
#include "platform.h"

#include <algorithm>
#include <climits>

namespace {

constexpr uint64_t kMiB = 1ull << 20;
// The pot's bytes per slot of each pool: 16 pools of 8-byte slots.
constexpr uint64_t kPotBytesPerSlot = 128;
// The smallest pool worth creating; what the trees of a few KiB need.
constexpr uint64_t kPoolFloor = 16 * kMiB;

int FloorLog2(uint64_t n)
{
    int bits = 0;
    while (n >>= 1)
        bits++;
    return bits;
}

int CeilLog2(uint64_t n) { return n <= 1 ? 0 : FloorLog2(n - 1) + 1; }

uint64_t CeilMiB(uint64_t bytes) { return (bytes + kMiB - 1) / kMiB; }

std::string MiBText(uint64_t bytes) { return std::to_string(CeilMiB(bytes)) + " MiB"; }

} // namespace

int ChooseHashBits(uint64_t input_size, uint64_t budget)
{
    uint64_t pot = std::min(budget / POT_BUDGET_DIVISOR, std::max(POT_FLOOR, POT_PER_INPUT_BYTE * input_size));
    int bits = FloorLog2(std::max<uint64_t>(pot / kPotBytesPerSlot, 1));
    return std::min({bits, CeilLog2(input_size), (int)HASH_BITS_MOST});
}

MemoryPlan PlanMemory(const MemoryRequest &r, uint64_t (*index_memory)(uint64_t input_size, int hash_bits))
{
    MemoryPlan plan{};
    plan.hash_bits = r.hash_bits == TESS_AUTOMATIC ? ChooseHashBits(r.input_size, r.budget) : (int)r.hash_bits;
    plan.index_bytes = index_memory(r.input_size, plan.hash_bits);
    uint64_t fixed = plan.index_bytes + r.own_bytes;
    uint64_t least = TREES_LEAST * r.input_size;
    uint64_t most = std::max(TREES_MOST * r.input_size, kPoolFloor);
    // What the trees may have: memory for trees in RAM, the free disk for a swap file.
    uint64_t room = r.external_trees ? r.disk_free : (r.budget > fixed ? r.budget - fixed : 0);
    if (r.pool_mb != TESS_AUTOMATIC) {
        plan.pool_mb = (int)r.pool_mb;
    } else {
        uint64_t pool = std::max(std::min(room, most), kPoolFloor);
        plan.pool_mb = (int)std::min<uint64_t>(CeilMiB(pool), INT_MAX);
    }

    plan.fits = true;
    if (r.external_trees && fixed > r.budget) {
        plan.fits = false;
        plan.message = "needs " + MiBText(fixed) + " of memory even with external trees, " + MiBText(r.budget) +
                       " available: compress it in pieces (scripts/tess-parallel --piece SIZE)";
    } else if (r.external_trees && r.pool_mb == TESS_AUTOMATIC && room < least) {
        plan.fits = false;
        plan.message = "its B-trees need at least " + MiBText(least) + " of disk for the swap file, " +
                       MiBText(room) + " free there: give another directory (--external-trees=DIR)";
    } else if (!r.external_trees && r.pool_mb == TESS_AUTOMATIC && room < least) {
        plan.fits = false;
        plan.message = "needs at least " + MiBText(fixed + least) + " of memory (index " + MiBText(plan.index_bytes) +
                       ", data " + MiBText(r.own_bytes) + ", B-trees from " + MiBText(least) + "), " +
                       MiBText(r.budget) +
                       " available: try --external-trees, or compress it in pieces (scripts/tess-parallel "
                       "--piece SIZE)";
    }
    return plan;
}

uint64_t AvailableBudget()
{
    uint64_t available;
    if (!Platform_AvailableMemory(&available))
        return FALLBACK_BUDGET;
    return available - available / 10;
}
