#!/usr/bin/env bash
# bench_decode_process.sh [TEXT [RUNS [OTHER]]] - whole-process decompression: Tessivane beside lz4 -dc, and two Tessivane runs side by side.
#
# TEXT defaults to the first 100 MiB of bench/make_corpus.sh's 128 MiB input
# (the Linux kernel source tar, or the system's own text where that cannot
# be had), kept in out/bench-decode/. TEXT.Tessivane and TEXT.lz4 are used
# where they exist beside TEXT; otherwise they are made: by Tessivane at
# default settings in pieces of 20 MiB whose streams are concatenated (each
# piece needs about 5 GB and two minutes, so each runs under the shared
# memory lock /tmp/tessivane-mem.lock), and by lz4 -9. Both round trips are
# checked.
#
# Then, RUNS times each (default 40), in turns:
#   - Tessivane TEXT.Tessivane > /dev/null   (silent decompression)
#   - lz4 -dc TEXT.lz4 > /dev/null
#   - two Tessivane decompressions started together, until both have ended
#   - OTHER TEXT.Tessivane > /dev/null, where OTHER (another build of the
#     Tessivane program, say the one before a change) is given
# and the best, first quartile, median and third quartile of the wall times
# are printed, with the ratios by the best runs and by the medians, and the
# load average before and after (the spread of the figures follows the load
# of the machine: the clearing of new pages and the decoding loop both wait
# on memory). Every program runs as a user would start it, unpinned:
# Tessivane pins itself.
set -euo pipefail
text=${1:+$(realpath "$1")}
runs=${2:-40}
other=${3:+$(realpath "$3")}
cd "$(dirname "$0")/.."
root=$PWD
work=out/bench-decode
mkdir -p "$work"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j4 --target Tessivane >/dev/null
tessivane=$root/build/driver/Tessivane

text=${text:-$work/text-100MiB}
if [ ! -s "$text" ]; then
  corpus=$(bash bench/make_corpus.sh out/corpus | grep -- '-128MiB\.' || true)
  [ -n "$corpus" ] || { echo "bench_decode_process: no 128 MiB corpus" >&2; exit 1; }
  head -c $((100 * 1048576)) "$corpus" > "$text.tmp"
  mv "$text.tmp" "$text"
fi
if [ ! -s "$text.Tessivane" ]; then
  rm -f "$work"/piece.*
  split -b $((20 * 1048576)) -d -a 2 "$text" "$work/piece."
  for piece in "$work"/piece.??; do
    echo "compressing $piece (about two minutes, under the memory lock)" >&2
    (cd "$work" && flock /tmp/tessivane-mem.lock "$tessivane" "$(basename "$piece")" "$(basename "$piece").Tessivane" >/dev/null)
  done
  cat "$work"/piece.??.Tessivane > "$text.Tessivane.tmp"
  mv "$text.Tessivane.tmp" "$text.Tessivane"
  rm -f "$work"/piece.* "$work/Tessivane.ratio-graph.csv"
fi
[ -s "$text.lz4" ] || lz4 -9 -q -f "$text" "$text.lz4"
"$tessivane" "$text.Tessivane" | cmp -s - "$text" || { echo "Tessivane round trip differs" >&2; exit 1; }
lz4 -dc "$text.lz4" | cmp -s - "$text" || { echo "lz4 round trip differs" >&2; exit 1; }

# Wall seconds of one command line (run by eval), to the microsecond.
seconds() {
  local start=$EPOCHREALTIME
  eval "$1"
  awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.6f\n", b - a }'
}
# "best q1 median q3" of the numbers on standard input.
quartiles() {
  sort -n | awk '
    function at(f,  i) { i = 1 + f * (NR - 1); return v[int(i)] + (i - int(i)) * (v[int(i) + 1] - v[int(i)]) }
    { v[NR] = $1 }
    END { printf "%.4f %.4f %.4f %.4f\n", v[1], at(0.25), at(0.5), at(0.75) }'
}
load() { cut -d' ' -f1-3 /proc/loadavg; }

one="$tessivane $text.Tessivane > /dev/null"
lz4_one="lz4 -dc $text.lz4 > /dev/null"
two="$tessivane $text.Tessivane > /dev/null & $tessivane $text.Tessivane > /dev/null & wait"
other_one="$other $text.Tessivane > /dev/null"
: > "$work/one"; : > "$work/lz4"; : > "$work/two"; : > "$work/other"
load_before=$(load)
for _ in $(seq "$runs"); do
  seconds "$one" >> "$work/one"
  seconds "$lz4_one" >> "$work/lz4"
  seconds "$two" >> "$work/two"
  [ -z "$other" ] || seconds "$other_one" >> "$work/other"
done
load_after=$(load)
read -r one_best one_q1 one_median one_q3 < <(quartiles < "$work/one")
read -r lz4_best lz4_q1 lz4_median lz4_q3 < <(quartiles < "$work/lz4")
read -r two_best two_q1 two_median two_q3 < <(quartiles < "$work/two")

printf 'text: %s (%d bytes), Tessivane %d bytes, lz4 -9 %d bytes; %d runs each; load average %s before, %s after\n' \
  "$text" "$(stat -c %s "$text")" "$(stat -c %s "$text.Tessivane")" "$(stat -c %s "$text.lz4")" "$runs" \
  "$load_before" "$load_after"
printf '%-44s %9s %9s %9s %9s\n' "command (to /dev/null)" "best s" "q1 s" "median s" "q3 s"
printf '%-44s %9s %9s %9s %9s\n' "Tessivane x.Tessivane" "$one_best" "$one_q1" "$one_median" "$one_q3"
printf '%-44s %9s %9s %9s %9s\n' "lz4 -dc x.lz4" "$lz4_best" "$lz4_q1" "$lz4_median" "$lz4_q3"
printf '%-44s %9s %9s %9s %9s\n' "two Tessivane x.Tessivane side by side" "$two_best" "$two_q1" "$two_median" "$two_q3"
if [ -n "$other" ]; then
  read -r other_best other_q1 other_median other_q3 < <(quartiles < "$work/other")
  printf '%-44s %9s %9s %9s %9s\n' "$(basename "$other") x.Tessivane" "$other_best" "$other_q1" "$other_median" \
    "$other_q3"
fi
awk -v ob="$one_best" -v lb="$lz4_best" -v tb="$two_best" -v o="$one_median" -v l="$lz4_median" -v t="$two_median" 'BEGIN {
  printf "Tessivane is %.2f x as fast as lz4 -dc by the best runs, %.2f x by the medians\n", lb / ob, l / o
  printf "two side by side take %.2f x one alone by the best runs, %.2f x by the medians\n", tb / ob, t / o
}'
