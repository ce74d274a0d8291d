// options.cpp - the compression options' defaults and the worst-case stream size.
#include "tessivane.h"

#include "index.h"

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

void tessivane_options_init(tessivane_options *options)
{
    *options = tessivane_options{};
    options->hash_bits = 24;
    options->pool_mb = 5120;
    options->external_trees = 0;
    options->swap_path = SWAP_FILE;
    options->threads = 1;
    options->report = nullptr;
    options->ratio_graph_path = nullptr;
    options->input_name = "-";
    options->progress = nullptr;
    options->progress_opaque = nullptr;
}
