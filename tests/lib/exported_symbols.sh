#!/usr/bin/env bash
# exported_symbols.sh SHARED_LIBRARY HEADER [UNBUILT...] - the shared library's SONAME and exports against the header.
#
# The library must carry the SONAME libtessivane.so.<major> and export
# exactly the calls that tessivane.h declares with TESSIVANE_API, less the
# UNBUILT ones named on the command line: every internal function, the C++
# runtime's inline templates included, stays local.
set -euo pipefail
library=$1
header=$2
shift 2
unbuilt=" $* "

soname=$(objdump -p "$library" | awk '$1 == "SONAME" { print $2 }')
major=$(sed -n 's/^#define TESSIVANE_VERSION_MAJOR \([0-9]*\)$/\1/p' "$header")
if [ "$soname" != "libtessivane.so.$major" ]; then
  echo "SONAME is '$soname', expected libtessivane.so.$major" >&2
  exit 1
fi

exported=$(nm -D --defined-only "$library" | awk '{ print $NF }' | sort -u)
declared=$(tr '\n' ' ' < "$header" | grep -o 'TESSIVANE_API [^;]*(' | grep -o '[A-Za-z_0-9]*($' | tr -d '(' | sort -u |
  while read -r name; do [[ $unbuilt == *" $name "* ]] || echo "$name"; done)
if [ "$exported" != "$declared" ]; then
  echo "exported symbols differ from the header's TESSIVANE_API calls:" >&2
  diff <(echo "$declared") <(echo "$exported") | sed -n 's/^< /  declared, not exported: /p; s/^> /  exported, not declared: /p' >&2
  exit 1
fi
echo "$soname exports the $(echo "$exported" | wc -l) calls of the header"
