// fuzz_roundtrip.cpp - libFuzzer target: arbitrary bytes through the compression entry point and back through the decoder.
//
// The first input byte chooses two tunings (slot bits 0 to 15 and 0 to 15,
// pools in RAM that the source cannot fill); the rest, up to a few tens of
// KB, is the source. Both compressions must succeed, give the same stream
// (the stream depends on the source alone), and decode to the source
// exactly, into a target of exactly the source's size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "codec.h"
#include "compression_run.h"

namespace {

void Require(bool ok)
{
    if (!ok)
        __builtin_trap();
}

// A B-tree pool that no source of size bytes can fill: an order of key
// length L holds at most size / 2 blocks (each occurs twice), in nodes of
// 2L + 42 bytes at worst one to a block, so all 15 orders (472 key bytes
// together) take at most size x (472 + 15 x 21) = 787 x size bytes.
// Untouched pages cost nothing.
int32_t PoolMegabytes(uint64_t size) { return (int32_t)(1 + (size * 787 >> 20)); }

// The stream of size bytes at source with 2^bits slots per pool, in a
// zeroed target of capacity bytes; its length, or a trap on failure.
uint64_t Compress(const uint8_t *source, uint64_t size, int32_t bits, uint8_t *target, uint64_t capacity)
{
    CompressionSettings settings;
    settings.HashInBITS_GLOBAL = bits;
    settings.RAMpoolInKB_GLOBAL = PoolMegabytes(size);
    settings.ratio_graph_path = nullptr;
    CompressionRun *run = nullptr;
    Require(CompressionRun_Create(&settings, &run) == TV_OK);
    memset(target, 0, capacity);
    uint64_t stream_size = 0;
    Require(CompressionRun_Compress(run, source, size, target, capacity, &stream_size) == TV_OK);
    CompressionRun_Free(run);
    return stream_size;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 + 4)
        return 0;
    const uint8_t *source = data + 1;
    const uint64_t n = size - 1;
    // Room for the temporary trees of a whole pass (at most one node of
    // 2 x 128 + 42 bytes per position), and for a stream of literals only
    // (n + ceil(n / 7) bytes).
    const uint64_t capacity = n * 320 + 65536;
    const std::unique_ptr<uint8_t[]> first(new uint8_t[capacity]), second(new uint8_t[capacity]);
    const uint64_t stream_size = Compress(source, n, data[0] & 15, first.get(), capacity);
    Require(Compress(source, n, data[0] >> 4, second.get(), capacity) == stream_size);
    Require(memcmp(first.get(), second.get(), stream_size) == 0);

    const std::unique_ptr<uint8_t[]> decoded(new uint8_t[n]);
    Require(Decompress(decoded.get(), n, first.get(), stream_size) == n);
    Require(memcmp(decoded.get(), source, n) == 0);
    return 0;
}
