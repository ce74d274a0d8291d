// compression_run.cpp - a compression run: its creation and release, and the index build followed by the encoding.
#include "compression_run.h"

#include "console.h"
#include "platform.h"

#include <cinttypes>
#include <cstdlib>

// The shortest building block of the index.
static constexpr uint64_t MINIMUM_SOURCE_SIZE = 4;

TvStatus CompressionRun_Create(const CompressionSettings *settings, CompressionRun **run)
{
    *run = (CompressionRun *)calloc(1, sizeof(CompressionRun));
    // Both allocations come from calloc, so a pointer not yet filled in is null when
    // CompressionRun_Free takes a half-built run.
    if (*run == nullptr)
        return TV_MEMORY_DENIED;
    CompressionRun *r = *run;
    r->settings = *settings;
    // The index is given the run's own copy of the settings, which lives as long as the run. It
    // must be initialised before the first path that can reach Index_Free.
    Index_Init(&r->index, &r->settings);
    r->finder = (MatchFinder *)calloc(1, sizeof(MatchFinder));
    // When the finder's allocation fails, the scratch is never created and IndexScratch_Free
    // receives null.
    if (r->finder == nullptr || IndexScratch_Create(&r->scratch) != TV_OK) {
        CompressionRun_Free(r);
        *run = nullptr;
        return TV_MEMORY_DENIED;
    }
    return TV_OK;
}

void CompressionRun_Free(CompressionRun *run)
{
    if (run == nullptr)
        return;
    Index_Free(&run->index);
    IndexScratch_Free(run->scratch);
    free(run->finder);
    free(run);
}

// The build, the line between, the encoding and its speed line.
static TvStatus BuildAndEncode(CompressionRun *run, const uint8_t *source, uint64_t size, uint8_t *target,
                               uint64_t target_capacity, uint64_t *stream_size)
{
    FILE *const console = run->settings.console;
    // A failed build returns before the finder is set up, so there is no MatchFinder_End to make
    // up for.
    TV_FORWARD_IF_ERROR(BuildIndex(&run->index, run->scratch, source, size, target, target_capacity));
    char number[27];
    Console_Printf(console, "Compressing %s bytes ...\n", _ui64toaTAVUcomma(size, number, 10));
    // The encoder's speed figures count from here, not from the build's start.
    run->index.time1 = Platform_CalendarSeconds();
    TvStatus status = MatchFinder_Init(run->finder, &run->index, run->scratch, source, size);
    if (status == TV_OK)
        status = Compress(run->finder, &run->settings, run->index.time1, target, target_capacity, stream_size);
    // Runs even after a failed MatchFinder_Init or Compress. The earlier failure is returned in
    // preference to one from ending the finder.
    const TvStatus ended = MatchFinder_End(run->finder);
    TV_FORWARD_IF_ERROR(status);
    TV_FORWARD_IF_ERROR(ended);
    // The added second keeps the divisor above zero in a short run: 1,000,000 bytes in 4 elapsed
    // seconds print as 200,000 B/s.
    const int64_t seconds = Platform_CalendarSeconds() - run->index.time1 + 1;
    Console_Printf(console, "RAM-to-RAM performance: %" PRIu64 " B/s.\n", (uint64_t)((double)size / (double)seconds));
    return TV_OK;
}

TvStatus CompressionRun_Compress(CompressionRun *run, const uint8_t *source, uint64_t size, uint8_t *target,
                                 uint64_t target_capacity, uint64_t *stream_size)
{
    *stream_size = 0;
    if (size < MINIMUM_SOURCE_SIZE)
        return TV_SOURCE_TOO_SHORT;
    // Index_Init is not repeated here, so Index_Free must leave an index that BuildIndex can fill
    // again.
    Index_Free(&run->index);
    run->failure = TvFailure{};
    // Cleared as well, or a later failure unrelated to the swap file would copy an old detail into
    // run->failure.
    run->scratch->failure = TvFailure{};
    const TvStatus status = BuildAndEncode(run, source, size, target, target_capacity, stream_size);
    if (status != TV_OK)
        run->failure = run->scratch->failure;
    return status;
}
