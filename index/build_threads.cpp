// build_threads.cpp - passes of the index build swept and moved by several threads, with every tree, line and figure of the building thread alone.
//
// Within a pass, different slots never meet: the temporary tree of a slot
// gets the BBs of that slot in source order, and its move into the
// DEFRAGMENTED tree of the same slot reads nothing of any other slot. So a
// pass is cut into 2^parts ranges of slots (at least 512 slots each, so that
// every range owns whole 64-bit words of the dirty-line bitmap of hash pool
// 15), the positions are sorted by range (pass_buckets.cpp, ascending
// within a range), and threads take the ranges in turn. Each tree sees its
// insertions in the order of the one-thread sweep, so every tree has the
// same shape and every count is the same.
//
// What the threads share is counted, not raced for:
//
//  - Temporary nodes. The one-thread store refuses the k-th node of ns
//    bytes of a pass once k x ns reaches the Target Buffer's size. Here each
//    thread bump-allocates inside chunks of TEMP_CHUNK bytes that it takes
//    from a shared counter, and counts its nodes; the pass overflows exactly
//    when the nodes of all threads exceed what the buffer admits. The chunks
//    lie in the Target Buffer and, for the chunks' unfilled ends, in a small
//    block of slack (threads + 4 chunks and the gaps at chunk ends), so room
//    runs out only after the count has passed the limit. On an overflow the
//    threads stop, their trees are dropped, and the building thread sweeps
//    the pass alone: that sweep stops at the very position the one-thread run
//    stops at, for the key counter, and the restart prints what it prints.
//  - DEFRAGMENTED nodes. Pool_Allocate places a node in the thread's own
//    chunk of the pool and counts its bytes in the thread's scratch; after
//    the move the pool's logical pointer, which the free-RAM figures print
//    and the full pool goes by, takes the sum. The pool is full in this
//    move exactly when the one-thread run's is, and then fails it with the
//    same message: no shared counter is touched per node.
//  - Counts. Each thread tallies the keys it takes out, the repeated ones
//    and the slots it roots; the sums are what the building thread adds.
//
// External trees are built by the building thread alone: the swap file's
// layout is the order of its writes.
#include "build_state.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "workers.h"

namespace {

enum : uint64_t {
    TEMP_CHUNK = 256 << 10, // bytes of temporary nodes a thread takes at once
    NO_CHUNK = UINT64_MAX,
    MAX_BUILD_THREADS = 64,
    PARTS_PER_THREAD = 16, // ranges of a pass per thread, for balance
    MIN_PART_BITS = 9,     // 512 slots: 64 lines, one word of the dirty-line bitmap
};

struct alignas(64) BuildWorker {
    IndexScratch *scratch;
    bool own_scratch;
    TempStore temp;
    MoveTally tally;
    // The first failure met, and the lowest range it was met in.
    TvStatus status;
    uint64_t failed_part;
};

} // namespace

// The chunks of temporary nodes of a pass: numbers below target_chunks lie
// in the Target Buffer, the rest in the slack block.
struct TempChunks {
    uint8_t *target;
    uint64_t target_chunks;
    uint8_t *slack;
    uint64_t total;
    uint64_t next;  // chunks handed out (atomic)
    uint32_t *used; // bytes filled of each chunk handed out
};

struct BuildThreads {
    WorkerTeam *team;
    uint32_t size;
    BuildWorker *workers;
    TempChunks chunks;

    // The pass under way.
    BuildState *state;
    int order;
    uint32_t L;
    uint64_t first_part; // its first range
    int part_shift;      // slot n lies in range n >> part_shift
    uint64_t admitted;   // nodes the Target Buffer takes in one pass
    uint64_t nodes;      // nodes of the ranges swept so far (atomic)
    bool overflowed;     // atomic: the pass cannot fit, or failed
};

