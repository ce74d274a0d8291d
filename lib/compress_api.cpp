// compress_api.cpp - the compression calls of tessivane.h: contexts, their options, and one run per call.
//
// A context holds a copy of the caller's options and the failure of its
// last call, nothing more. Each compression creates a CompressionRun (the
// index, the swap file, the match finder), runs it over the caller's source
// into a zero-filled scratch, and frees it before returning, so nothing of
// one call survives into the next. The scratch is the caller's dst when dst
// is large enough, else a block of the allocator whose untouched pages cost
// nothing; the stream is then copied into dst.
//
// The run's statuses become the public error codes through one table,
// kStatusErrors, which also says which detail (tessivane_cause) each one
// carries. Nothing here prints: the run writes its console lines to
// options.report only, and failures are only returned.
#include "errors.h"

#include "compression_run.h"
#include "platform.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

// The scratch beyond the source's size: room for the temporary B-trees of
// a pass, the same Target Buffer the Tessivane program allocates.
static constexpr uint64_t kScratchMargin = 335544832;

// The object comes zero-filled from tessivane_create_cctx, so each pointer is null until its copy
// is made and tessivane_free_cctx can clean up a context that was only half built. The options
// stay fixed from then on, while failure and detail are rewritten by each compression.
struct tessivane_cctx {
    // The caller's options; the strings point to the copies below.
    tessivane_options options;
    // These three own their malloc'd strings and are what gets freed; the pointers in options are
    // only aliases. ratio_graph_path stays null when the caller named no such file.
    char *swap_path;
    char *ratio_graph_path;
    char *input_name;
    // The failure of the last call, and its text.
    tessivane_failure failure;
    // snprintf writes at most 1023 characters and the terminator here, so a long path cuts the
    // line short instead of overrunning it.
    char detail[1024];
};

