// compress_sources.h - test inputs for the encoder tests: random bytes, and text-like sources with repeats at every distance.
#pragma once

#include <cstdint>
#include <random>
#include <string>

// Text-like sources with repeats at every distance scale: words from a small
// vocabulary, and copies of earlier stretches of random length from random
// distances (near and far), so that all 15 key lengths find candidates.
inline std::string RepetitiveSource(size_t size, uint32_t seed)
{
    std::mt19937 rng(seed);
    static const char *const words[] = {"the ", "of ", "and ", "tessivane ", "window ", "match ", "tree ",
                                        "literal ", "a ", "stream ", "building ", "block ", "\n", ", "};
    std::string s;
    while (s.size() < size) {
        uint32_t choice = rng() % 8;
        if (choice < 3 && s.size() > 16) {
            size_t length = 4 + rng() % 150;
            size_t back = 1 + (choice == 0 ? rng() % 64 : rng() % s.size());
            if (back > s.size())
                back = s.size();
            size_t from = s.size() - back;
            for (size_t i = 0; i < length; i++)
                s.push_back(s[from + i]);
        } else if (choice < 6) {
            s += words[rng() % (sizeof words / sizeof *words)];
        } else {
            s.push_back((char)('a' + rng() % 26));
        }
    }
    s.resize(size);
    return s;
}

inline std::string RandomBytes(size_t size, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::string s(size, '\0');
    for (char &c : s)
        c = (char)(rng() & 0xFF);
    return s;
}