namespace {

uint8_t *ChunkAt(const TempChunks *chunks, uint64_t k)
{
    return k < chunks->target_chunks ? chunks->target + k * TEMP_CHUNK
                                     : chunks->slack + (k - chunks->target_chunks) * TEMP_CHUNK;
}

// The thread's chunk is done with: its filled bytes are noted for the zeroing.
void ReleaseChunk(TempStore *temp)
{
    if (temp->chunk != NO_CHUNK)
        temp->chunks->used[temp->chunk] = (uint32_t)(temp->next - temp->start);
    temp->chunk = NO_CHUNK;
    temp->start = temp->next = temp->high_water = nullptr;
    temp->size = 0;
    temp->full = false;
    temp->nodes = 0;
}

void NoteFailure(BuildWorker *worker, TvStatus status, uint64_t part)
{
    if (worker->status == TV_OK || part < worker->failed_part) {
        worker->status = status;
        worker->failed_part = part;
    }
}

// The failure of the lowest range, if any, and the workers cleared of it.
TvStatus TakeFailure(BuildThreads *threads)
{
    TvStatus status = TV_OK;
    uint64_t part = UINT64_MAX;
    for (uint32_t w = 0; w < threads->size; w++) {
        BuildWorker *worker = &threads->workers[w];
        if (worker->status != TV_OK && worker->failed_part < part) {
            status = worker->status;
            part = worker->failed_part;
        }
        worker->status = TV_OK;
        worker->failed_part = UINT64_MAX;
    }
    return status;
}

void SweepJob(void *context, uint32_t w, uint64_t task)
{
    BuildThreads *threads = (BuildThreads *)context;
    if (__atomic_load_n(&threads->overflowed, __ATOMIC_RELAXED))
        return;
    BuildWorker *worker = &threads->workers[w];
    BuildState *state = threads->state;
    const uint64_t part = threads->first_part + task;
    const uint64_t before = worker->temp.nodes;
    uint64_t stop;
    const TvStatus status = SweepRange(state, worker->scratch, &worker->temp, threads->L, threads->part_shift, part,
                                       PassBuckets_Range(&state->buckets, part), &stop);
    const uint64_t nodes = __atomic_add_fetch(&threads->nodes, worker->temp.nodes - before, __ATOMIC_RELAXED);
    if (status != TV_OK)
        NoteFailure(worker, status, part);
    if (status != TV_OK || stop != UINT64_MAX || nodes > threads->admitted)
        __atomic_store_n(&threads->overflowed, true, __ATOMIC_RELAXED);
}

void MoveJob(void *context, uint32_t w, uint64_t task)
{
    BuildThreads *threads = (BuildThreads *)context;
    BuildWorker *worker = &threads->workers[w];
    const uint64_t part = threads->first_part + task;
    const TvStatus status = MoveRepeatedKeys(threads->state, worker->scratch, &worker->tally, threads->order,
                                             part << threads->part_shift, (part + 1) << threads->part_shift);
    if (status != TV_OK)
        NoteFailure(worker, status, part);
}

// Zeroes the filled bytes of a share of the chunks handed out.
void ZeroJob(void *context, uint32_t w, uint64_t task)
{
    (void)w;
    BuildThreads *threads = (BuildThreads *)context;
    TempChunks *chunks = &threads->chunks;
    const uint64_t handed = chunks->next < chunks->total ? chunks->next : chunks->total;
    const uint64_t tasks = (uint64_t)threads->size * 4;
    for (uint64_t k = handed * task / tasks; k < handed * (task + 1) / tasks; k++) {
        memset(ChunkAt(chunks, k), 0, chunks->used[k]);
        chunks->used[k] = 0;
    }
}

// Every chunk of the pass reads zero again and none is handed out.
void ZeroChunks(BuildThreads *threads)
{
    for (uint32_t w = 0; w < threads->size; w++)
        ReleaseChunk(&threads->workers[w].temp);
    WorkerTeam_Run(threads->team, (uint64_t)threads->size * 4, ZeroJob, threads);
    threads->chunks.next = 0;
}

// The move is done: the pool's pointer takes every thread's bytes, and a
// pool that filled up fails the move, whatever else the threads met.
TvStatus SettledPool(BuildThreads *threads, TvStatus moved)
{
    Index *const index = threads->state->index;
    for (uint32_t w = 0; w < threads->size; w++)
        Pool_SettleThreadBytes(index, threads->workers[w].scratch);
    TV_FORWARD_IF_ERROR(Pool_CheckSettled(index));
    return moved;
}

// The pass did not fit, or failed: the building thread sweeps it alone from
// a clean Target Buffer, which stops where the one-thread run stops.
TvStatus SweepAlone(BuildState *state, BuildThreads *threads, int order, uint64_t pass, bool *fitted)
{
    Index *const index = state->index;
    const int chunk = index->HashChunkSizeInBITS_GLOBAL;
    ZeroChunks(threads);
    ClearTemporaryRoots(state, pass << chunk, (pass + 1) << chunk);
    TV_FORWARD_IF_ERROR(PassBuckets_Sort(&state->buckets, threads->team, state->source, state->size, threads->L,
                                         index->settings->HashInBITS_GLOBAL, chunk));
    Temp_Reset(&state->temp);
    TV_FORWARD_IF_ERROR(SweepPass(state, threads->L, pass, fitted));
    if (!*fitted)
        return TV_OK;
    // A failure other than a full buffer that the building thread does not
    // meet: not possible in a sound index, but the pass is then done alone.
    TV_FORWARD_IF_ERROR(MovePass(state, order, pass << chunk, (pass + 1) << chunk));
    const int parts = BuildThreads_PartBits(threads, chunk);
    return PassBuckets_Sort(&state->buckets, threads->team, state->source, state->size, threads->L,
                            index->settings->HashInBITS_GLOBAL, chunk - parts);
}

} // namespace

bool TempChunks_Take(TempStore *temp)
{
    TempChunks *chunks = temp->chunks;
    if (temp->chunk != NO_CHUNK)
        chunks->used[temp->chunk] = (uint32_t)(temp->next - temp->start);
    const uint64_t k = __atomic_fetch_add(&chunks->next, 1, __ATOMIC_RELAXED);
    if (k >= chunks->total) {
        temp->chunk = NO_CHUNK;
        temp->start = temp->next = temp->high_water = nullptr;
        temp->size = 0;
        return false;
    }
    temp->chunk = k;
    temp->start = temp->next = temp->high_water = ChunkAt(chunks, k);
    temp->size = TEMP_CHUNK;
    return true;
}