namespace {

// ---------------------------------------------------------------- statuses

struct StatusError {
    TvStatus status;
    tessivane_error_code code;
    tessivane_cause cause;
};

// Rows are found by status, not by position, so their order is free. Several statuses may share
// one code and differ only in the cause: a failed read and a failed write both become
// TESSIVANE_ERROR_SWAP_IO. The assertion below counts rows only and would not notice a status
// listed twice in place of another.
const StatusError kStatusErrors[] = {
    {TV_SOURCE_TOO_SHORT, TESSIVANE_ERROR_SRC_TOO_SMALL, TESSIVANE_CAUSE_NONE},
    {TV_HASHSIZE_OUT_OF_RANGE, TESSIVANE_ERROR_BAD_PARAMETER, TESSIVANE_CAUSE_HASH_BITS},
    {TV_TREESIZE_OUT_OF_RANGE, TESSIVANE_ERROR_BAD_PARAMETER, TESSIVANE_CAUSE_POOL_MB},
    {TV_MEMORY_DENIED, TESSIVANE_ERROR_MEMORY, TESSIVANE_CAUSE_NONE},
    {TV_POOL_FULL, TESSIVANE_ERROR_POOL_FULL, TESSIVANE_CAUSE_NONE},
    {TV_TARGET_BUFFER_FULL, TESSIVANE_ERROR_SCRATCH_FULL, TESSIVANE_CAUSE_NONE},
    {TV_SWAP_CANNOT_CREATE, TESSIVANE_ERROR_SWAP_CREATE, TESSIVANE_CAUSE_NONE},
    {TV_SWAP_LOCKED, TESSIVANE_ERROR_SWAP_LOCKED, TESSIVANE_CAUSE_NONE},
    {TV_SWAP_NOT_REGULAR, TESSIVANE_ERROR_SWAP_CREATE, TESSIVANE_CAUSE_SWAP_NOT_REGULAR},
    {TV_SWAP_RESERVE_FAILED, TESSIVANE_ERROR_SWAP_IO, TESSIVANE_CAUSE_SWAP_RESERVE},
    {TV_SWAP_READ_FAILED, TESSIVANE_ERROR_SWAP_IO, TESSIVANE_CAUSE_SWAP_READ},
    {TV_SWAP_WRITE_FAILED, TESSIVANE_ERROR_SWAP_IO, TESSIVANE_CAUSE_SWAP_WRITE},
    {TV_SWAP_PAGE_LOST, TESSIVANE_ERROR_SWAP_IO, TESSIVANE_CAUSE_SWAP_PAGE_LOST},
    {TV_DESCENT_STACK_OVERFLOW, TESSIVANE_ERROR_CORRUPT_INDEX, TESSIVANE_CAUSE_DESCENT_DEPTH},
    {TV_TRAVERSAL_STACK_OVERFLOW, TESSIVANE_ERROR_CORRUPT_INDEX, TESSIVANE_CAUSE_TRAVERSAL_DEPTH},
    {TV_RATIO_GRAPH_UNWRITABLE, TESSIVANE_ERROR_RATIO_GRAPH, TESSIVANE_CAUSE_NONE},
    {TV_TARGET_TOO_SMALL, TESSIVANE_ERROR_DST_TOO_SMALL, TESSIVANE_CAUSE_NONE},
};

// Statuses run from 1 to TV_TARGET_TOO_SMALL, the last: one row each.
static_assert(sizeof kStatusErrors / sizeof kStatusErrors[0] == TV_TARGET_TOO_SMALL,
              "every status of the compression run has its row");

StatusError ErrorOfStatus(TvStatus status)
{
    for (const StatusError &row : kStatusErrors)
        if (row.status == status)
            return row;
    // TV_OK has no row and would end up here too, so RunInto returns before the lookup when the
    // run succeeded.
    return {status, TESSIVANE_ERROR_GENERIC, TESSIVANE_CAUSE_NONE};
}

// ---------------------------------------------------------------- the detail line

const char *SwapOperation(tessivane_cause cause)
{
    // The word completes "cannot ... N bytes at offset M" in WriteDetail.
    // TESSIVANE_CAUSE_SWAP_WRITE has no case of its own and takes the default.
    switch (cause) {
    case TESSIVANE_CAUSE_SWAP_RESERVE:
        return "reserve";
    case TESSIVANE_CAUSE_SWAP_READ:
        return "read";
    case TESSIVANE_CAUSE_SWAP_PAGE_LOST:
        return "keep";
    default:
        return "write";
    }
}

// The line of tessivane_cctx_error_detail for the context's failure, with
// the stream's size where the stream outgrew dst.
void WriteDetail(tessivane_cctx *cctx, size_t src_size, size_t dst_capacity, uint64_t stream_size)
{
    const tessivane_options &o = cctx->options;
    const tessivane_failure &f = cctx->failure;
    char *text = cctx->detail;
    const size_t room = sizeof cctx->detail;
    // The caller runs this after successes as well, and the first case then wipes the text that an
    // earlier failure left in the context.
    switch (f.code) {
    case TESSIVANE_ERROR_NONE:
        text[0] = '\0';
        return;
    case TESSIVANE_ERROR_NULL_POINTER:
        if (f.cause == TESSIVANE_CAUSE_NULL_SRC)
            snprintf(text, room, "src is NULL with src_size %zu", src_size);
        else
            snprintf(text, room, "dst is NULL with dst_capacity %zu", dst_capacity);
        return;
    case TESSIVANE_ERROR_SRC_TOO_SMALL:
        snprintf(text, room, "%zu input bytes; at least 4 are needed", src_size);
        return;
    // InvalidOption and the status table yield four causes with this code; the default stands for
    // the fourth, TESSIVANE_CAUSE_EXTERNAL_TREES. A new option check needs a case here, or its
    // failure would be worded as one of external_trees.
    case TESSIVANE_ERROR_BAD_PARAMETER:
        switch (f.cause) {
        case TESSIVANE_CAUSE_HASH_BITS:
            snprintf(text, room, "hash_bits %d is outside 0..32", o.hash_bits);
            return;
        case TESSIVANE_CAUSE_POOL_MB:
            snprintf(text, room, "pool_mb %d is negative", o.pool_mb);
            return;
        case TESSIVANE_CAUSE_THREADS:
            snprintf(text, room, "threads %d is negative", o.threads);
            return;
        default:
            snprintf(text, room, "external_trees %d is neither 0 nor 1", o.external_trees);
            return;
        }
    case TESSIVANE_ERROR_MEMORY:
        snprintf(text, room, "an allocation for the index, the scratch or the context was denied");
        return;
    case TESSIVANE_ERROR_POOL_FULL:
        snprintf(text, room, "the B-trees need more than the pool of %d MiB", o.pool_mb);
        return;
    case TESSIVANE_ERROR_SCRATCH_FULL:
        snprintf(text, room, "the temporary B-trees of one of 2^%d hash slots outgrow the scratch", o.hash_bits);
        return;
    case TESSIVANE_ERROR_SWAP_CREATE:
        // Both formats must take exactly one string, since the argument list after them is shared.
        snprintf(text, room, f.cause == TESSIVANE_CAUSE_SWAP_NOT_REGULAR
                                 ? "swap file '%s' is a symbolic link or not a regular file"
                                 : "swap file '%s' cannot be created",
                 o.swap_path);
        return;
    case TESSIVANE_ERROR_SWAP_LOCKED:
        snprintf(text, room, "swap file '%s' is locked by another process", o.swap_path);
        return;
    case TESSIVANE_ERROR_SWAP_IO:
        // bytes, offset and system_error were copied from the run by RunInto. A system_error of 0
        // means that the operation moved fewer bytes than asked without an errno to show.
        snprintf(text, room, "cannot %s %" PRIu64 " bytes at offset %" PRIu64 " of swap file '%s': %s",
                 SwapOperation(f.cause), f.bytes, f.offset, o.swap_path,
                 f.system_error ? strerror(f.system_error) : "short count");
        return;
    case TESSIVANE_ERROR_RATIO_GRAPH:
        snprintf(text, room, "ratio-graph file '%s' cannot be written", o.ratio_graph_path);
        return;
    case TESSIVANE_ERROR_CORRUPT_INDEX:
        snprintf(text, room, f.cause == TESSIVANE_CAUSE_DESCENT_DEPTH
                                 ? "a walk down a B-tree went deeper than 12,288 steps"
                                 : "the walk over a B-tree went deeper than 24,576 nodes");
        return;
    case TESSIVANE_ERROR_DST_TOO_SMALL:
        // The size is worth printing only when it explains the failure, as after the comparison in
        // CompressRecorded. If the run itself gave up for lack of room, stream_size may not exceed
        // dst_capacity, and the text leaves it out.
        if (stream_size > dst_capacity)
            snprintf(text, room, "the stream of %" PRIu64 " bytes does not fit dst_capacity %zu", stream_size,
                     dst_capacity);
        else
            snprintf(text, room, "the stream does not fit dst_capacity %zu", dst_capacity);
        return;
    case TESSIVANE_ERROR_REPORT_OUTPUT:
        snprintf(text, room, "the report could not be written (%s); the stream of %" PRIu64 " bytes is complete",
                 f.system_error ? strerror(f.system_error) : "error flag set", f.stream_size);
        return;
    default:
        // tessivane_error_text expects a returned value, not a code, so the code is turned back
        // into one first.
        snprintf(text, room, "%s", tessivane_error_text(TessivaneError(f.code)));
        return;
    }
}

// Records the failure and returns its error value.
size_t Fail(tessivane_cctx *cctx, tessivane_error_code code, tessivane_cause cause)
{
    // Only code and cause are set. The other fields keep the zeros given at the start of the call
    // unless the caller of Fail has filled them in.
    cctx->failure.code = code;
    cctx->failure.cause = cause;
    return TessivaneError(code);
}

// ---------------------------------------------------------------- options

char *CopyString(const char *text)
{
    // A null result means either no text or no memory; the caller has to look at its own argument
    // to tell the two apart.
    if (text == nullptr)
        return nullptr;
    size_t length = strlen(text) + 1;
    char *copy = (char *)malloc(length);
    if (copy)
        memcpy(copy, text, length);
    return copy;
}

// The options' values that the run does not check itself.
tessivane_cause InvalidOption(const tessivane_options &o)
{
    // Both values must be checked before SettingsOf, which would hide them from the run: a
    // negative thread count becomes 0 there, and an external_trees of 2 would pass for 1.
    // hash_bits and pool_mb go over unchanged, and the run's own statuses report them.
    if (o.threads < 0)
        return TESSIVANE_CAUSE_THREADS;
    if (o.external_trees != 0 && o.external_trees != 1)
        return TESSIVANE_CAUSE_EXTERNAL_TREES;
    return TESSIVANE_CAUSE_NONE;
}

// The run's progress reports, passed on to the caller's function.
void ForwardProgress(void *opaque, int phase, uint64_t done, uint64_t total)
{
    // opaque is the options struct that SettingsOf put there, not the caller's own pointer, which
    // is fetched from the struct here.
    const tessivane_options *o = (const tessivane_options *)opaque;
    o->progress(o->progress_opaque, (tessivane_phase)phase, done, total);
}

// The result borrows the strings of o and the address of o itself, so o must outlive the run. The
// options inside the context do.
CompressionSettings SettingsOf(const tessivane_options &o)
{
    CompressionSettings s;
    s.HashInBITS_GLOBAL = o.hash_bits;
    // The number is handed over unscaled, just as tessivane_options_init takes the default from
    // this field unscaled.
    s.RAMpoolInKB_GLOBAL = o.pool_mb;
    s.BSTorBtree = o.external_trees ? BTREES_EXTERNAL : BTREES_INTERNAL;
    s.swap_path = o.swap_path;
    s.ratio_graph_path = o.ratio_graph_path;
    s.input_name = o.input_name;
    s.console = o.report;
    s.progress = o.progress ? ForwardProgress : nullptr;
    // The cast drops const only to fit the field's type; ForwardProgress restores it and does not
    // write through the pointer.
    s.progress_opaque = (void *)&o;
    // The run gets a resolved count: 0 has become the processor count, and the cap at
    // COMPRESS_MAX_THREADS is applied.
    s.threads = (int32_t)tessivane_compress_thread_count(o.threads);
    return s;
}

// ---------------------------------------------------------------- one compression

// Runs the compression into the zero-filled scratch; *stream_size receives the stream's length.
size_t RunInto(tessivane_cctx *cctx, const uint8_t *src, uint64_t src_size, uint8_t *scratch, uint64_t scratch_size,
               uint64_t *stream_size)
{
    const CompressionSettings settings = SettingsOf(cctx->options);
    CompressionRun *run;
    // Whatever status the creation returns is reported as denied memory, and there is no run to
    // free on this path.
    if (CompressionRun_Create(&settings, &run) != TV_OK)
        return Fail(cctx, TESSIVANE_ERROR_MEMORY, TESSIVANE_CAUSE_NONE);
    const TvStatus status = CompressionRun_Compress(run, src, src_size, scratch, scratch_size, stream_size);
    // The failure lives inside the run, so it has to be copied out before the run is freed.
    const TvFailure detail = run->failure;
    CompressionRun_Free(run);
    // Success is 0 and not the stream's length, which the caller reads from *stream_size.
    if (status == TV_OK)
        return 0;
    const StatusError error = ErrorOfStatus(status);
    // These are copied for every failed status, before Fail adds code and cause; the detail line
    // uses them for swap file errors.
    cctx->failure.bytes = detail.bytes;
    cctx->failure.offset = detail.offset;
    cctx->failure.system_error = detail.error_number;
    return Fail(cctx, error.code, error.cause);
}

// The compression proper, with the failure recorded in cctx.
size_t CompressRecorded(tessivane_cctx *cctx, void *dst, size_t dst_capacity, const void *src, size_t src_size,
                        uint64_t *stream_size)
{
    const tessivane_options &o = cctx->options;
    // A null pointer with size 0 passes both checks. A null src then fails later as too short an
    // input, and a null dst leads to a separate scratch.
    if (src == nullptr && src_size > 0)
        return Fail(cctx, TESSIVANE_ERROR_NULL_POINTER, TESSIVANE_CAUSE_NULL_SRC);
    if (dst == nullptr && dst_capacity > 0)
        return Fail(cctx, TESSIVANE_ERROR_NULL_POINTER, TESSIVANE_CAUSE_NULL_DST);
    // TESSIVANE_CAUSE_NONE is 0, so the branch is taken only for a real cause.
    if (tessivane_cause cause = InvalidOption(o))
        return Fail(cctx, TESSIVANE_ERROR_BAD_PARAMETER, cause);
    const size_t least = tessivane_compress_scratch_size(src_size);
    // 0 says that source size plus margin does not fit a size_t; no such block could be had, hence
    // the memory error.
    if (least == 0)
        return Fail(cctx, TESSIVANE_ERROR_MEMORY, TESSIVANE_CAUSE_NONE);

    // For 1,000,000 source bytes least is 336,544,832. A dst of 2,000,000 bytes holds any stream
    // of that input, yet is too small to work in, so the run gets a block of its own and the
    // stream is copied.
    const bool in_place = dst_capacity >= least;
    uint8_t *scratch;
    size_t scratch_size;
    if (in_place) {
        scratch = (uint8_t *)dst;
        scratch_size = dst_capacity;
        // The flag is taken at its word. Without it all dst_capacity bytes are cleared, not just
        // least, because the run is given the whole of dst.
        if (!o.dst_zeroed)
            memset(scratch, 0, scratch_size);
    } else {
        // Room for any stream, so that only dst_capacity can be too small.
        scratch_size = std::max(least, tessivane_compress_bound(src_size));
        // least is the larger size up to 2,348,813,824 source bytes, seven times the margin;
        // beyond that one control byte per seven bytes outgrows the margin. Where the bound
        // overflows to 0, max still keeps least.
        scratch = (uint8_t *)calloc(1, scratch_size);
        if (!scratch)
            return Fail(cctx, TESSIVANE_ERROR_MEMORY, TESSIVANE_CAUSE_NONE);
    }
    // A FILE's error flag stays set until someone clears it. A flag raised before this call must
    // not be blamed on this compression, so the check after the run is skipped in that case.
    const bool report_failed_before = o.report && ferror(o.report);
    size_t result = RunInto(cctx, (const uint8_t *)src, src_size, scratch, scratch_size, stream_size);
    if (!tessivane_is_error(result) && !in_place) {
        // In place this step is not needed: the stream already lies in dst, and the run was told
        // dst_capacity as its limit. Otherwise the comparison must come before the copy, and the
        // copy before the scratch is freed.
        if (*stream_size > dst_capacity)
            result = Fail(cctx, TESSIVANE_ERROR_DST_TOO_SMALL, TESSIVANE_CAUSE_NONE);
        else
            memcpy(dst, scratch, *stream_size);
    }
    if (!in_place)
        free(scratch);
    // By now the stream is in dst, so a report error takes nothing from it. Flushing brings out
    // write errors that buffered output has hidden so far.
    if (!tessivane_is_error(result) && o.report && !report_failed_before) {
        const bool flushed = fflush(o.report) == 0;
        if (!flushed || ferror(o.report)) {
            // errno belongs to this failure only when fflush itself failed. If just the flag is
            // set, an earlier write went wrong and errno may be stale, so 0 is stored and the
            // detail says "error flag set".
            cctx->failure.system_error = flushed ? 0 : errno;
            cctx->failure.stream_size = *stream_size;
            result = Fail(cctx, TESSIVANE_ERROR_REPORT_OUTPUT, TESSIVANE_CAUSE_NONE);
        }
    }
    // The length fits a size_t, since a successful stream lies within dst_capacity.
    return tessivane_is_error(result) ? result : (size_t)*stream_size;
}

} // namespace

