// pool.cpp - the index's beginning and end, the B-tree pool in RAM or in the swap file, the temporary store, and node input/output.
//
// Both pools are bump allocators that never give single nodes back; only a
// restart rewinds the pointer to where its order started. Their invariant:
// every pool byte beyond the allocation pointer reads as zero, because the
// insertion code writes only the fields of a fresh node that differ from
// zero. The stores arrive zero-filled (calloc, or a swap file extended by
// ftruncate/fallocate), so the only zeroing ever done here is that of bytes
// which were dirtied: a rewind clears [mark, old pointer), and a reset of
// the temporary store clears [start, high_water). What the builder writes
// into the temporary store as scratch (the sort's slots, up to the whole
// Target Buffer) is cleared only where nodes reach it, a step at a time as
// high_water passes into it: a bucket's nodes take a few hundred kilobytes
// of the 448 MB that the slots take at 128 MiB of source.
//
// The swap file is mapped whole, shared, once its blocks are reserved, so
// that the kernel's page cache holds the trees and writes them back: a node
// step is then a memory access, not a system call, and the trees are in
// memory once (in the page cache) rather than in the cache and in a copy.
// The build writes the file front to back from the pool's pointer, into
// reserved blocks that read as zeros: there the kernel's read-ahead makes
// the new pages many at a time, in large pages of the page cache, where
// one fault per 4 KiB page took most of a one-thread build's extra time
// over internal trees. The walks of the encoding go through the trees in
// no order, and a file larger than memory must not have its cache filled
// with pages read around a missing one: there read-ahead is turned off
// (Pool_StartWalks).
// The I/O counts of the reports still count node reads and writes as the
// trees make them, whichever way the file is reached; they describe the
// algorithm's traffic, not the system's.
//
// Failures of the mapping. Where the file cannot be mapped at all (address
// space, a file system without shared mappings) the pool falls back to
// positioned reads and writes, silently: the trees, the file and every
// console line are the same. Once mapped, a page can still be lost under
// the run: the reserved blocks make a full disk impossible on file systems
// that reserve (fallocate), but not a failing disk, a copy-on-write file
// system that needs new blocks to write, a file whose blocks someone else
// punched out while the disk filled up, or a file cut short. The platform
// layer turns the bus error of such a page into a zero page and a mark,
// which Pool_CheckPages turns into TV_SWAP_PAGE_LOST (with ENOSPC for a
// full disk, EIO otherwise) at the next point the build or the match
// finder asks. A refused mapping is no failure (the fallback); a lost page
// is one of the swap file's I/O failures, with their message and exit code.
#include "index_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console.h"
#include "platform.h"

// The swap file begins with this 14-byte header; node offsets start behind it.
static const char SWAP_HEADER[] = "MARROWKINDISH\x1a";
enum { SWAP_HEADER_SIZE = 14 };
// Zero bytes kept behind the internal block's end: the base is rounded up
// inside the block, so the last node admitted may reach past the pool size.
enum { INTERNAL_TAIL = 64 };

void Index_Init(Index *index, const CompressionSettings *settings)
{
    *index = Index{};
    index->settings = settings;
    index->store = STORE_MEMORY;
    index->fp_outRG = -1;
}

void Index_Free(Index *index)
{
    free(index->pot_block);
    free(index->root_words_block);
    free(index->pool_block);
    if (index->swap_map != nullptr)
        Platform_Unmap(index->swap_map, index->swap_map_length);
    if (index->fp_outRG >= 0)
        Platform_CloseSwap(index->fp_outRG);
    Index_Init(index, index->settings);
}

TvStatus IndexScratch_Create(IndexScratch **scratch)
{
    *scratch = (IndexScratch *)Index_Calloc(sizeof(IndexScratch));
    return *scratch != nullptr ? TV_OK : TV_MEMORY_DENIED;
}

void IndexScratch_Free(IndexScratch *scratch) { free(scratch); }

void *Index_Calloc(uint64_t bytes)
{
    void *block = calloc(1, (size_t)bytes);
    if (block != nullptr)
        Platform_AdviseHugePages(block, bytes);
    return block;
}

