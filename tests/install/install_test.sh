#!/usr/bin/env bash
# install_test.sh BUILD_DIR - installs a build into a temporary prefix and uses it as a program outside the project would.
#
# Checks the installed tree, renders the manual pages with every groff
# warning enabled, writes a stream with the installed Tessivane program (and
# checks that the installed tess writes the same),
# builds tests/install/consumer.c against the installed library twice (with
# pkg-config, and with find_package(Tessivane) in a tiny CMake project, for
# the shared and the static library) and runs each on that stream and its
# input. It links a decode-only program with the static library and checks
# that nothing of the index or the platform layer came with it. Last, it
# builds the Debian package and checks what it holds.
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() {
  echo "install test: $*" >&2
  exit 1
}

echo "== cmake --install into a temporary prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
pc=$(find "$prefix" -name tessivane.pc)
[ -n "$pc" ] || fail "no tessivane.pc installed"
libdir=$(dirname "$(dirname "$pc")")
for f in bin/tess bin/tess-parallel bin/Tessivane bin/timer include/tessivane.h share/man/man1/tess.1 \
         share/man/man1/Tessivane.1 share/man/man1/timer.1 share/doc/tessivane/LICENSE; do
  [ -f "$prefix/$f" ] || fail "$f not installed"
done
for f in libtessivane.a libtessivane.so.1 cmake/Tessivane/TessivaneConfig.cmake \
         cmake/Tessivane/TessivaneConfigVersion.cmake cmake/Tessivane/TessivaneTargets.cmake; do
  [ -f "$libdir/$f" ] || fail "$f not installed in $libdir"
done
[ "$(readlink "$libdir/libtessivane.so")" = libtessivane.so.1 ] || fail "libtessivane.so is not a link to libtessivane.so.1"
grep -q "^prefix=$prefix\$" "$pc" || fail "tessivane.pc does not name the prefix $prefix"

echo "== manual pages"
for page in tess Tessivane timer; do
  file=$prefix/share/man/man1/$page.1
  warnings=$(groff -ww -man -Tutf8 "$file" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "groff warns about $page.1: $warnings"
  rendered=$(MANROFFOPT=-ww MANWIDTH=80 man -l "$file" 2>"$work/man.err")
  [ ! -s "$work/man.err" ] || fail "man -l $page.1: $(cat "$work/man.err")"
  for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" FILES EXAMPLES; do
    grep -q "^$section\$" <<<"$rendered" || fail "$page.1 has no $section section"
  done
done

echo "== a stream written by the installed program"
cd "$work"
# The README's first 40,000 bytes, whatever its length: the 64 MB pool holds the trees.
for _ in $(seq 40); do head -c 40000 "$here/../../README.md"; cat "$here/../../LICENSE"; done > sample
"$prefix/bin/Tessivane" sample sample.Tessivane 16 64 i >/dev/null || fail "the installed Tessivane failed"
"$prefix/bin/timer" true >/dev/null || fail "the installed timer failed"
"$prefix/bin/tess" -c sample | cmp - sample.Tessivane || fail "the installed tess does not write Tessivane's stream"

echo "== consumer built with pkg-config, shared and static"
flags=$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs tessivane)
cc -std=c99 -Wall -Wextra -Werror "$here/consumer.c" $flags -Wl,-rpath,"$libdir" -o consumer_pc
grep -q "libtessivane.so.1 => $libdir/libtessivane.so.1" <<<"$(ldd consumer_pc)" || fail "consumer_pc does not load the installed library"
./consumer_pc sample.Tessivane sample
# The static library with the private libraries pkg-config names for it.
static_libs=$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --static --libs tessivane |
  sed 's|-ltessivane|-Wl,-Bstatic -ltessivane -Wl,-Bdynamic|')
cc -std=c99 -Wall -Wextra -Werror "$here/consumer.c" $(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags tessivane) \
  $static_libs -o consumer_pc_static
! grep -q libtessivane <<<"$(ldd consumer_pc_static)" || fail "consumer_pc_static loads the shared library"
./consumer_pc_static sample.Tessivane sample

echo "== consumer built with find_package(Tessivane)"
cmake -S "$here/consumer" -B consumer_build -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_RPATH="$libdir" >/dev/null
cmake --build consumer_build >/dev/null
grep -q "libtessivane.so.1 => $libdir/libtessivane.so.1" <<<"$(ldd consumer_build/consumer_shared)" ||
  fail "consumer_shared does not load the installed library"
! grep -q libtessivane <<<"$(ldd consumer_build/consumer_static)" || fail "consumer_static loads the shared library"
consumer_build/consumer_shared sample.Tessivane sample
consumer_build/consumer_static sample.Tessivane sample

echo "== a decode-only program linked with libtessivane.a takes nothing of the index, the platform layer or the C++ runtime"
cc -std=c99 -Wall -Wextra -Werror -I"$prefix/include" "$here/../lib/decoding_api_test.c" "$libdir/libtessivane.a" \
  -o decode_only
./decode_only
if nm decode_only | grep -E 'BuildIndex|CompressionRun|Platform_|FNV1A_Hash' >"$work/nm.out"; then
  fail "decode_only links compression objects: $(head -3 "$work/nm.out")"
fi
grep -q ' T tessivane_decompress$' <<<"$(nm decode_only)" || fail "decode_only has no tessivane_decompress"
! grep -q libstdc++ <<<"$(ldd decode_only)" || fail "decode_only needs the C++ runtime"

echo "== Debian package"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb" >"$work/cpack.log" 2>&1 ||
  fail "cpack -G DEB failed: $(cat "$work/cpack.log")"
deb=$(ls "$work"/deb/tessivane_*.deb)
contents=$(dpkg-deb -c "$deb" | awk '{ print $6 }')
for f in ./usr/bin/tess ./usr/bin/tess-parallel ./usr/bin/Tessivane ./usr/bin/timer ./usr/include/tessivane.h \
         ./usr/share/man/man1/tess.1 ./usr/share/man/man1/Tessivane.1 ./usr/share/man/man1/timer.1 \
         ./usr/share/doc/tessivane/copyright; do
  grep -qx "$f" <<<"$contents" || fail "the package lacks $f"
done
for f in libtessivane.so.1 libtessivane.a pkgconfig/tessivane.pc cmake/Tessivane/TessivaneConfig.cmake; do
  grep -q "^\./usr/lib/\(.*/\)\?$f\$" <<<"$contents" || fail "the package lacks $f"
done
packaged_pc=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO --wildcards '*/tessivane.pc')
grep -qx 'prefix=/usr' <<<"$packaged_pc" ||
  fail "the package's tessivane.pc does not name /usr"
echo "install test passed"