// ---------------------------------------------------------------- the public calls

unsigned tessivane_compress_thread_count(int threads)
{
    if (threads < 0)
        return 0;
    // The count stays 64 bits wide until it has been compared with the cap, so narrowing it to
    // unsigned cannot change it.
    const uint64_t wanted = threads == 0 ? Platform_AllowedProcessorCount() : (uint64_t)threads;
    return wanted < COMPRESS_MAX_THREADS ? (unsigned)wanted : COMPRESS_MAX_THREADS;
}

size_t tessivane_compress_scratch_size(size_t src_size)
{
    // Comparing with SIZE_MAX less the margin avoids the addition that could wrap to a small size.
    return src_size > SIZE_MAX - kScratchMargin ? 0 : src_size + kScratchMargin;
}

uint64_t tessivane_compress_memory(size_t src_size, const tessivane_options *options)
{
    // Declared outside the if because options may point to it for the rest of the function.
    tessivane_options defaults;
    if (options == nullptr) {
        tessivane_options_init(&defaults);
        options = &defaults;
    }
    // 24 bits give 128 x 16,777,216 = 2,147,483,648 bytes. Values outside 0..32 count as 0, which
    // also keeps the shift defined; a compression would refuse them anyway.
    const uint64_t pot = options->hash_bits >= 0 && options->hash_bits <= 32 ? 128ull << options->hash_bits : 0;
    // The cast comes before the shift because 5120 MiB, or 5,368,709,120 bytes, does not fit a
    // 32-bit int.
    const uint64_t pool = options->external_trees || options->pool_mb < 0 ? 0 : (uint64_t)options->pool_mb << 20;
    const uint64_t context =
        sizeof(CompressionRun) + sizeof(IndexScratch) + sizeof(MatchFinder) + sizeof(tessivane_cctx);
    // The same maximum as CompressRecorded allocates; keep the two in step. It is counted even if
    // dst would later serve as the scratch.
    const uint64_t scratch = std::max(tessivane_compress_scratch_size(src_size), tessivane_compress_bound(src_size));
    return pot + pool + scratch + context;
}

