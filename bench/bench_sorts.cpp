// bench_sorts.cpp - times the build's sorts of an order's positions (the one-thread slot order, the threads' pass buckets) over prefixes of a file, order by order, with a checksum of what each sort gives.
//
// Usage: bench_sorts [-t THREADS] [-r ROUNDS] [-o slot|pass|both] textfile MiB ...
//
// For every prefix size it sorts the positions of the 15 orders with the
// default 24-bit hash, as the build does at the start of an order:
//
// - slot: SlotOrder_Sort for one pass, with a scratch of the Target
//   Buffer's size (size + 335,544,832 bytes) lent to it, as the one-thread
//   build lends the Target Buffer;
// - pass: PassBuckets_Sort with a team of THREADS (default 15) into
//   buckets of about 16,384 positions, the ranges the build threads sort
//   into at large sizes.
//
// Each line gives the best time of ROUNDS (default 3) per order and their
// sum, and a checksum of the sorted entries and bucket starts, so that two
// builds of the sorts can be compared for the same result as well as for
// speed. The sorts' arrays are kept from one order to the next, as in the
// build; the first round of each size pays for their first touches.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <time.h>
#include <vector>

#include "index.h"
#include "index_internal.h"
#include "pass_buckets.h"
#include "slot_order.h"
#include "workers.h"

namespace {

const uint64_t MB = 1 << 20;
const uint64_t TARGET_BUFFER_EXTRA = 335544832;
const int BITS = 24;
// Positions per bucket of the threads' sort, about: their ranges at large sizes.
const int PASS_BUCKET_POSITIONS_LOG2 = 14;

double Now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

// FNV-1a over 64-bit words, enough to tell two results apart.
uint64_t Mix(uint64_t h, uint64_t word) { return (h ^ word) * 0x100000001b3ull; }

uint64_t SlotOrderChecksum(const SlotOrder *order)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint64_t k = 0; k < order->count; k++)
        h = Mix(h, order->entries[k]);
    const uint64_t buckets = uint64_t{1} << (BITS - order->bucket_shift);
    for (uint64_t b = 0; b <= buckets; b++)
        h = Mix(h, order->starts[b]);
    return h;
}

uint64_t PassBucketsChecksum(const PassBuckets *buckets, uint64_t bucket_count)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint64_t k = 0; k < buckets->count; k++)
        h = Mix(h, PassBuckets_At(buckets, k));
    if (buckets->entry_slots != nullptr)
        for (uint64_t k = 0; k < buckets->count; k++)
            h = Mix(h, buckets->entry_slots[k]);
    if (!buckets->whole_sweep)
        for (uint64_t b = 0; b <= bucket_count; b++)
            h = Mix(h, buckets->starts[b]);
    return h;
}

struct Timing {
    double best[16];
    uint64_t checksum;
};

void Print(const char *what, uint64_t mib, const Timing &t)
{
    double sum = 0;
    printf("%-5s %4llu MiB:", what, (unsigned long long)mib);
    for (int i = 0; i < 15; i++) {
        printf(" %.3f", t.best[i]);
        sum += t.best[i];
    }
    printf("  sum %.3f s  checksum %016llx\n", sum, (unsigned long long)t.checksum);
    fflush(stdout);
}

int Usage()
{
    fprintf(stderr, "usage: bench_sorts [-t THREADS] [-r ROUNDS] [-o slot|pass|both] textfile MiB ...\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    uint32_t threads = 15;
    int rounds = 3;
    std::string which = "both";
    int a = 1;
    for (; a + 1 < argc && argv[a][0] == '-'; a += 2) {
        if (strcmp(argv[a], "-t") == 0)
            threads = (uint32_t)atoi(argv[a + 1]);
        else if (strcmp(argv[a], "-r") == 0)
            rounds = atoi(argv[a + 1]);
        else if (strcmp(argv[a], "-o") == 0)
            which = argv[a + 1];
        else
            return Usage();
    }
    if (a + 1 >= argc || rounds < 1)
        return Usage();
    std::ifstream file(argv[a], std::ios::binary);
    std::stringstream read;
    read << file.rdbuf();
    const std::string text = read.str();
    for (int s = a + 1; s < argc; s++) {
        const uint64_t mib = (uint64_t)atoll(argv[s]);
        const uint64_t size = mib * MB;
        if (size > text.size() || size < 128) {
            fprintf(stderr, "bench_sorts: %s holds fewer than %llu MiB\n", argv[a], (unsigned long long)mib);
            return 1;
        }
        std::vector<uint8_t> source(size + 512);
        memcpy(source.data(), text.data(), size);
        if (which == "slot" || which == "both") {
            const uint64_t room = (size + TARGET_BUFFER_EXTRA) / sizeof(uint32_t);
            uint32_t *scratch = (uint32_t *)Index_Calloc(room * sizeof(uint32_t));
            SlotOrder order{};
            Timing t{};
            t.checksum = 0;
            for (int i = 0; i < 15; i++) {
                const uint32_t L = (uint32_t)MatchLens[i];
                t.best[i] = 1e9;
                for (int r = 0; r < rounds; r++) {
                    const double start = Now();
                    if (scratch == nullptr ||
                        SlotOrder_Sort(&order, source.data(), size, L, BITS, BITS, scratch, room) != TV_OK) {
                        fprintf(stderr, "bench_sorts: memory denied\n");
                        return 1;
                    }
                    const double seconds = Now() - start;
                    t.best[i] = seconds < t.best[i] ? seconds : t.best[i];
                }
                t.checksum = Mix(t.checksum, SlotOrderChecksum(&order));
            }
            Print("slot", mib, t);
            SlotOrder_Free(&order);
            free(scratch);
        }
        if (which == "pass" || which == "both") {
            WorkerTeam *team = WorkerTeam_Create(threads);
            PassBuckets buckets{};
            Timing t{};
            for (int i = 0; i < 15; i++) {
                const uint32_t L = (uint32_t)MatchLens[i];
                const int bucket_bits = Index_FloorLog2(Index_PositionCount(size, L)) - PASS_BUCKET_POSITIONS_LOG2;
                const int chunk = BITS - (bucket_bits > 0 ? bucket_bits : 0);
                t.best[i] = 1e9;
                for (int r = 0; r < rounds; r++) {
                    const double start = Now();
                    if (team == nullptr ||
                        PassBuckets_Sort(&buckets, team, source.data(), size, L, BITS, chunk) != TV_OK) {
                        fprintf(stderr, "bench_sorts: memory denied\n");
                        return 1;
                    }
                    const double seconds = Now() - start;
                    t.best[i] = seconds < t.best[i] ? seconds : t.best[i];
                }
                t.checksum = Mix(t.checksum, PassBucketsChecksum(&buckets, uint64_t{1} << (BITS - chunk)));
            }
            Print("pass", mib, t);
            PassBuckets_Free(&buckets);
            WorkerTeam_Destroy(team);
        }
    }
    return 0;
}