uintptr_t Index_CallocAligned(uint64_t block_bytes, void **block)
{
    *block = Index_Calloc(block_bytes);
    if (*block == nullptr)
        return 0;
    return ((uintptr_t)*block & ~(uintptr_t)63) + 64;
}

// A swap-file operation failed or came up short: no tree may be used after
// that. The detail goes with the scratch for the failure's message.
static TvStatus SwapFailure(IndexScratch *scratch, TvStatus status, uint64_t bytes, uint64_t offset)
{
    scratch->failure = TvFailure{bytes, offset, errno};
    return status;
}

static TvStatus SwapWrite(const Index *index, IndexScratch *scratch, const void *bytes, uint64_t length,
                          uint64_t offset)
{
    errno = 0;
    if (!Platform_WriteAt(index->fp_outRG, bytes, length, offset))
        return SwapFailure(scratch, TV_SWAP_WRITE_FAILED, length, offset);
    return TV_OK;
}

void PrintPoolSizeLine(const CompressionSettings *settings)
{
    char size[27];
    Console_Printf(settings->console, "Marrowkind: Memory pool for B-trees is %s MB.\n",
                   _ui64toaTAVUcomma((uint64_t)settings->RAMpoolInKB_GLOBAL, size, 10));
}

static TvStatus CreateInternalPool(Index *index, uint64_t mb)
{
    FILE *console = index->settings->console;
    index->store = STORE_MEMORY;
    index->pool_size = (mb << 20) + INTERNAL_POOL_EXTRA;
    Console_Printf(console, "Marrowkind: Allocating memory for B-trees %lu MB ... ",
                   (unsigned long)((index->pool_size >> 20) + 1));
    Console_Flush(console);
    // 64 bytes of room for rounding the base up, the pool, then the zero tail.
    index->pool_base = Index_CallocAligned(64 + index->pool_size + index->pool_slack + INTERNAL_TAIL, &index->pool_block);
    if (index->pool_base == 0)
        return TV_MEMORY_DENIED;
    index->pool_pointer = index->pool_base;
    index->pool_chunk_next = index->pool_base;
    Console_PutLine(console, "OK");
    return TV_OK;
}

static TvStatus CreateExternalPool(Index *index, IndexScratch *scratch, uint64_t mb)
{
    FILE *console = index->settings->console;
    index->store = STORE_SWAP;
    index->pool_size = (mb << 20) + SWAP_HEADER_SIZE;
    // Opened without truncation and locked before it is cut: a second run in
    // the same directory stops here instead of destroying the first one's trees.
    switch (Platform_OpenLockedSwap(index->settings->swap_path, &index->fp_outRG)) {
    case SWAP_OPENED:
        break;
    case SWAP_CANNOT_CREATE:
        return TV_SWAP_CANNOT_CREATE;
    case SWAP_LOCKED:
        return TV_SWAP_LOCKED;
    case SWAP_NOT_REGULAR:
        return TV_SWAP_NOT_REGULAR;
    }
    char size[27];
    Console_Printf(console, "Marrowkind: Allocating/ZEROing %s bytes swap file ... ",
                   _ui64toaTAVUcomma(index->pool_size, size, 10));
    Console_Flush(console);
    // The file gets its full length of zero bytes by reserving the space
    // rather than by writing it; then the header goes on top.
    errno = 0;
    if (!Platform_Reserve(index->fp_outRG, index->pool_size))
        return SwapFailure(scratch, TV_SWAP_RESERVE_FAILED, index->pool_size, 0);
    TV_FORWARD_IF_ERROR(SwapWrite(index, scratch, SWAP_HEADER, SWAP_HEADER_SIZE, 0));
    index->swap_map_length = index->pool_size + MAX_NODE_SIZE;
    index->swap_map = Platform_MapShared(index->fp_outRG, index->swap_map_length);
    if (index->swap_map != nullptr)
        index->store = STORE_MAPPED;
    index->pool_base = SWAP_HEADER_SIZE;
    index->pool_pointer = SWAP_HEADER_SIZE;
    Console_PutLine(console, "OK");
    return TV_OK;
}

