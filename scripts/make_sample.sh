#!/usr/bin/env bash
# make_sample.sh OUT [MEGABYTES] - writes a deterministic English-like text corpus for demos and benchmarks.
#
# The words come from the license texts every Debian system carries; the
# sentences are drawn with a fixed seed, so the same machine always makes
# the same file.
set -euo pipefail
out=$1
megabytes=${2:-8}
# No pipe here ends before its writer does: under pipefail a reader that
# stops early (head) would fail the script by the writer's SIGPIPE.
words=$({ cat /usr/share/common-licenses/* 2>/dev/null || true; } | tr -cs 'A-Za-z' '\n' |
  awk 'length($0) > 1 && kept++ < 200000')
if [ -z "$words" ]; then
  words=$(printf '%s\n' the of and to in is that for it as with was on be by this are or from at an not which have has but all were they their one can more been would there will other when so no what if out about up into them than some could time these two may then do first any like now my such make over did even most after also made many before must through back years where much your way well down should because each just those people how too little state good very world still own see men work long get here between both life being under never same another know while last might us great old year off come since against go came right used take three)
fi
printf '%s\n' "$words" | awk -v bytes=$((megabytes * 1048576)) '
  BEGIN { srand(20200719) }
  { w[n++] = $0 }
  END {
    total = 0
    while (total < bytes) {
      # one line in five repeats an earlier one, as boilerplate does in real corpora
      if (m > 0 && rand() < 0.2) {
        line = seen[int(rand() * m)]
        print line
        total += length(line) + 1
        continue
      }
      len = 6 + int(rand() * 14)
      line = ""
      for (i = 0; i < len; i++) {
        # Zipf-like: favour the first words of the vocabulary
        r = rand(); idx = int(n * r * r * r)
        line = line (i ? " " : "") w[idx]
      }
      line = toupper(substr(line, 1, 1)) substr(line, 2) "."
      seen[k++ % 4096] = line
      m = k < 4096 ? k : 4096
      print line
      total += length(line) + 1
    }
  }' > "$out"
# The last line may run past the size: cut the file, not the pipe.
truncate -s $((megabytes * 1048576)) "$out"
