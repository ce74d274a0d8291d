// pool.cpp - the B-tree pool in RAM or in the swap file, the temporary store, and node input/output.
//
// Both pools are bump allocators that never give single nodes back; only a
// restart rewinds the pointer to where its order started. Their invariant:
// every pool byte beyond the allocation pointer reads as zero, because the
// insertion code writes only the fields of a fresh node that differ from
// zero. The stores arrive zero-filled (calloc, or a swap file extended by
// ftruncate/fallocate), so the only zeroing ever done here is that of bytes
// which were dirtied: a rewind clears [mark, old pointer), and a reset of
// the temporary store clears [start, high_water).
#include "index_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console.h"
#include "platform.h"

uint8_t LEAF[MAX_NODE_SIZE];
int fp_outRG = -1;

uint64_t Node_FreadCount;
uint64_t Node_FwriteCount;

// The swap file begins with this 14-byte header; node offsets start behind it.
static const char SWAP_HEADER[] = "MARROWKINDISH\x1a";
enum { SWAP_HEADER_SIZE = 14 };
// The internal pool's size has these bytes beyond the MB count.
enum { INTERNAL_POOL_EXTRA = 79 };
// Zero bytes kept behind the internal block's end: the base is rounded up
// inside the block, so the last node admitted may reach past the pool size.
enum { INTERNAL_TAIL = 64 };

// The pool. For the internal pool base and pointer are addresses, for the
// external one file offsets (base 14). Invariant: base <= pointer and
// pointer - base < size once created; all bytes from pointer on are zero.
static NodeStore g_pool_store = STORE_MEMORY;
static uint64_t g_pool_base;
static uint64_t g_pool_pointer;
static uint64_t g_pool_size;

void Index_Fail(const char *line, int code)
{
    puts(line);
    fflush(stdout);
    exit(code);
}

void *Index_Calloc(uint64_t bytes)
{
    void *block = calloc(1, (size_t)bytes);
    if (block == nullptr)
        Index_Fail(INDEX_MEMORY_DENIED, 7);
    Platform_AdviseHugePages(block, bytes);
    return block;
}

uintptr_t Index_CallocAligned(uint64_t block_bytes)
{
    return ((uintptr_t)Index_Calloc(block_bytes) & ~(uintptr_t)63) + 64;
}

// A swap-file operation failed or came up short: no tree may be used after
// that, so the run ends with a message naming the file and the operation.
[[noreturn]] static void SwapFailure(const char *operation, uint64_t bytes, uint64_t offset)
{
    char line[256];
    snprintf(line, sizeof line, "\nMarrowkind: Failure! Can't %s %llu bytes at offset %llu of the swap file '" SWAP_FILE "': %s.",
             operation, (unsigned long long)bytes, (unsigned long long)offset, errno != 0 ? strerror(errno) : "short count");
    Index_Fail(line, 7);
}

static void SwapWrite(const void *bytes, uint64_t length, uint64_t offset)
{
    errno = 0;
    if (!Platform_WriteAt(fp_outRG, bytes, length, offset))
        SwapFailure("write", length, offset);
}

void PrintPoolSizeLine()
{
    printf("Marrowkind: Memory pool for B-trees is %s MB.\n", _ui64toaTAVUcomma((uint64_t)RAMpoolInKB_GLOBAL, llTOaDigits, 10));
}

static void CreateInternalPool(uint64_t mb)
{
    g_pool_store = STORE_MEMORY;
    g_pool_size = (mb << 20) + INTERNAL_POOL_EXTRA;
    printf("Marrowkind: Allocating memory for B-trees %lu MB ... ", (unsigned long)((g_pool_size >> 20) + 1));
    fflush(stdout);
    // 64 bytes of room for rounding the base up, the pool, then the zero tail.
    g_pool_base = Index_CallocAligned(64 + g_pool_size + INTERNAL_TAIL);
    g_pool_pointer = g_pool_base;
    puts("OK");
}

