#!/bin/sh
# Install the build into a temporary prefix, then build and run a small C
# program against the installed copy: once with pkg-config, once with
# find_package(quarvel). Arguments: build dir, cmake, C compiler, a PDF file,
# and 1 when the build uses the sanitizers (the consumer must then link them
# too).
set -eu
build=$1 cmake=$2 cc=$3 pdf=$4 sanitize=$5

work=$(mktemp -d /tmp/quarvel-install-XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
passed=0 failed=0
ok() { passed=$((passed + 1)); echo "ok: $1"; }
bad() { failed=$((failed + 1)); echo "FAILED: $1"; }

san_flags=""
if [ "$sanitize" = 1 ]; then
  san_flags="-fsanitize=address,undefined"
  export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
fi

"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log"

pc=$(find "$prefix" -name quarvel.pc | head -n 1)
libdir=$(dirname "$(dirname "$pc")")
for f in "$prefix/include/quarvel.h" "$prefix/bin/quarvel" "$libdir/libquarvel.so" "$pc" \
         "$libdir/cmake/quarvel/quarvelConfig.cmake"; do
  if [ -e "$f" ]; then ok "installed ${f#"$prefix"/}"; else bad "missing ${f#"$prefix"/}"; fi
done
# The library carries its SONAME, and the development link leads to it.
soname=$(objdump -p "$libdir/libquarvel.so" | awk '$1 == "SONAME" {print $2}')
if [ -n "$soname" ] && [ -e "$libdir/$soname" ] && [ "$soname" != libquarvel.so ]; then
  ok "SONAME $soname"
else
  bad "SONAME '$soname'"
fi
# The installed program runs from the prefix without help from the build.
if env -u LD_LIBRARY_PATH "$prefix/bin/quarvel" --version | grep -q '^quarvel '; then
  ok "installed program runs"
else
  bad "installed program runs"
fi

cat >"$work/consumer.c" <<'C'
#include <quarvel.h>
#include <stdio.h>

int main(int argc, char **argv)
{
    if (argc < 2 || quarvel_init() != 1)
        return 3;
    const char *report = quarvel_check(argv[1]);
    printf("%s\n", report);
    quarvel_cleanup();
    return report[0] == '{' ? 0 : 4;
}
C
# The consumer prints the report; the program prints the same for one file.
want=$("$prefix/bin/quarvel" check "$pdf") || true

if ! command -v pkg-config >/dev/null 2>&1; then
  echo "pkg-config is not installed: that consumer is skipped"
  skipped=1
else
  skipped=0
  flags=$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs quarvel)
  # shellcheck disable=SC2086
  if "$cc" $san_flags -o "$work/consumer-pc" "$work/consumer.c" $flags -Wl,-rpath,"$libdir" &&
     got=$("$work/consumer-pc" "$pdf") && [ "$got" = "$want" ]; then
    ok "pkg-config consumer"
  else
    bad "pkg-config consumer"
  fi
fi

mkdir -p "$work/cm"
cp "$work/consumer.c" "$work/cm/consumer.c"
cat >"$work/cm/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.16)
project(consumer C)
find_package(quarvel 0 REQUIRED)
add_executable(consumer consumer.c)
target_link_libraries(consumer PRIVATE quarvel::quarvel)
CM
if "$cmake" -S "$work/cm" -B "$work/cm/build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
     -DCMAKE_C_FLAGS="$san_flags" -DCMAKE_EXE_LINKER_FLAGS="$san_flags" >"$work/cm.log" 2>&1 &&
   "$cmake" --build "$work/cm/build" >>"$work/cm.log" 2>&1 &&
   got=$("$work/cm/build/consumer" "$pdf") && [ "$got" = "$want" ]; then
  ok "find_package consumer"
else
  cat "$work/cm.log"
  bad "find_package consumer"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ] || exit 1
[ "$skipped" -eq 0 ] || exit 77
