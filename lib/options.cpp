// options.cpp - the compression options' defaults and the worst-case stream size.
#include "tessivane.h"

#include "settings.h"

#include <cstdint>

// A stream is never longer than all literals: a literal run of n bytes
// takes n + 1, and every match token is shorter than the bytes it stands
// for, so the only overhead is one control byte per seven bytes.
static constexpr size_t kLiteralsPerRun = 7;

size_t tessivane_compress_bound(size_t src_size)
{
    if (src_size > SIZE_MAX / (kLiteralsPerRun + 1) * kLiteralsPerRun)
        return 0;
    return src_size + (src_size + kLiteralsPerRun - 1) / kLiteralsPerRun;
}

// The tuning defaults are the compression run's (those of the Tessivane
// program); the library itself writes no file and prints nothing unless told.
void tessivane_options_init(tessivane_options *options)
{
    if (options == nullptr)
        return;
    const CompressionSettings run_defaults;
    *options = tessivane_options{};
    options->hash_bits = run_defaults.HashInBITS_GLOBAL;
    options->pool_mb = run_defaults.RAMpoolInKB_GLOBAL;
    options->external_trees = run_defaults.BSTorBtree == BTREES_EXTERNAL;
    options->swap_path = run_defaults.swap_path;
    options->threads = run_defaults.threads;
    options->report = nullptr;
    options->ratio_graph_path = nullptr;
    options->input_name = "-";
    options->progress = nullptr;
    options->progress_opaque = nullptr;
    options->dst_zeroed = 0;
}
