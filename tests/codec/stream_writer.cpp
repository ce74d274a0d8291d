// stream_writer.cpp - the token writers of stream_writer.h.
#include "stream_writer.h"

#include <stdexcept>
#include <string>

namespace {

// Throws std::invalid_argument when ok is false. The writers run their checks before the first
// push_back, so a rejected token leaves the stream as it was.
void Require(bool ok, const char *what)
{
    if (!ok)
        throw std::invalid_argument(std::string("stream writer: ") + what);
}

// Appends the low n bytes of value, least significant first.
void AppendLittleEndian(ByteStream &stream, uint64_t value, unsigned n)
{
    // Bytes of value above the low n are dropped silently, so callers first check that the
    // distance fits its field.
    for (unsigned i = 0; i < n; ++i)
        stream.push_back(uint8_t(value >> (8 * i)));
}

// True when distance is below 2^bits: with 4 bits, 15 fits and 16 does not. bits must stay under
// 64 for the shift to be defined, which is why token sizes are checked before a width is computed
// from them.
bool FitsBits(uint64_t distance, unsigned bits)
{
    return distance >> bits == 0;
}

}  // namespace

// Splits the bytes into runs of at most 7, each behind its own token: 20 bytes become runs of 7, 7
// and 6 behind 0x73, 0x73 and 0x63. With n == 0 nothing is written.
void AppendLiterals(ByteStream &stream, const uint8_t *bytes, size_t n)
{
    while (n > 0) {
        const size_t run = n < 7 ? n : 7;
        stream.push_back(uint8_t(run * 16 + 3));
        stream.insert(stream.end(), bytes, bytes + run);
        bytes += run;
        n -= run;
    }
}

// The distance gets 4, 12 or 20 bits, above a low nibble that carries both length and token size.
// Length 16 at distance 20 in 2 bytes is 0x142, stored as 42 01.
void AppendShort(ByteStream &stream, unsigned length, uint64_t distance, unsigned token_bytes)
{
    Require(length == 16 || length == 12 || length == 8 || length == 4, "short match length");
    Require(token_bytes >= 1 && token_bytes <= 3, "short match token size");
    // This pair would give low nibble 3, which literal, wide, prefixed and far tokens already use.
    Require(!(length == 16 && token_bytes == 1), "a 1-byte short match cannot be 16 bytes long");
    Require(FitsBits(distance, 8 * token_bytes - 4), "short match distance");
    const unsigned low_nibble = (16 - length) + (4 - token_bytes);
    AppendLittleEndian(stream, distance << 4 | low_nibble, token_bytes);
}

void AppendTwentyFour(ByteStream &stream, uint64_t distance, unsigned token_bytes)
{
    Require(token_bytes >= 2 && token_bytes <= 4, "24-byte match token size");
    Require(FitsBits(distance, 8 * token_bytes - 4), "24-byte match distance");
    // Gives 8, 4 or 0 for 2, 3 or 4 bytes, values that no short match produces.
    const unsigned low_nibble = 4 * (4 - token_bytes);
    AppendLittleEndian(stream, distance << 4 | low_nibble, token_bytes);
}

void AppendWide(ByteStream &stream, unsigned length, uint64_t distance)
{
    Require(length >= 6 && length <= 16 && length % 2 == 0, "wide match length");
    Require(FitsBits(distance, 24), "wide match distance");
    // Length 16 gives 0xA3 and length 6 gives 0xF3. A length of 18 would land on 0x93, a far
    // match's first byte, hence the upper limit above.
    stream.push_back(uint8_t((36 - length) / 2 * 16 + 3));
    AppendLittleEndian(stream, distance, 3);
}

void AppendEven(ByteStream &stream, unsigned length, uint64_t distance, unsigned token_bytes)
{
    Require(length == 6 || length == 14 || length == 22 || length == 30, "even match length");
    Require(token_bytes == 2 || token_bytes == 3, "even match token size");
    Require(FitsBits(distance, 8 * token_bytes - 7), "even match distance");
    // Low nibble 0xC marks the class, bit 6 the 2-byte size, and bits 4 and 5 the length in steps
    // of 8. The distance starts at bit 7, leaving 9 or 17 bits.
    const unsigned flags = 0x0C | (token_bytes == 2 ? 0x40 : 0) | (length - 6) * 2;
    AppendLittleEndian(stream, distance << 7 | flags, token_bytes);
}

void AppendPrefixed(ByteStream &stream, unsigned length, uint64_t distance, unsigned token_bytes)
{
    Require(length == 18 || length == 28, "prefixed match length");
    Require(token_bytes >= 3 && token_bytes <= 6, "prefixed match token size");
    const unsigned field_bytes = token_bytes - 1;
    Require(FitsBits(distance, 8 * field_bytes - 3), "prefixed match distance");
    // Bit 2 selects length 28 and the low two bits hold the size, 3 for a 3-byte token down to 0
    // for 6 bytes. Length 18 at distance 8191 in 3 bytes is 03 FB FF.
    const unsigned flags = (length == 28 ? 4 : 0) | (6 - token_bytes);
    // As a literal token this byte would mean a run of 0, which AppendLiterals never writes, so
    // the two cannot be confused.
    stream.push_back(0x03);
    AppendLittleEndian(stream, distance << 3 | flags, field_bytes);
}

