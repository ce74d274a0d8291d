// stream_writer.h - writes compressed-stream tokens of every class and form into a byte vector, for tests, benchmarks and fuzz seeds.
//
// Each Append function writes one token exactly as the format lays it out
// and throws std::invalid_argument when the length is not one of its class
// or the distance does not fit its field. It does not require the distance
// to be at least the length or to lie within the output, so that malformed
// streams can be written as easily as valid ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

using ByteStream = std::vector<uint8_t>;

// n bytes as literal runs: full runs of 7, then one run of the rest.
void AppendLiterals(ByteStream &stream, const uint8_t *bytes, size_t n);

// Short match, length 16, 12, 8 or 4, token of 1 (not for 16), 2 or 3 bytes;
// 4, 12 or 20 distance bits.
void AppendShort(ByteStream &stream, unsigned length, uint64_t distance, unsigned token_bytes);

// 24-byte match, token of 2, 3 or 4 bytes; 12, 20 or 28 distance bits.
void AppendTwentyFour(ByteStream &stream, uint64_t distance, unsigned token_bytes);

// Wide match, length 16, 14, 12, 10, 8 or 6; 4 bytes, 24 distance bits.
void AppendWide(ByteStream &stream, unsigned length, uint64_t distance);

// Even match, length 6, 14, 22 or 30, token of 2 or 3 bytes; 9 or 17 distance bits.
void AppendEven(ByteStream &stream, unsigned length, uint64_t distance, unsigned token_bytes);

// Prefixed match, length 18 or 28, token of 3, 4, 5 or 6 bytes; 13, 21, 29 or 37 distance bits.
void AppendPrefixed(ByteStream &stream, unsigned length, uint64_t distance, unsigned token_bytes);

// Far match of 64 bytes, 6 bytes, 40 distance bits. The encoder begins it
// with 0x93; 0x83 reads the same.
void AppendFar(ByteStream &stream, uint64_t distance, uint8_t first_byte = 0x93);

// count repeat bytes 0x83.
void AppendRepeat(ByteStream &stream, unsigned count = 1);

enum class MatchClass { Short, TwentyFour, Wide, Even, Prefixed, Far };

// One of the encodings the encoder writes: a class, a length and a token
// size, with the number of repeat bytes behind it. The match it stands for
// is length × (1 + repeats) bytes long.
struct MatchForm {
    MatchClass match_class;
    unsigned length;
    unsigned token_bytes;
    unsigned repeats;
    uint64_t max_distance;  // the largest distance the token's field holds
};

// The 45 encodings of the encoder, longest match first.
extern const MatchForm kEncoderForms[45];

// The token of form with distance, and its repeat bytes.
void AppendMatch(ByteStream &stream, const MatchForm &form, uint64_t distance);
