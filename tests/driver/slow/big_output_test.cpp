// big_output_test.cpp - outputs beyond 5 GiB through the real program: one decodes exactly, one outgrows a smaller reservation.
//
// Each test touches 5 to 6 GB of memory in the program (its CTest lock is
// "bigmem"). The stream is synthetic, so that the expected output can be
// computed byte by byte while it streams out of the program:
//  - block 0 is a 7-byte block number and R, 1 MiB of pseudo-random
//    literals;
//  - every later block is its own 7-byte number (a literal run) and a far
//    match from one block back with 16,383 repeat bytes, which copies R;
//  - optionally a last far match with one repeat reaches back over 4 GiB,
//    to the start of block 1.
#include "run_program.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint64_t kRandomBytes = 1 << 20;
constexpr uint64_t kBlockNumberBytes = 7;
constexpr uint64_t kBlockBytes = kBlockNumberBytes + kRandomBytes;
// A far match copies 64 bytes, and so does each of its repeat bytes.
constexpr uint64_t kFarBytes = 64;
constexpr uint64_t kRepeatsPerBlock = kRandomBytes / kFarBytes - 1;
constexpr uint64_t kFiveGiB = 5ull << 30;

uint8_t RandomByte(uint64_t i)
{
    uint64_t z = i * 0x9E3779B97F4A7C15u + 77;
    z = (z ^ (z >> 29)) * 0xBF58476D1CE4E5B9u;
    return uint8_t(z >> 56);
}

uint8_t BlockNumberByte(uint64_t block, uint64_t j)
{
    return uint8_t(block >> (8 * j)) ^ 0x5A;
}

// The output byte at pos of a stream of `blocks` blocks (the tail aside).
uint8_t BlockOutputByte(uint64_t pos)
{
    const uint64_t block = pos / kBlockBytes, j = pos % kBlockBytes;
    return j < kBlockNumberBytes ? BlockNumberByte(block, j) : RandomByte(j - kBlockNumberBytes);
}

struct BigStream {
    uint64_t blocks;
    bool far_tail; // the last far match, 4 GiB back and more
    uint64_t OutputSize() const { return blocks * kBlockBytes + (far_tail ? 2 * kFarBytes : 0); }
    // Distance of the tail's far match: back to the start of block 1.
    uint64_t TailDistance() const { return blocks * kBlockBytes - kBlockBytes; }
    uint8_t OutputByte(uint64_t pos) const
    {
        const uint64_t tail = blocks * kBlockBytes;
        if (pos < tail)
            return BlockOutputByte(pos);
        // The tail copies from its distance back, and so does its repeat.
        return BlockOutputByte(pos - TailDistance());
    }
};

void AppendFar(std::string &stream, uint64_t distance)
{
    stream += '\x93';
    for (int i = 0; i < 5; i++)
        stream += char(distance >> (8 * i));
}

void AppendLiteralRun(std::string &stream, const uint8_t *bytes, size_t n)
{
    stream += char(n * 16 + 3);
    stream.append((const char *)bytes, n);
}

// Writes the stream to path, block by block.
void WriteBigStream(const std::string &path, const BigStream &big)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::string stream;
    for (uint64_t block = 0; block < big.blocks; block++) {
        stream.clear();
        uint8_t number[kBlockNumberBytes];
        for (uint64_t j = 0; j < kBlockNumberBytes; j++)
            number[j] = BlockNumberByte(block, j);
        AppendLiteralRun(stream, number, kBlockNumberBytes);
        if (block == 0) {
            uint8_t run[7];
            for (uint64_t i = 0; i < kRandomBytes; i += 7) {
                const size_t n = std::min<uint64_t>(7, kRandomBytes - i);
                for (size_t k = 0; k < n; k++)
                    run[k] = RandomByte(i + k);
                AppendLiteralRun(stream, run, n);
            }
        } else {
            AppendFar(stream, kBlockBytes);
            stream.append(kRepeatsPerBlock, '\x83');
        }
        ASSERT_EQ(fwrite(stream.data(), 1, stream.size(), f), stream.size());
    }
    if (big.far_tail) {
        stream.clear();
        AppendFar(stream, big.TailDistance());
        stream += '\x83';
        ASSERT_EQ(fwrite(stream.data(), 1, stream.size(), f), stream.size());
    }
    ASSERT_EQ(fclose(f), 0);
}

// Reads standard output of the program from fd and compares it with the
// expected output as it comes.
struct OutputCheck {
    uint64_t received = 0;
    uint64_t first_difference = UINT64_MAX;

    void Run(int fd, const BigStream &big)
    {
        std::vector<uint8_t> buffer(1 << 20);
        for (;;) {
            ssize_t got = read(fd, buffer.data(), buffer.size());
            if (got <= 0)
                break;
            for (ssize_t i = 0; i < got && first_difference == UINT64_MAX; i++) {
                const uint64_t pos = received + uint64_t(i);
                if (pos >= big.OutputSize() || buffer[size_t(i)] != big.OutputByte(pos))
                    first_difference = pos;
            }
            received += uint64_t(got);
        }
        close(fd);
    }
};

TEST(BigOutput, AStreamOfMoreThanFiveGiBDecodesExactly)
{
    const std::string dir = MakeScratchDir();
    const BigStream big{kFiveGiB / kBlockBytes + 10, true};
    ASSERT_GT(big.OutputSize(), kFiveGiB);
    ASSERT_GT(big.TailDistance(), 4ull << 30);
    WriteBigStream(dir + "/big.Tessivane", big);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    OutputCheck check;
    std::thread reader([&] { check.Run(fds[0], big); });
    RunOptions options;
    options.cwd = dir;
    options.stdout_fd = fds[1];
    RunResult r = RunProgram({TESSIVANE_BIN, "big.Tessivane"}, options);
    close(fds[1]);
    reader.join();

    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(check.received, big.OutputSize());
    EXPECT_EQ(check.first_difference, UINT64_MAX);
}

// Under an address-space limit of 6 GiB the program reserves what it gets
// (between the 5 GiB it announces and the limit) and rejects a stream of
// 6.25 GiB once it outgrows that, saying how much it held and writing
// nothing.
TEST(BigOutput, AStreamBeyondTheGrantedReservationIsRejectedWithNothingWritten)
{
    const std::string dir = MakeScratchDir();
    const uint64_t limit = 6ull << 30;
    const BigStream big{(limit + limit / 24) / kBlockBytes, false};
    ASSERT_GT(big.OutputSize(), limit);
    WriteBigStream(dir + "/over.Tessivane", big);

    RunOptions options;
    options.cwd = dir;
    options.address_space_limit = long(limit);
    RunResult r = RunProgram({TESSIVANE_BIN, "over.Tessivane"}, options);
    EXPECT_EQ(r.exit_code, 13);
    EXPECT_EQ(r.out.size(), 0u);
    std::smatch m;
    const std::regex message("Tessivane: 'over\\.Tessivane' decodes to more than ([0-9,]+) bytes, all the address "
                             "space this system granted \\(of 1,099,511,627,775 bytes asked for\\)\\.\n");
    ASSERT_TRUE(std::regex_match(r.err, m, message)) << r.err;
    const uint64_t held = std::stoull(std::regex_replace(m[1].str(), std::regex(","), ""));
    EXPECT_GT(held, kFiveGiB);
    EXPECT_LT(held, limit);
}

} // namespace
