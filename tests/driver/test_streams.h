// test_streams.h - small compressed streams written by hand for the driver's tests.
#pragma once

#include <cstdint>
#include <string>

// A run of four literals: "abcd".
inline const std::string kAbcdStream("\x43" "abcd", 5);
// The shortest input the program accepts: a run of three literals, "abc".
inline const std::string kFourByteStream("\x33" "abc", 4);
// Two full runs, a run of two and a 16-byte match from 16 back: a to p, twice.
inline const std::string kTwiceAtoPStream("\x73" "abcdefg" "\x73" "hijklmn" "\x23" "op" "\x02\x01", 21);
inline const std::string kTwiceAtoP = "abcdefghijklmnopabcdefghijklmnop";

// Streams that no encoder writes, with what is wrong with them.
struct MalformedStream {
    const char *name;
    std::string bytes;
};
inline const MalformedStream kMalformedStreams[] = {
    // a 4-byte match from 15 back after only 4 bytes of output
    {"DistanceBeforeStart", std::string("\x43" "abcd" "\xFF", 6)},
    // a run of seven literals with only three present
    {"CutOffRun", std::string("\x73" "abc", 4)},
};

// The 64 literal bytes that OneMiBStream repeats.
inline std::string SixtyFourLiterals()
{
    std::string literals;
    for (int i = 0; i < 64; i++)
        literals += (char)('!' + i);
    return literals;
}

// A stream of exactly 1,048,576 decoded bytes: the 64 literals in nine full
// runs and a run of one, a far match of 64 from 64 back, then far matches
// from 128 back, each with one repeat byte (128 bytes apiece).
inline std::string OneMiBStream()
{
    std::string literals = SixtyFourLiterals();
    std::string stream;
    for (int i = 0; i < 63; i += 7)
        stream += "\x73" + literals.substr((size_t)i, 7);
    stream += "\x13" + literals.substr(63, 1);
    stream += std::string("\x93\x40\x00\x00\x00\x00", 6);
    for (int i = 0; i < 8191; i++)
        stream += std::string("\x93\x80\x00\x00\x00\x00\x83", 7);
    return stream;
}

inline std::string OneMiBDecoded()
{
    std::string literals = SixtyFourLiterals(), out;
    for (int i = 0; i < 16384; i++)
        out += literals;
    return out;
}
