// bench_lanes.cpp - times the encoding phase alone (the order lanes' walks, the choices, the stream) on one thread or more, over an index built once.
//
// Usage: bench_lanes [-b hashbits] [-t poolMB] [-r runs] [-j build_threads] [-T threads] FILE
//
// The index is built once over FILE with an internal pool of poolMB MB
// (5,120 without -t; 64 MiB of text needs about 11,264) and the given hash
// bits (24 without -b), on build_threads threads (15 without -j; the trees
// are the same for every count). Then the encoding runs `runs` times (3
// without -r) on `threads` threads (1 without -T: this thread alone), the
// process confined to as many processors, each time on the trees as the
// build left them: the pool's used bytes are copied aside after the build
// and back before every run, since an encoding writes its positions into
// the records (the nodes lie below the last order's end, in the threads'
// chunks or not). That copy doubles the trees' memory: about 2 x 5.5 GB at
// 64 MiB. Each run prints its wall time and processor time (of all its
// threads: with -T the wall time moves with whatever else runs on the
// machine, the processor time less), the stream's size and an FNV-1a hash
// of the stream, which must be the same for every run and every build of
// the program; the best times end the output. A whole compression's
// encoding also prints its console lines; here there is no console, so the
// figure is the walks, the choices and the stream alone.
#include "codec.h"
#include "encoder.h"
#include "index.h"
#include "platform.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const uint64_t TARGET_BUFFER_EXTRA = 335544832;

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

uint64_t StreamHash(const uint8_t *bytes, uint64_t n)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint64_t i = 0; i < n; i++)
        h = (h ^ bytes[i]) * 0x100000001b3ull;
    return h;
}

bool ReadWholeFile(const char *path, std::vector<uint8_t> *bytes)
{
    FILE *file = fopen(path, "rb");
    if (file == nullptr)
        return false;
    uint64_t size = 0;
    bool ok = Platform_FileSize(file, &size);
    if (ok) {
        bytes->resize(size);
        ok = Platform_ReadExact(file, bytes->data(), size);
    }
    fclose(file);
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    int32_t bits = 24, pool_mb = 5120, runs = 3, build_threads = 15, threads = 1;
    const char *path = nullptr;
    for (int i = 1; i < argc; i++) {
        if (i + 1 < argc && strcmp(argv[i], "-b") == 0)
            bits = atoi(argv[++i]);
        else if (i + 1 < argc && strcmp(argv[i], "-t") == 0)
            pool_mb = atoi(argv[++i]);
        else if (i + 1 < argc && strcmp(argv[i], "-T") == 0)
            threads = atoi(argv[++i]);
        else if (i + 1 < argc && strcmp(argv[i], "-r") == 0)
            runs = atoi(argv[++i]);
        else if (i + 1 < argc && strcmp(argv[i], "-j") == 0)
            build_threads = atoi(argv[++i]);
        else
            path = argv[i];
    }
    std::vector<uint8_t> text;
    if (path == nullptr || runs < 1 || pool_mb < 1 || threads < 1 || !ReadWholeFile(path, &text) || text.size() < 4) {
        fprintf(stderr, "usage: bench_lanes [-b hashbits] [-t poolMB] [-r runs] [-j build_threads] [-T threads] FILE "
                        "(of 4 bytes or more)\n");
        return 1;
    }
    const uint64_t size = text.size();
    CompressionSettings settings;
    settings.HashInBITS_GLOBAL = bits;
    settings.RAMpoolInKB_GLOBAL = pool_mb;
    settings.ratio_graph_path = nullptr;
    settings.threads = build_threads;
    Index index;
    Index_Init(&index, &settings);
    IndexScratch *scratch = nullptr;
    uint8_t *source = (uint8_t *)calloc(1, size + 512);
    const uint64_t capacity = size + TARGET_BUFFER_EXTRA;
    uint8_t *target = (uint8_t *)calloc(1, capacity);
    MatchFinder finder{};
    if (source == nullptr || target == nullptr || IndexScratch_Create(&scratch) != TV_OK) {
        fprintf(stderr, "bench_lanes: out of memory\n");
        return 1;
    }
    Platform_AdviseHugePages(source, size + 512);
    Platform_AdviseHugePages(target, capacity);
    memcpy(source, text.data(), size);
    auto start = std::chrono::steady_clock::now();
    if (BuildIndex(&index, scratch, source, size, target, capacity) != TV_OK) {
        fprintf(stderr, "bench_lanes: the index build failed\n");
        return 1;
    }
    printf("%s: %llu bytes, hash %d bits, pool %d MB, index built in %.2f s on %d threads, trees %llu MB\n", path,
           (unsigned long long)size, bits, pool_mb, Seconds(start), build_threads,
           (unsigned long long)(Pool_UsedBytes(&index) >> 20));
    // The nodes of every order, wherever the build's threads placed them.
    const uint64_t used = index.order_end[ORDER_COUNT - 1] - index.pool_base;
    uint8_t *trees = (uint8_t *)(uintptr_t)index.pool_base;
    uint8_t *saved = (uint8_t *)malloc(used);
    if (saved == nullptr) {
        fprintf(stderr, "bench_lanes: out of memory\n");
        return 1;
    }
    memcpy(saved, trees, used);
    settings.threads = threads;
    Platform_ConfineToProcessors((uint32_t)threads);
    double best = 0, best_processor = 0;
    for (int32_t run = 0; run < runs; run++) {
        memcpy(trees, saved, used);
        memset(target, 0, capacity);
        uint64_t stream_size = 0;
        start = std::chrono::steady_clock::now();
        const std::clock_t processor_start = std::clock();
        TvStatus status = MatchFinder_Init(&finder, &index, scratch, source, size);
        if (status == TV_OK)
            status = Compress(&finder, &settings, Platform_CalendarSeconds(), target, capacity, &stream_size);
        const TvStatus ended = MatchFinder_End(&finder);
        status = status == TV_OK ? ended : status;
        const double seconds = Seconds(start);
        const double processor_seconds = (double)(std::clock() - processor_start) / CLOCKS_PER_SEC;
        if (status != TV_OK) {
            fprintf(stderr, "bench_lanes: the encoding failed (%d)\n", (int)status);
            return 1;
        }
        best = run == 0 || seconds < best ? seconds : best;
        best_processor = run == 0 || processor_seconds < best_processor ? processor_seconds : best_processor;
        printf("run %d: encoding %.3f s (processor %.3f s), stream %llu bytes, hash %016llx\n", run + 1, seconds,
               processor_seconds, (unsigned long long)stream_size, (unsigned long long)StreamHash(target, stream_size));
    }
    printf("best: %.3f s (%.2f MiB/s) on %d thread%s, processor time %.3f s\n", best, (double)size / 1048576.0 / best,
           threads, threads == 1 ? "" : "s", best_processor);
    free(saved);
    Index_Free(&index);
    IndexScratch_Free(scratch);
    free(target);
    free(source);
    return 0;
}
