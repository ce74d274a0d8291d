// driver.h - the runs of Tessivane: command line, compression, decompression and benchmark.
#pragma once

#include <cstdint>
#include <cstdio>

// The whole program; never returns.
[[noreturn]] void Tessivane_Main(int argc, char **argv);

// Compression of an open input of the given size into argv[2]; never returns.
[[noreturn]] void RunCompression(FILE *input, uint64_t size, int argc, char **argv);