tessivane_cctx *tessivane_create_cctx(const tessivane_options *options)
{
    tessivane_cctx *cctx = (tessivane_cctx *)calloc(1, sizeof(tessivane_cctx));
    if (!cctx)
        return nullptr;
    if (options)
        cctx->options = *options;
    else
        tessivane_options_init(&cctx->options);
    tessivane_options &o = cctx->options;
    // The path is copied even with external_trees 0, so swap_path in the context is never null.
    cctx->swap_path = CopyString(o.swap_path ? o.swap_path : SWAP_FILE);
    cctx->ratio_graph_path = CopyString(o.ratio_graph_path);
    cctx->input_name = CopyString(o.input_name ? o.input_name : "-");
    // A missing ratio_graph_path copy is a failure only if the caller gave a path. This test needs
    // the caller's pointer, so it must come before the options are redirected.
    if (!cctx->swap_path || !cctx->input_name || (o.ratio_graph_path && !cctx->ratio_graph_path)) {
        tessivane_free_cctx(cctx);
        return nullptr;
    }
    // From here on the caller may free its strings. report and progress_opaque are copied as bare
    // pointers, and what they point to must last as long as the context is used.
    o.swap_path = cctx->swap_path;
    o.ratio_graph_path = cctx->ratio_graph_path;
    o.input_name = cctx->input_name;
    return cctx;
}

