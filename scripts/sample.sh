#!/usr/bin/env bash
# sample.sh - builds Tessivane, compresses a generated sample, decompresses it and checks the round trip.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target Tessivane timer >/dev/null
root=$PWD
work=$root/out/sample
mkdir -p "$work"
cd "$work"
rm -f sample.txt.Tessivane sample.restored
bash "$root/scripts/make_sample.sh" sample.txt 8
tessivane=$root/build/driver/Tessivane
timer=$root/build/timer/timer

echo "== compress (internal B-trees, 20-bit hash, 1024 MB tree pool)"
start=$(date +%s.%N)
"$timer" "$tessivane" sample.txt sample.txt.Tessivane 20 1024 i > compress.log
end=$(date +%s.%N)
tail -n 6 compress.log
compress_seconds=$(echo "$end - $start" | bc -l 2>/dev/null || awk "BEGIN{print $end - $start}")

echo "== decompress"
start=$(date +%s.%N)
"$tessivane" sample.txt.Tessivane > sample.restored
end=$(date +%s.%N)
decompress_seconds=$(awk "BEGIN{print $end - $start}")

original=$(stat -c %s sample.txt)
packed=$(stat -c %s sample.txt.Tessivane)
if cmp -s sample.txt sample.restored; then verdict="identical"; else verdict="DIFFERENT"; fi
awk -v o="$original" -v p="$packed" -v c="$compress_seconds" -v d="$decompress_seconds" -v v="$verdict" 'BEGIN {
  printf "original %d bytes, compressed %d bytes, ratio %.3f:1\n", o, p, o / p
  printf "compression %.2f s, decompression %.2f s (wall, including start-up)\n", c, d
  printf "round trip: %s\n", v
}'
[ "$verdict" = identical ]
