#!/bin/sh
# The shared library defines exactly the eight public functions.
lib=$1
got=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TWBDRVi]$/ {print $3}' | grep -v -x -E '_init|_fini' | sort)
want=$(printf '%s\n' inflate_decompress inflate_png_unfilter quarvel_check quarvel_cleanup \
  quarvel_fix quarvel_init quarvel_last_error quarvel_rebuild_xref | sort)
if [ "$got" != "$want" ]; then
  echo "exported symbols differ:"; echo "$got"
  exit 1
fi
echo "1 passed, 0 failed"