TvStatus CreatePool(Index *index, IndexScratch *scratch)
{
    uint64_t mb = (uint64_t)index->settings->RAMpoolInKB_GLOBAL;
    if (index->settings->BSTorBtree == BTREES_EXTERNAL)
        return CreateExternalPool(index, scratch, mb);
    return CreateInternalPool(index, mb);
}

uint64_t Pool_UsedBytes(const Index *index) { return index->pool_pointer - index->pool_base; }
uint64_t Pool_FreeBytes(const Index *index) { return index->pool_size - Pool_UsedBytes(index); }

void Pool_StartWalks(const Index *index)
{
    if (index->store == STORE_MAPPED)
        Platform_AdviseRandomMapped(index->swap_map, index->swap_map_length);
}

TvStatus Pool_RewindTo(Index *index, IndexScratch *scratch, uint64_t mark)
{
    uint64_t dirty = index->pool_pointer - mark;
    if (index->store != STORE_SWAP) {
        memset(Pool_NodeAddress(index, mark), 0, (size_t)dirty);
    } else {
        static const uint8_t zeros[65536] = {};
        for (uint64_t done = 0; done < dirty;) {
            uint64_t chunk = dirty - done < sizeof zeros ? dirty - done : sizeof zeros;
            TV_FORWARD_IF_ERROR(SwapWrite(index, scratch, zeros, chunk, mark + done));
            done += chunk;
        }
    }
    index->pool_pointer = mark;
    return TV_OK;
}

uint64_t Pool_Allocate(Index *index, IndexScratch *scratch, uint32_t ns)
{
    // A pool of one pointer may be asked without a scratch.
    const bool placed = scratch != nullptr && scratch->pool_placed;
    if (index->pool_slack == 0 && !placed) {
        if (Pool_FreeBytes(index) <= ns)
            return 0;
        uint64_t ref = index->pool_pointer;
        // Stored atomically (a plain store on x86) for the build thread
        // that reads the swap file's pages in ahead of it.
        __atomic_store_n(&index->pool_pointer, ref + ns, __ATOMIC_RELAXED);
        return ref;
    }
    // The logical pointer decides once the move is done (Pool_CheckSettled).
    // The chunks' room covers every node of a pool that is not full, with
    // each thread's last chunk of an order and every chunk's gap unfilled
    // (Pool_Slack): when it is used up, the pool is full too. A place holds
    // exactly the nodes it was found for.
    if (scratch->pool_chunk_end - scratch->pool_chunk_at < ns) {
        if (placed)
            return 0;
        const uint64_t at = __atomic_fetch_add(&index->pool_chunk_next, POOL_CHUNK, __ATOMIC_RELAXED);
        if (at + POOL_CHUNK > index->pool_base + index->pool_size + index->pool_slack)
            return 0;
        scratch->pool_chunk_at = at;
        scratch->pool_chunk_end = at + POOL_CHUNK;
    }
    scratch->pool_bytes += ns;
    const uint64_t ref = scratch->pool_chunk_at;
    scratch->pool_chunk_at += ns;
    return ref;
}

void Pool_Place(IndexScratch *scratch, uint64_t at, uint64_t bytes)
{
    scratch->pool_placed = true;
    scratch->pool_chunk_at = at;
    scratch->pool_chunk_end = at + bytes;
}

void Pool_EndPlace(IndexScratch *scratch)
{
    scratch->pool_placed = false;
    scratch->pool_chunk_at = scratch->pool_chunk_end = 0;
}

void Pool_SettleThreadBytes(Index *index, IndexScratch *scratch)
{
    index->pool_pointer += scratch->pool_bytes;
    scratch->pool_bytes = 0;
}

TvStatus Pool_CheckSettled(const Index *index)
{
    return Pool_UsedBytes(index) >= index->pool_size ? TV_POOL_FULL : TV_OK;
}

uint64_t Pool_Slack(uint32_t threads, uint64_t pool_size)
{
    // Per order, each thread may leave its last chunk unfilled, and every
    // chunk may end in a gap smaller than a node.
    return (uint64_t)(ORDER_COUNT + 1) * threads * POOL_CHUNK + (pool_size / POOL_CHUNK + 1) * MAX_NODE_SIZE;
}