static void CreateExternalPool(uint64_t mb)
{
    g_pool_store = STORE_SWAP;
    g_pool_size = (mb << 20) + SWAP_HEADER_SIZE;
    // Opened without truncation and locked before it is cut: a second run in
    // the same directory stops here instead of destroying the first one's trees.
    switch (Platform_OpenLockedSwap(SWAP_FILE, &fp_outRG)) {
    case SWAP_OPENED:
        break;
    case SWAP_CANNOT_CREATE:
        Index_Fail("Marrowkind: Can't create file '" SWAP_FILE "'.", 7);
    case SWAP_LOCKED:
        Index_Fail("Marrowkind: Can't use file '" SWAP_FILE "': another process holds it locked.", 7);
    case SWAP_NOT_REGULAR:
        Index_Fail("Marrowkind: Can't use file '" SWAP_FILE "': it is a symbolic link or not a regular file.", 7);
    }
    printf("Marrowkind: Allocating/ZEROing %s bytes swap file ... ", _ui64toaTAVUcomma(g_pool_size, llTOaDigits, 10));
    fflush(stdout);
    // The file gets its full length of zero bytes by reserving the space
    // rather than by writing it; then the header goes on top.
    errno = 0;
    if (!Platform_Reserve(fp_outRG, g_pool_size))
        SwapFailure("reserve", g_pool_size, 0);
    SwapWrite(SWAP_HEADER, SWAP_HEADER_SIZE, 0);
    g_pool_base = SWAP_HEADER_SIZE;
    g_pool_pointer = SWAP_HEADER_SIZE;
    puts("OK");
}

void CreatePool()
{
    uint64_t mb = (uint64_t)RAMpoolInKB_GLOBAL;
    if (BSTorBtree == BTREES_EXTERNAL)
        CreateExternalPool(mb);
    else
        CreateInternalPool(mb);
}

NodeStore Pool_Store() { return g_pool_store; }
uint64_t Pool_Pointer() { return g_pool_pointer; }
uint64_t Pool_UsedBytes() { return g_pool_pointer - g_pool_base; }
uint64_t Pool_FreeBytes() { return g_pool_size - Pool_UsedBytes(); }

void Pool_RewindTo(uint64_t mark)
{
    uint64_t dirty = g_pool_pointer - mark;
    if (g_pool_store == STORE_MEMORY) {
        memset((void *)(uintptr_t)mark, 0, (size_t)dirty);
    } else {
        static const uint8_t zeros[65536] = {};
        for (uint64_t done = 0; done < dirty;) {
            uint64_t chunk = dirty - done < sizeof zeros ? dirty - done : sizeof zeros;
            SwapWrite(zeros, chunk, mark + done);
            done += chunk;
        }
    }
    g_pool_pointer = mark;
}

uint64_t Pool_Allocate(uint32_t ns)
{
    if (Pool_FreeBytes() <= ns)
        return 0;
    uint64_t ref = g_pool_pointer;
    g_pool_pointer += ns;
    return ref;
}

void Temp_Reset(TempStore *temp)
{
    memset(temp->start, 0, (size_t)(temp->high_water - temp->start));
    temp->next = temp->start;
    temp->high_water = temp->start;
}

uint8_t *Temp_Allocate(TempStore *temp, uint32_t ns)
{
    if (temp->size - (uint64_t)(temp->next - temp->start) <= ns)
        return nullptr;
    uint8_t *node = temp->next;
    temp->next += ns;
    if (temp->next > temp->high_water)
        temp->high_water = temp->next;
    return node;
}

void Node_Read(NodeStore store, uint64_t ref, uint32_t L)
{
    uint32_t ns = NodeSize(L);
    if (store == STORE_MEMORY) {
        memcpy(LEAF, (const void *)(uintptr_t)ref, ns);
        return;
    }
    errno = 0;
    if (!Platform_ReadAt(fp_outRG, LEAF, ns, ref))
        SwapFailure("read", ns, ref);
    Node_FreadCount++;
}

void Node_Write(NodeStore store, uint64_t ref, uint32_t offset, const void *bytes, uint32_t length)
{
    if (store == STORE_MEMORY) {
        memcpy((uint8_t *)(uintptr_t)ref + offset, bytes, length);
        return;
    }
    SwapWrite(bytes, length, ref + offset);
    Node_FwriteCount++;
}
