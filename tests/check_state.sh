#!/bin/sh
# The shipped library holds no state of its own between calls: no symbol
# in its writable sections (.data, .bss) but the toolchain's own, only
# constants (.rodata, .data.rel.ro, which is read-only once loaded) and
# thread-local storage (.tdata, .tbss) beside the code (a sanitizer build
# adds its own indicator symbols, which do not count, and so does the
# processor model that libgcc fills in once at load time for
# __builtin_cpu_supports); and none of the
# test build's switches or plain readings.
lib=$1
status=0
sections=$(readelf -SW "$lib" | sed -n 's/^ *\[ *\([0-9]*\)\] \([^ ]*\) .*/\1 \2/p')
writable=$(readelf -sW "$lib" | awk -v secs="$sections" '
  BEGIN { n = split(secs, a, /[ \n]/); for (i = 1; i < n; i += 2) name[a[i]] = a[i + 1] }
  $4 == "OBJECT" && (name[$7] == ".data" || name[$7] == ".bss") { print $8 }' |
  grep -v -x -E 'completed\.[0-9]+|__dso_handle|__TMC_END__|__odr_asan\..*|__cpu_model|__cpu_features2' | sort -u)
if [ -n "$writable" ]; then
  echo "writable state in $lib:"; echo "$writable"
  status=1
fi
hooks=$(nm -C "$lib" | grep -E " (g_alloc_[a-z_]*|g_map_refused|g_tmpfile_refused|g_repair_literal|g_check_literal|g_objstm_inflate_runs|g_sse2_only)\$| (scan_pass1_plain|scan_pass2_plain|rescue_xref_objects_plain|extract_all_objstm_plain|decode_container_plain|collect_kept_refs_plain|check_plain|dict_is_dead_ref|sanitize_dict_text_ref|inflate_ref_[a-z_]*|ref_(bits|stored|decode|codes))\(")
if [ -n "$hooks" ]; then
  echo "test switches or plain readings in $lib:"; echo "$hooks"
  status=1
fi
if [ $status -ne 0 ]; then
  echo "0 passed, 1 failed"
  exit 1
fi
echo "1 passed, 0 failed"
