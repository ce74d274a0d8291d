// decompress_api.cpp - the decoding calls of tessivane.h: into the caller's buffer, or into storage that grows.
//
// A stream carries no decoded size, so a caller who does not know it either
// reserves tessivane_decompress_bound() (address space that is mostly never
// touched) or calls tessivane_decompress_alloc(), which decodes into a block
// and, when the output does not fit, doubles the block and decodes again
// from the start. Decoding is fast next to the page faults of the output, so
// the repeated decodings cost less than their count suggests, and their sum
// stays below twice the last one.
#include "errors.h"

#include "codec.h"

#include <cstdint>
#include <cstdlib>

// The most output one stream byte yields: a repeat byte behind a far match copies 64 bytes.
static constexpr size_t kMaxExpansion = 64;
// The first block of tessivane_decompress_alloc: a few times the stream (text
// compresses about threefold), and no less than this.
static constexpr size_t kFirstGuessFactor = 4;
static constexpr size_t kSmallestBlock = 4096;

size_t tessivane_decompress(void *dst, size_t dst_capacity, const void *src, size_t src_size)
{
    if ((dst == nullptr && dst_capacity > 0) || (src == nullptr && src_size > 0))
        return TessivaneError(TESSIVANE_ERROR_NULL_POINTER);
    uint64_t result = Decompress((uint8_t *)dst, dst_capacity, (const uint8_t *)src, src_size);
    if (Decompress_IsError(result))
        return TessivaneError(DecoderErrorCode(result));
    return (size_t)result;
}

size_t tessivane_decompress_bound(size_t src_size)
{
    if (src_size > SIZE_MAX / kMaxExpansion)
        return 0;
    return src_size * kMaxExpansion;
}

// The block size after capacity, doubling up to the bound.
static size_t GrownCapacity(size_t capacity, size_t bound)
{
    return capacity > bound / 2 ? bound : 2 * capacity;
}

size_t tessivane_decompress_alloc(void **dst, const void *src, size_t src_size)
{
    if (dst == nullptr)
        return TessivaneError(TESSIVANE_ERROR_NULL_POINTER);
    *dst = nullptr;
    if (src == nullptr && src_size > 0)
        return TessivaneError(TESSIVANE_ERROR_NULL_POINTER);
    // A stream too long for the bound to be a size_t can still be tried.
    size_t bound = src_size > SIZE_MAX / kMaxExpansion ? SIZE_MAX / 2 : tessivane_decompress_bound(src_size);
    size_t capacity = src_size < bound / kFirstGuessFactor ? src_size * kFirstGuessFactor : bound;
    if (capacity < kSmallestBlock)
        capacity = kSmallestBlock;
    for (;;) {
        uint8_t *block = (uint8_t *)malloc(capacity);
        if (!block)
            return TessivaneError(TESSIVANE_ERROR_MEMORY);
        size_t result = tessivane_decompress(block, capacity, src, src_size);
        if (tessivane_get_error_code(result) == TESSIVANE_ERROR_DST_TOO_SMALL && capacity < bound) {
            free(block);
            capacity = GrownCapacity(capacity, bound);
            continue;
        }
        if (tessivane_is_error(result)) {
            free(block);
            return result;
        }
        // Give back the unused tail; a block that cannot shrink stays as it is.
        if (uint8_t *fitted = (uint8_t *)realloc(block, result ? result : 1))
            block = fitted;
        *dst = block;
        return result;
    }
}

void tessivane_free(void *buffer)
{
    free(buffer);
}