void tessivane_free_cctx(tessivane_cctx *cctx)
{
    if (!cctx)
        return;
    free(cctx->swap_path);
    free(cctx->ratio_graph_path);
    free(cctx->input_name);
    free(cctx);
}

size_t tessivane_compress_cctx(tessivane_cctx *cctx, void *dst, size_t dst_capacity, const void *src, size_t src_size)
{
    if (cctx == nullptr)
        return TessivaneError(TESSIVANE_ERROR_NULL_POINTER);
    // Clears every field, so that bytes, offset or stream_size of an earlier failure cannot show
    // up beside a new code.
    cctx->failure = tessivane_failure{};
    // Starts at 0 because CompressRecorded can return before anything sets it, and WriteDetail
    // reads it in any case.
    uint64_t stream_size = 0;
    size_t result = CompressRecorded(cctx, dst, dst_capacity, src, src_size, &stream_size);
    WriteDetail(cctx, src_size, dst_capacity, stream_size);
    return result;
}

const char *tessivane_cctx_error_detail(const tessivane_cctx *cctx)
{
    // Before the first compression the text is empty, as the context was allocated zero-filled.
    return cctx ? cctx->detail : "";
}

void tessivane_cctx_get_failure(const tessivane_cctx *cctx, tessivane_failure *failure)
{
    if (failure == nullptr)
        return;
    if (cctx) {
        *failure = cctx->failure;
        return;
    }
    *failure = tessivane_failure{};
    failure->code = TESSIVANE_ERROR_NULL_POINTER;
}

size_t tessivane_compress(void *dst, size_t dst_capacity, const void *src, size_t src_size,
                          const tessivane_options *options)
{
    // The context is gone when this returns, and the detail line with it: the caller keeps only
    // the error value. Here a null context can only mean denied memory.
    tessivane_cctx *cctx = tessivane_create_cctx(options);
    if (!cctx)
        return TessivaneError(TESSIVANE_ERROR_MEMORY);
    size_t result = tessivane_compress_cctx(cctx, dst, dst_capacity, src, src_size);
    tessivane_free_cctx(cctx);
    return result;
}
