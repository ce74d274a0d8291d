// fuzz_decompress.cpp - libFuzzer target: Decompress on arbitrary bytes, into targets of two capacities.
//
// libFuzzer hands over its input in a heap block of exactly its size, and
// both targets are blocks of exactly their capacity, so AddressSanitizer
// reports any access outside the buffers. Beyond that the target checks
// that the result does not depend on how the decoder splits its work
// between its fast and careful loops, which a small capacity shifts:
//  - a stream that decodes into 1 MiB decodes the same again;
//  - into a capacity taken from the first input byte (0 to 4,080 bytes) it
//    decodes to the same bytes if they fit, and is rejected as too large if
//    not;
//  - a stream rejected with 1 MiB is rejected with less as well.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "codec.h"

namespace {

constexpr uint64_t kWideCapacity = 1 << 20;

void Require(bool ok)
{
    if (!ok)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::unique_ptr<uint8_t[]> wide(new uint8_t[kWideCapacity]);
    static const std::unique_ptr<uint8_t[]> first(new uint8_t[kWideCapacity]);

    const uint64_t result = Decompress(wide.get(), kWideCapacity, data, size);
    const bool ok = !Decompress_IsError(result);
    if (ok) {
        Require(result <= kWideCapacity);
        std::memcpy(first.get(), wide.get(), result);
        Require(Decompress(wide.get(), kWideCapacity, data, size) == result);
        Require(std::memcmp(first.get(), wide.get(), result) == 0);
    }

    const uint64_t capacity = size > 0 ? uint64_t(data[0]) * 16 : 0;
    const std::unique_ptr<uint8_t[]> narrow(new uint8_t[capacity]);
    const uint64_t narrow_result = Decompress(narrow.get(), capacity, data, size);
    if (!ok) {
        Require(Decompress_IsError(narrow_result));
    } else if (result <= capacity) {
        Require(narrow_result == result);
        Require(std::memcmp(narrow.get(), first.get(), result) == 0);
    } else {
        Require(narrow_result == Decompress_Error_OutputTooLarge);
    }
    return 0;
}
