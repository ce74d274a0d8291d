#!/usr/bin/env bash
# run.sh - builds the fuzz targets with clang and runs each over a copy of its seed corpus for a bounded time.
#
# Usage: fuzz/run.sh SECONDS [TARGET...]. Runs every target (decompress,
# roundtrip, index, tess_options), or those named, SECONDS each. Exits non-zero if a
# fuzzer finds a crash, a sanitizer report or a broken invariant; the input
# that caused it is left in build-fuzz/fuzz/ as crash-* (or leak-*,
# timeout-*), named after the target.
set -euo pipefail
seconds=${1:?usage: fuzz/run.sh SECONDS [TARGET...]}
shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(decompress roundtrip index tess_options)
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$top/build-fuzz"

# The longest input of the targets that compress: sources of a few tens of KB
# for the round trip, a few KB for the index's model. (The decoder's follows
# its corpus.)
declare -A max_len=([roundtrip]=32768 [index]=4096)

CC=clang CXX=clang++ cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release \
  -DTESSIVANE_FUZZ=ON -DBUILD_TESTING=OFF -DTESSIVANE_BENCH=OFF >/dev/null
cmake --build "$build" --target "${targets[@]/#/fuzz_}" -j"$(nproc)"

# A fuzzer adds the inputs it finds to its corpus directory; each works on a copy.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for target in "${targets[@]}"; do
  echo "== fuzz_$target, $seconds s"
  mkdir "$work/$target"
  cp "$top/fuzz/corpus/$target/"* "$work/$target/"
  limit=()
  [ -z "${max_len[$target]:-}" ] || limit=(-max_len="${max_len[$target]}")
  "$build/fuzz/fuzz_$target" -max_total_time="$seconds" "${limit[@]}" -print_final_stats=1 \
    -artifact_prefix="$build/fuzz/$target-" "$work/$target"
done
