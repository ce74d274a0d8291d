// checksum.cpp - FNV1A_Hash_VorlaineTRIAD, a three-lane FNV-1a-style 32-bit checksum.
//
// The main loop takes 24 bytes per round as six little-endian words, two per
// lane, and updates the three lanes independently (rotate, XOR, multiply), so
// the three multiplications of a round overlap in the pipeline and the loop
// runs at memory speed. The tail of 0..23 bytes is consumed by at most five
// steps chosen by the bits of the remaining length, without a loop.
#include "console.h"
#include "unaligned.h"

static constexpr uint32_t kBasis = 0x811C9DC5u;
static constexpr uint32_t kPrime = 709607u;

static inline uint32_t rotl5(uint32_t x) { return (x << 5) | (x >> 27); }

// One lane's step over a pair of words: the first rotated, both XORed in.
static inline uint32_t MixPair(uint32_t lane, const uint8_t *p)
{
    return (rotl5(get_unaligned_le32(p)) ^ get_unaligned_le32(p + 4) ^ lane) * kPrime;
}

uint32_t FNV1A_Hash_VorlaineTRIAD(const uint8_t *p, uint64_t length)
{
    uint32_t l1 = kBasis, l2 = kBasis, l3 = kBasis;
    const uint8_t *start = p;
    for (; length > 23; length -= 24, p += 24) {
        l1 = MixPair(l1, p);
        l2 = MixPair(l2, p + 8);
        l3 = MixPair(l3, p + 16);
    }
    if (p != start)
        l1 = (rotl5(l3) ^ l1) * kPrime;
    if (length & 16) {
        l1 = MixPair(l1, p);
        l2 = MixPair(l2, p + 8);
        p += 16;
    }
    if (length & 8) {
        l1 = (get_unaligned_le32(p) ^ l1) * kPrime;
        l2 = (get_unaligned_le32(p + 4) ^ l2) * kPrime;
        p += 8;
    }
    if (length & 4) {
        l1 = ((uint32_t)get_unaligned_le16(p) ^ l1) * kPrime;
        l2 = ((uint32_t)get_unaligned_le16(p + 2) ^ l2) * kPrime;
        p += 4;
    }
    if (length & 2) {
        l1 = ((uint32_t)get_unaligned_le16(p) ^ l1) * kPrime;
        p += 2;
    }
    if (length & 1)
        l1 = ((uint32_t)(int32_t)(int8_t)*p ^ l1) * kPrime;
    uint32_t x = (rotl5(l2) ^ l1) * kPrime;
    return x ^ (x >> 16);
}