void Pool_RewindChunks(Index *index, uint64_t mark, uint64_t chunk_mark)
{
    // A chunk refused for want of room still advanced the counter.
    const uint64_t room_end = index->pool_base + index->pool_size + index->pool_slack;
    const uint64_t end = index->pool_chunk_next < room_end ? index->pool_chunk_next : room_end;
    memset((void *)(uintptr_t)chunk_mark, 0, (size_t)(end - chunk_mark));
    index->pool_chunk_next = chunk_mark;
    index->pool_pointer = mark;
}

void Temp_Reset(TempStore *temp)
{
    memset(temp->start, 0, (size_t)(temp->high_water - temp->start));
    temp->next = temp->start;
    temp->high_water = temp->start;
    temp->full = false;
}

// Bytes of marked scratch cleared at once beyond what a node needs.
enum : uint64_t { TEMP_CLEAR_STEP = 1 << 20 };

// Clears the marked bytes below reach, and TEMP_CLEAR_STEP more of them.
static void ClearWrittenUpTo(TempStore *temp, uint8_t *reach)
{
    if (temp->dirty_from >= temp->dirty_to || reach <= temp->dirty_from)
        return;
    uint8_t *to = temp->dirty_to;
    if (reach < to && (uint64_t)(to - reach) > TEMP_CLEAR_STEP)
        to = reach + TEMP_CLEAR_STEP;
    memset(temp->dirty_from, 0, (size_t)(to - temp->dirty_from));
    temp->dirty_from = to;
}

void Temp_MarkWritten(TempStore *temp, uint64_t bytes)
{
    uint8_t *end = temp->start + bytes;
    if (end < temp->high_water)
        end = temp->high_water;
    if (temp->dirty_from < temp->dirty_to && end < temp->dirty_to)
        end = temp->dirty_to;
    temp->dirty_from = temp->start;
    temp->dirty_to = end;
    temp->next = temp->high_water = temp->start;
    temp->full = false;
}

void Temp_ClearFor(TempStore *temp, uint64_t bytes)
{
    Temp_Reset(temp);
    ClearWrittenUpTo(temp, temp->start + (bytes < temp->size ? bytes : temp->size));
}

uint8_t *Temp_Allocate(TempStore *temp, uint32_t ns)
{
    if (temp->chunks != nullptr) {
        if (temp->size - (uint64_t)(temp->next - temp->start) < ns && !TempChunks_Take(temp))
            return nullptr;
        uint8_t *node = temp->next;
        temp->next += ns;
        temp->nodes++;
        return node;
    }
    if (temp->size - (uint64_t)(temp->next - temp->start) <= ns)
        return nullptr;
    uint8_t *node = temp->next;
    temp->next += ns;
    if (temp->next > temp->high_water) {
        temp->high_water = temp->next;
        if (temp->next > temp->dirty_from && temp->dirty_from < temp->dirty_to)
            ClearWrittenUpTo(temp, temp->next);
    }
    return node;
}

// Nodes fetched between two counts of the major faults; the faults per node
// of a window without read-ahead above which pages are read ahead, since a
// read ahead costs a system call (a microsecond or two) and a missing page
// costs a disk read and, once memory is full, the write-back of the dirty
// page it replaces (hundreds of microseconds): it pays once more than about
// one walk in 256 waits; and every how many windows one goes without, to
// measure again (the pages read ahead are in memory when touched, so a
// window that reads ahead shows no major faults).
enum { PREFETCH_WINDOW = 4096, PREFETCH_FAULTS_PER_NODE_SHIFT = 8, PREFETCH_MEASURE_EVERY = 8 };