void AppendFar(ByteStream &stream, uint64_t distance, uint8_t first_byte)
{
    Require(first_byte == 0x93 || first_byte == 0x83, "far match first byte");
    Require(FitsBits(distance, 40), "far match distance");
    stream.push_back(first_byte);
    AppendLittleEndian(stream, distance, 5);
}

// Each repeat costs one byte, and a count of 0 adds nothing.
void AppendRepeat(ByteStream &stream, unsigned count)
{
    stream.insert(stream.end(), count, uint8_t(0x83));
}

// Each row gives class, length, token bytes, repeats and greatest distance. That distance must
// equal the limit its writer enforces, such as 2^21 - 1 for a 4-byte prefixed match. Rows are not
// in order of preference; the reference encoder sorts a copy.
const MatchForm kEncoderForms[45] = {
    {MatchClass::Far, 64, 6, 1, 1099511627775},
    {MatchClass::Far, 64, 6, 0, 1099511627775},
    {MatchClass::Prefixed, 28, 3, 1, 8191},
    {MatchClass::Prefixed, 28, 4, 1, 2097151},
    {MatchClass::Prefixed, 28, 5, 1, 536870911},
    {MatchClass::Prefixed, 28, 6, 1, 137438953471},
    {MatchClass::TwentyFour, 24, 2, 1, 4095},
    {MatchClass::TwentyFour, 24, 3, 1, 1048575},
    {MatchClass::TwentyFour, 24, 4, 1, 268435455},
    {MatchClass::Prefixed, 18, 3, 1, 8191},
    {MatchClass::Prefixed, 18, 4, 1, 2097151},
    {MatchClass::Prefixed, 18, 5, 1, 536870911},
    {MatchClass::Prefixed, 18, 6, 1, 137438953471},
    {MatchClass::Prefixed, 28, 3, 0, 8191},
    {MatchClass::Prefixed, 28, 4, 0, 2097151},
    {MatchClass::Prefixed, 28, 5, 0, 536870911},
    {MatchClass::Prefixed, 28, 6, 0, 137438953471},
    {MatchClass::TwentyFour, 24, 2, 0, 4095},
    {MatchClass::TwentyFour, 24, 3, 0, 1048575},
    {MatchClass::TwentyFour, 24, 4, 0, 268435455},
    {MatchClass::Prefixed, 18, 3, 0, 8191},
    {MatchClass::Prefixed, 18, 4, 0, 2097151},
    {MatchClass::Prefixed, 18, 5, 0, 536870911},
    {MatchClass::Prefixed, 18, 6, 0, 137438953471},
    {MatchClass::Short, 16, 2, 0, 4095},
    {MatchClass::Short, 16, 3, 0, 1048575},
    {MatchClass::Wide, 16, 4, 0, 16777215},
    {MatchClass::Even, 14, 2, 0, 511},
    {MatchClass::Even, 14, 3, 0, 131071},
    {MatchClass::Wide, 14, 4, 0, 16777215},
    {MatchClass::Short, 12, 1, 0, 15},
    {MatchClass::Short, 12, 2, 0, 4095},
    {MatchClass::Short, 12, 3, 0, 1048575},
    {MatchClass::Wide, 12, 4, 0, 16777215},
    {MatchClass::Wide, 10, 4, 0, 16777215},
    {MatchClass::Short, 8, 1, 0, 15},
    {MatchClass::Short, 8, 2, 0, 4095},
    {MatchClass::Short, 8, 3, 0, 1048575},
    {MatchClass::Wide, 8, 4, 0, 16777215},
    {MatchClass::Even, 6, 2, 0, 511},
    {MatchClass::Even, 6, 3, 0, 131071},
    {MatchClass::Wide, 6, 4, 0, 16777215},
    {MatchClass::Short, 4, 1, 0, 15},
    {MatchClass::Short, 4, 2, 0, 4095},
    {MatchClass::Short, 4, 3, 0, 1048575},
};

// Writes one table form, then its repeats: 24 bytes in 2, repeated once, at distance 48 gives 08
// 03 83.
void AppendMatch(ByteStream &stream, const MatchForm &form, uint64_t distance)
{
    switch (form.match_class) {
    case MatchClass::Short:
        AppendShort(stream, form.length, distance, form.token_bytes);
        break;
    case MatchClass::TwentyFour:
        // AppendTwentyFour takes no length, so a mismatched form would otherwise be written as 24
        // bytes unnoticed. The wide and far cases check what their writers are not given for the
        // same reason.
        Require(form.length == 24, "24-byte match length");
        AppendTwentyFour(stream, distance, form.token_bytes);
        break;
    case MatchClass::Wide:
        Require(form.token_bytes == 4, "wide match token size");
        AppendWide(stream, form.length, distance);
        break;
    case MatchClass::Even:
        AppendEven(stream, form.length, distance, form.token_bytes);
        break;
    case MatchClass::Prefixed:
        AppendPrefixed(stream, form.length, distance, form.token_bytes);
        break;
    case MatchClass::Far:
        Require(form.length == 64 && form.token_bytes == 6, "far match form");
        AppendFar(stream, distance);
        break;
    }
    AppendRepeat(stream, form.repeats);
}
