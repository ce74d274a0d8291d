#!/usr/bin/env bash
# make_corpus.sh [OUTDIR] - writes the compression benchmark's real-text inputs of 1, 5, 16, 64 and 128 MiB.
#
# The text is the Linux kernel source as Debian ships it (package
# linux-source-6.1: a tar of C sources, headers and documentation), and each
# input is the first N MiB of that tar, so every smaller input is a prefix of
# the larger ones. Where the package cannot be had, the inputs are cut from
# the system's own text instead: /usr/include, /usr/share/doc and the
# unpacked manual pages, concatenated in name order. Either way the same
# machine always makes the same files. Nothing is written inside the
# repository's tracked tree: the default OUTDIR is out/corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
outdir=${1:-out/corpus}
sizes="1 5 16 64 128"
largest=128
mkdir -p "$outdir"

tarball=$(ls /usr/src/linux-source-*.tar.xz 2>/dev/null | sort | tail -n 1 || true)
if [ -z "$tarball" ] && [ "$(id -u)" = 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq linux-source-6.1 >/dev/null 2>&1 || true
  tarball=$(ls /usr/src/linux-source-*.tar.xz 2>/dev/null | sort | tail -n 1 || true)
fi

whole="$outdir/whole.$$"
if [ -n "$tarball" ]; then
  name=linux ext=tar
  # head closes the pipe once it has enough; xz then stops on SIGPIPE.
  (xz -dc "$tarball" || true) | head -c $((largest * 1048576)) > "$whole"
else
  name=system-text ext=txt
  {
    find /usr/include /usr/share/doc -type f ! -name '*.gz' -size -4M -print0 | LC_ALL=C sort -z | xargs -0 cat
    find /usr/share/man -type f -name '*.gz' -print0 | LC_ALL=C sort -z | xargs -0 zcat
  } 2>/dev/null | head -c $((largest * 1048576)) > "$whole" || true
fi

have=$(stat -c %s "$whole")
for n in $sizes; do
  bytes=$((n * 1048576))
  if [ "$have" -lt "$bytes" ]; then
    echo "make_corpus: only $have bytes of text found, not enough for $n MiB" >&2
    continue
  fi
  head -c "$bytes" "$whole" > "$outdir/$name-${n}MiB.$ext"
  echo "$outdir/$name-${n}MiB.$ext"
done
rm -f "$whole"
