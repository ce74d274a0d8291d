#!/usr/bin/env bash
# external_roundtrip.sh TEXT HASHSIZE TREESIZE [MEMORY_LIMIT] - a compression with external trees, watched from outside, then decoded and checked.
#
# A benchmark run by hand, never by CI: the large inputs it is made for take
# tens of GB of disk and most of the machine's memory. In WORK (default
# out/external-roundtrip) it runs
#     timer Tessivane TEXT WORK/stream.Tessivane HASHSIZE TREESIZE e
# (the swap file goes into WORK, the working directory), with
# TESSIVANE_THREADS as the caller set it. Every second the process is
# sampled, every INTERVAL seconds (default 30) a sample goes to
# WORK/monitor.log: elapsed seconds, peak and current RSS with its anonymous
# and file-backed parts (the mapped pages of the swap file), major and minor
# faults, the bytes read and written to storage and through system calls
# (/proc/PID/io), the swap file's apparent and allocated size, and the
# console's latest line; and the second at which the encoding began (its
# "Compressing" line). The last sample is at most a second old when the
# compression ends. Ended by SIGTERM or SIGINT (say, by timeout), it ends
# the compression, logs how far it got and removes the swap file.
#
# MEMORY_LIMIT (bytes, with a k/M/G suffix as the kernel takes it), when
# given, runs the compression in a memory control group of its own (cgroup
# v1, /sys/fs/cgroup/memory; needs root) whose page cache counts against the
# limit: a limit below the swap file's size shows what the trees cost once
# they no longer fit in memory. The group is made under CGROUP_PARENT
# (default /sys/fs/cgroup/memory), which must be a memory group one may
# make children in.
#
# Then the swap file is removed, the stream decoded into WORK/decoded
# (timed), compared with TEXT, and bench/stream_stats counts its tokens,
# among them the matches that reach more than 2^29 bytes back (the 37-bit
# prefixed and the 40-bit far forms). The stream and the decoded copy are
# removed at the end unless KEEP=1.
set -euo pipefail
if [ $# -lt 3 ]; then
  sed -n '2,/^set -euo/{/^#/p}' "$0" | sed 's/^# \{0,1\}//'
  exit 2
fi
text=$(realpath "$1")
hash=$2
tree=$3
limit=${4:-}
interval=${INTERVAL:-30}
cd "$(dirname "$0")/.."
root=$PWD
work=$(realpath -m "${WORK:-out/external-roundtrip}")
mkdir -p "$work"
cmake --build build -j4 --target Tessivane timer stream_stats >/dev/null
tessivane=$root/build/driver/Tessivane
timer=$root/build/timer/timer
swap=$work/Marrowkind_64bit.swp
log=$work/monitor.log
console=$work/console.txt

group=
if [ -n "$limit" ]; then
  group=${CGROUP_PARENT:-/sys/fs/cgroup/memory}/tessivane-roundtrip-$$
  mkdir "$group"
  echo "$limit" > "$group/memory.limit_in_bytes"
fi
cleanup() {
  if [ -n "$group" ] && [ -d "$group" ]; then
    # The group can go once its tasks have; the page cache it charged stays.
    while [ -s "$group/tasks" ]; do sleep 1; done
    rmdir "$group" || true
  fi
}
trap cleanup EXIT

field() { awk -v k="$1:" '$1 == k { print $2 }' "$2" 2>/dev/null || true; }

# One sample of the process pid, as a line of the log.
sample() {
  local pid=$1 t=$2 stat io status
  status=/proc/$pid/status io=/proc/$pid/io
  read -r -a stat < <(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null) || return 1
  local hwm rss anon file
  hwm=$(field VmHWM "$status") rss=$(field VmRSS "$status")
  anon=$(field RssAnon "$status") file=$(field RssFile "$status")
  local rb wb rc wc
  rb=$(field read_bytes "$io") wb=$(field write_bytes "$io") rc=$(field rchar "$io") wc=$(field wchar "$io")
  local apparent=0 allocated=0
  if [ -e "$swap" ]; then
    read -r apparent allocated < <(stat -c '%s %b' "$swap")
    allocated=$((allocated * 512))
  fi
  local cg=-
  [ -n "$group" ] && cg=$(($(cat "$group/memory.usage_in_bytes") >> 20))
  local last
  last=$(tail -c 400 "$console" | tr '\r' '\n' | grep -v '^ *$' | tail -n 1 | cut -c 1-140)
  # stat after the command name: field 10 of the whole line is index 7 here (minflt), 12 is 9 (majflt).
  printf '%6d %7d %7d %7d %7d %11d %9d %7d %7d %7d %7d %8d %8d %6s  %s\n' "$t" $((hwm >> 10)) $((rss >> 10)) \
    $((anon >> 10)) $((file >> 10)) "${stat[7]}" "${stat[9]}" $((rb >> 20)) $((wb >> 20)) $((rc >> 20)) \
    $((wc >> 20)) $((apparent >> 20)) $((allocated >> 20)) "$cg" "$last"
}

rm -f "$swap" "$work/stream.Tessivane"
printf '%6s %7s %7s %7s %7s %11s %9s %7s %7s %7s %7s %8s %8s %6s  %s\n' s peakMiB rssMiB anonMiB fileMiB minflt majflt \
  readMiB writeMiB rcharMiB wcharMiB swapMiB swapAlloc cgMiB console > "$log"
echo "# $(date -u +%FT%TZ) TEXT=$text ($(stat -c %s "$text") bytes) $hash $tree e TESSIVANE_THREADS=${TESSIVANE_THREADS-unset} limit=${limit:-none}" >> "$log"

(
  cd "$work"
  [ -n "$group" ] && echo $BASHPID > "$group/tasks"
  exec "$timer" "$tessivane" "$text" "$work/stream.Tessivane" "$hash" "$tree" e
) > "$console" &
timer_pid=$!
pid=
while [ -z "$pid" ] && kill -0 "$timer_pid" 2>/dev/null; do
  pid=$(pgrep -P "$timer_pid" -x Tessivane || true)
  sleep 0.1
done
# Ended from outside (timeout, ^C): the compression is ended too, and what
# it got to is logged and its swap file removed (by the compression itself
# and below). The signal goes to the compression alone: the timer traces
# it, so a signal sent to both at once can die with the timer before the
# program sees it; the timer ends with the program.
trap 'kill "$pid" 2>/dev/null || true' TERM INT
start=$(date +%s)
final=
next=0
encoding=
while [ -n "$pid" ] && [ -e "/proc/$pid/io" ]; do
  t=$(($(date +%s) - start))
  line=$(sample "$pid" "$t") || break
  final=$line
  if [ -z "$encoding" ] && grep -q '^Compressing ' "$console"; then
    encoding=$t
    echo "# encoding from ${t} s" >> "$log"
  fi
  if [ "$t" -ge "$next" ]; then
    echo "$line" >> "$log"
    next=$((next + interval))
  fi
  sleep 1
done
status=0
wait "$timer_pid" || status=$?
echo "$final" | sed 's/^/last /' >> "$log"
echo "# compression exit $status" >> "$log"
tr '\r' '\n' < "$console" | grep -E '^(Kernel|User|Process|Global) +Time|Compressed to|RAM needed|Failure' >> "$log" || true
if [ -e "$swap" ]; then
  echo "# swap file: $(stat -c '%s bytes apparent, %b blocks of 512 allocated' "$swap")" >> "$log"
  rm -f "$swap"
fi
if [ "$status" -ne 0 ]; then
  tail -n 40 "$log"
  exit "$status"
fi

decode_start=$(date +%s.%N)
"$tessivane" "$work/stream.Tessivane" > "$work/decoded"
decode_end=$(date +%s.%N)
echo "# decoded in $(echo "$decode_end - $decode_start" | bc) s" >> "$log"
if cmp -s "$text" "$work/decoded"; then
  echo "# round trip exact: $(stat -c %s "$work/stream.Tessivane") bytes of stream for $(stat -c %s "$text")" >> "$log"
else
  echo "# ROUND TRIP DIFFERS" >> "$log"
  status=1
fi
"$root/build/bench/stream_stats" "$work/stream.Tessivane" >> "$log" || status=1
if [ "${KEEP:-0}" != 1 ]; then
  rm -f "$work/stream.Tessivane" "$work/decoded"
fi
cat "$log"
exit "$status"