void Pool_ReadAhead(const Index *index, IndexScratch *scratch, uint64_t ref)
{
    if (index->store != STORE_MAPPED)
        return;
    if (++scratch->prefetch_nodes == PREFETCH_WINDOW) {
        const uint64_t faults = Platform_ThreadMajorFaults();
        if (!scratch->prefetch_pages) {
            // A measured window; the first of a scratch only sets the base.
            scratch->prefetch_pages = scratch->prefetch_faults != 0 &&
                                      (faults - scratch->prefetch_faults) << PREFETCH_FAULTS_PER_NODE_SHIFT >
                                          PREFETCH_WINDOW;
            scratch->prefetch_windows = 0;
        } else if (++scratch->prefetch_windows == PREFETCH_MEASURE_EVERY - 1) {
            scratch->prefetch_pages = false;
        }
        scratch->prefetch_faults = faults;
        scratch->prefetch_nodes = 0;
    }
    if (scratch->prefetch_pages)
        Platform_PrefetchMapped(index->swap_map + ref, MAX_NODE_SIZE);
}

static uint64_t OrderStart(const Index *index, int k) { return k == 0 ? index->pool_base : index->order_end[k - 1]; }

uint64_t Pool_OrderBytes(const Index *index, int k)
{
    const uint64_t start = OrderStart(index, k);
    return index->order_end[k] > start ? index->order_end[k] - start : 0;
}

TvStatus Pool_TakeOrder(const Index *index, IndexScratch *scratch, int k, bool *taken)
{
    *taken = false;
    if (index->store != STORE_MAPPED || Pool_OrderBytes(index, k) == 0)
        return TV_OK;
    uint64_t failed_at = 0;
    const int error =
        Platform_TakePrivateCopy(index->fp_outRG, index->swap_map, OrderStart(index, k), Pool_OrderBytes(index, k), &failed_at);
    if (error == ENOMEM)
        return TV_OK;
    if (error != 0) {
        errno = error;
        return SwapFailure(scratch, TV_SWAP_READ_FAILED, Pool_OrderBytes(index, k), failed_at);
    }
    *taken = true;
    return TV_OK;
}

TvStatus Pool_ReturnOrder(const Index *index, IndexScratch *scratch, int k)
{
    uint64_t failed_at = 0;
    const int error =
        Platform_ReturnPrivateCopy(index->fp_outRG, index->swap_map, OrderStart(index, k), Pool_OrderBytes(index, k), &failed_at);
    if (error != 0) {
        errno = error;
        return SwapFailure(scratch, TV_SWAP_WRITE_FAILED, Pool_OrderBytes(index, k), failed_at);
    }
    return TV_OK;
}

TvStatus Pool_CheckPages(const Index *index, IndexScratch *scratch)
{
    uint64_t offset, bytes;
    if (index->store != STORE_MAPPED || !Platform_MappingLostPage(index->swap_map, &offset, &bytes))
        return TV_OK;
    // The kernel says no more than that the page could not be had; the file
    // system, asked again, tells a full disk from other I/O errors.
    scratch->failure = TvFailure{bytes, offset, Platform_LostPageError(index->fp_outRG, offset, bytes)};
    return TV_SWAP_PAGE_LOST;
}

TvStatus Node_ReadSwap(const Index *index, IndexScratch *scratch, uint64_t ref, uint32_t L)
{
    const uint32_t ns = NodeSize(L);
    errno = 0;
    if (!Platform_ReadAt(index->fp_outRG, scratch->LEAF, ns, ref))
        return SwapFailure(scratch, TV_SWAP_READ_FAILED, ns, ref);
    scratch->Node_FreadCount++;
    return TV_OK;
}

TvStatus Node_WriteSwap(const Index *index, IndexScratch *scratch, NodeStore store, uint64_t at, const void *bytes,
                        uint32_t length)
{
    if (store == STORE_MAPPED) {
        // The last node admitted may reach past the file's end. The file
        // grows to hold what is written there, as a positioned write would
        // make it grow, so that those bytes are kept when the page is
        // written back.
        errno = 0;
        if (!Platform_GrowTo(index->fp_outRG, at + length))
            return SwapFailure(scratch, TV_SWAP_WRITE_FAILED, length, at);
        memcpy(index->swap_map + at, bytes, length);
        scratch->Node_FwriteCount++;
        return TV_OK;
    }
    TV_FORWARD_IF_ERROR(SwapWrite(index, scratch, bytes, length, at));
    scratch->Node_FwriteCount++;
    return TV_OK;
}