TvStatus BuildThreads_Create(BuildState *state, uint32_t threads, BuildThreads **created)
{
    *created = nullptr;
    BuildThreads *team = new (std::nothrow) BuildThreads{};
    if (team == nullptr)
        return TV_MEMORY_DENIED;
    *created = team;
    team->team = WorkerTeam_Create(threads < MAX_BUILD_THREADS ? threads : (uint32_t)MAX_BUILD_THREADS);
    if (team->team == nullptr)
        return TV_MEMORY_DENIED;
    team->size = WorkerTeam_Size(team->team);
    team->workers = new (std::nothrow) BuildWorker[team->size]{};
    if (team->workers == nullptr)
        return TV_MEMORY_DENIED;
    TempChunks *chunks = &team->chunks;
    chunks->target = state->temp.start;
    chunks->target_chunks = state->temp.size / TEMP_CHUNK;
    const uint64_t slack_chunks = team->size + 4 + chunks->target_chunks * MAX_NODE_SIZE / TEMP_CHUNK;
    chunks->total = chunks->target_chunks + slack_chunks;
    chunks->slack = (uint8_t *)Index_Calloc(slack_chunks * TEMP_CHUNK);
    chunks->used = (uint32_t *)Index_Calloc(chunks->total * sizeof(uint32_t));
    if (chunks->slack == nullptr || chunks->used == nullptr)
        return TV_MEMORY_DENIED;
    for (uint32_t w = 0; w < team->size; w++) {
        BuildWorker *worker = &team->workers[w];
        worker->own_scratch = w > 0;
        if (w == 0)
            worker->scratch = state->scratch;
        else
            TV_FORWARD_IF_ERROR(IndexScratch_Create(&worker->scratch));
        worker->temp.chunks = chunks;
        worker->temp.chunk = NO_CHUNK;
        worker->failed_part = UINT64_MAX;
    }
    return TV_OK;
}

void BuildThreads_Free(BuildThreads *threads)
{
    if (threads == nullptr)
        return;
    WorkerTeam_Destroy(threads->team);
    if (threads->workers != nullptr)
        for (uint32_t w = 0; w < threads->size; w++)
            if (threads->workers[w].own_scratch)
                IndexScratch_Free(threads->workers[w].scratch);
    delete[] threads->workers;
    free(threads->chunks.slack);
    free(threads->chunks.used);
    delete threads;
}

uint32_t BuildThreads_Size(const BuildThreads *threads)
{
    return threads->size;
}

WorkerTeam *BuildThreads_Team(const BuildThreads *threads)
{
    return threads != nullptr ? threads->team : nullptr;
}

int BuildThreads_PartBits(const BuildThreads *threads, int chunk)
{
    if (threads == nullptr || threads->size < 2)
        return 0;
    int parts = 0;
    while (((uint64_t)1 << parts) < (uint64_t)threads->size * PARTS_PER_THREAD && chunk - parts - 1 >= (int)MIN_PART_BITS)
        parts++;
    return parts;
}

void BuildThreads_StartOrder(BuildThreads *threads)
{
    if (threads == nullptr)
        return;
    for (uint32_t w = 0; w < threads->size; w++)
        threads->workers[w].scratch->pool_chunk_at = threads->workers[w].scratch->pool_chunk_end = 0;
}

TvStatus BuildThreads_Pass(BuildState *state, int order, uint64_t pass, int parts, bool *fitted)
{
    BuildThreads *const threads = state->threads;
    const uint32_t L = (uint32_t)MatchLens[order];
    const int chunk = state->index->HashChunkSizeInBITS_GLOBAL;
    threads->state = state;
    threads->order = order;
    threads->L = L;
    threads->first_part = pass << parts;
    threads->part_shift = chunk - parts;
    threads->admitted = (state->temp.size - 1) / NodeSize(L);
    threads->nodes = 0;
    threads->overflowed = false;
    // A pass swept by the building thread alone left its nodes behind.
    Temp_Reset(&state->temp);
    const uint64_t part_count = uint64_t{1} << parts;

    WorkerTeam_Run(threads->team, part_count, SweepJob, threads);
    const TvStatus swept = TakeFailure(threads);
    if (threads->overflowed || swept != TV_OK)
        return SweepAlone(state, threads, order, pass, fitted);
    *fitted = true;
    state->keys += state->size >= L ? state->size - L + 1 : 0;

    WorkerTeam_Run(threads->team, part_count, MoveJob, threads);
    MoveTally sum{};
    for (uint32_t w = 0; w < threads->size; w++) {
        MoveTally *tally = &threads->workers[w].tally;
        sum.keys += tally->keys;
        sum.repeated += tally->repeated;
        sum.rooted += tally->rooted;
        *tally = MoveTally{};
    }
    AddMoveTally(state, L, sum);
    ZeroChunks(threads);
    return SettledPool(threads, TakeFailure(threads));
}
