// unaligned.h - little-endian loads and stores at any address.
//
// Every access to a multi-byte field of a byte buffer goes through these
// helpers. Each is a memcpy of a fixed size, which the compiler turns into a
// single unaligned move on x86-64; nothing else in the code casts a byte
// pointer to a wider type.
#pragma once

#include <cstdint>
#include <cstring>

static inline uint16_t get_unaligned_le16(const void *p)
{
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

static inline uint32_t get_unaligned_le32(const void *p)
{
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

static inline uint64_t get_unaligned_le64(const void *p)
{
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

static inline void put_unaligned_le64(void *p, uint64_t v)
{
    std::memcpy(p, &v, sizeof v);
}

// Copies n bytes, 1 <= n <= 8, as the low bytes of v (the tail of a token).
static inline void put_unaligned_le_bytes(void *p, uint64_t v, unsigned n)
{
    std::memcpy(p, &v, n);
}

// Copies 8 or 16 bytes from src to dst as one load followed by one store
// (a chunk of the decoder). The regions may overlap: the store writes the
// bytes as they were before it.
static inline void copy_unaligned_8(void *dst, const void *src)
{
    put_unaligned_le64(dst, get_unaligned_le64(src));
}

static inline void copy_unaligned_16(void *dst, const void *src)
{
    unsigned char chunk[16];
    std::memcpy(chunk, src, sizeof chunk);
    std::memcpy(dst, chunk, sizeof chunk);
}

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "these helpers assume a little-endian machine"
#endif
