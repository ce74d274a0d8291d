// compression_run.h - one whole compression as an object: the index build and the encoding behind one entry point.
//
// Every caller that compresses (the Tessivane program, a library) creates a
// run with its settings, hands it a source and a target, and frees it:
//
//     CompressionRun *run;
//     TvStatus status = CompressionRun_Create(&settings, &run);
//     if (status == TV_OK)
//         status = CompressionRun_Compress(run, source, size, target, capacity, &stream_size);
//     ... report status (with run->failure for the swap file) ...
//     CompressionRun_Free(run);
//
// A run owns everything the compression makes: the hash pot, the B-tree
// pool, the open swap file, the scratch of its thread and the match finder.
// Nothing of it is shared with another run, and nothing survives it except
// the files it wrote (the swap file and the ratio-graph file stay on disk).
// Two runs may exist at once; with external trees they need two swap paths,
// since a run holds its swap file locked while it lives.
#pragma once

#include "encoder.h"

struct CompressionRun {
    // A copy of the caller's settings. The strings and the console it points
    // to stay the caller's and must outlive the run.
    CompressionSettings settings;
    Index index;           // the pot, the pool and the swap file of the last compression
    IndexScratch *scratch; // the scratch of the compressing thread, for the build and the encoding
    MatchFinder *finder;   // the match finder of the last compression
    // After a failed compression: the detail of a failed swap-file
    // operation (TV_SWAP_RESERVE_FAILED, TV_SWAP_READ_FAILED, TV_SWAP_WRITE_FAILED)
    // or the lost page of its mapping (TV_SWAP_PAGE_LOST).
    TvFailure failure;
};

// A run with these settings, holding nothing yet. *run is nullptr when it
// fails (TV_MEMORY_DENIED).
TvStatus CompressionRun_Create(const CompressionSettings *settings, CompressionRun **run);
// Frees the pot and the pool, closes the swap file (leaving it on disk) and
// frees the run. nullptr is allowed.
void CompressionRun_Free(CompressionRun *run);

// Compresses the size bytes at source into a stream at the start of target
// and stores its length in *stream_size (0 after a failure).
//
// The source: size >= 4 bytes (TV_SOURCE_TOO_SHORT otherwise). Nothing
// outside [source, source + size) is read, so it needs no margin behind it.
// It must not change during the call.
//
// The target: target_capacity bytes, zero-filled on entry (as calloc gives
// it), not overlapping the source. It is the store of the index's temporary
// trees while the index is built, and receives the stream afterwards. The
// build needs room for the temporary trees of one pass: when they do not
// fit, the order restarts with twice the passes, and a pass of a single
// slot that does not fit fails the run (TV_TARGET_BUFFER_FULL). The
// Tessivane program gives size + 335,544,832 bytes, and its console figures
// (the Target Buffer's megabytes) assume that length. The stream must fit as
// well (TV_TARGET_TOO_SMALL): a stream of literals only is
// size + ceil(size / 7) bytes long.
//
// Console lines, between the caller's own: the index's lines, "Compressing
// <size> bytes ...", the encoder's lines, "RAM-to-RAM performance: ...".
// On a failure the run stops at once and returns its status; the target
// then holds nothing of use. A run may compress again: what an earlier
// compression left is freed first, and the new one starts from nothing.
TvStatus CompressionRun_Compress(CompressionRun *run, const uint8_t *source, uint64_t size, uint8_t *target,
                                 uint64_t target_capacity, uint64_t *stream_size);
