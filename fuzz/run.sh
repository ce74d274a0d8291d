#!/usr/bin/env bash
# run.sh - builds the fuzz targets with clang and runs the decoder fuzzer over its seed corpus for a bounded time.
#
# Usage: fuzz/run.sh SECONDS. Exits non-zero if the fuzzer finds a crash,
# a sanitizer report or a broken invariant; the input that caused it is
# left in build-fuzz/fuzz/ as crash-* (or leak-*, timeout-*).
set -euo pipefail
seconds=${1:?usage: fuzz/run.sh SECONDS}
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$top/build-fuzz"

CC=clang CXX=clang++ cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release \
  -DTESSIVANE_FUZZ=ON -DBUILD_TESTING=OFF -DTESSIVANE_BENCH=OFF >/dev/null
cmake --build "$build" --target fuzz_decompress -j"$(nproc)"

# The fuzzer adds the inputs it finds to its corpus directory; work on a copy.
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
cp "$top/fuzz/corpus/decompress/"* "$corpus/"
"$build/fuzz/fuzz_decompress" -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix="$build/fuzz/" "$corpus"
