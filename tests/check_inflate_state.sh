#!/bin/sh
# The inflate unit keeps no mutable state: no object compiled from
# src/inflate/ has a symbol in a writable section (.bss, .data and their
# small-data forms). Constant tables in .rodata are what it may have.
#   check_inflate_state.sh OBJECT...   (the library's object files)
status=0
checked=0
for obj in "$@"; do
  case $obj in
    */src/inflate/*) ;;
    *) continue ;;
  esac
  checked=$((checked + 1))
  if ! symbols=$(nm "$obj"); then
    status=1
    continue
  fi
  writable=$(printf '%s\n' "$symbols" | awk 'NF == 3 && $2 ~ /^[bBdDgGsS]$/ { print $3 }')
  if [ -n "$writable" ]; then
    echo "$obj: writable symbols:" $writable
    status=1
  fi
done
if [ "$checked" = 0 ]; then
  echo "no object of src/inflate/ among the arguments"
  exit 1
fi
echo "$checked objects of src/inflate/ checked"
exit $status
