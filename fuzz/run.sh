#!/usr/bin/env bash
# Build the fuzz targets with clang and run each for a bounded time.
#   fuzz/run.sh [SECONDS_PER_TARGET] [TARGET...]
# Findings land in fuzz/findings/; seeds come from examples/ and the seed
# script, the growing corpus lives in build-fuzz/corpus-NAME (not committed).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-30}
shift || true
build=$top/build-fuzz
cmake -S "$top/fuzz" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
python3 "$top/fuzz/make_seeds.py" "$build/seeds"
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_check fuzz_fix fuzz_inflate fuzz_png fuzz_dictfix fuzz_chain fuzz_crlf)
mkdir -p "$top/fuzz/findings"
for t in "${targets[@]}"; do
  corpus=$build/corpus-$t
  mkdir -p "$corpus"
  case $t in
    fuzz_check|fuzz_fix|fuzz_chain) seeds=$build/seeds/pdf ;;
    fuzz_dictfix) seeds="$build/seeds/pdf $build/seeds/dict" ;;
    fuzz_inflate) seeds=$build/seeds/zlib ;;
    fuzz_crlf) seeds=$build/seeds/crlf ;;
    *) seeds=$build/seeds/png ;;
  esac
  dict=
  [ $t = fuzz_check ] || [ $t = fuzz_fix ] || [ $t = fuzz_dictfix ] || [ $t = fuzz_chain ] && dict=-dict=$top/fuzz/pdf.dict
  echo "== $t for ${secs}s"
  QUARVEL_FUZZ_FINDINGS="$top/fuzz/findings" "$build/$t" -max_total_time="$secs" -timeout=20 -rss_limit_mb=4096 -max_len=262144 \
    -artifact_prefix="$top/fuzz/findings/$t-" -print_final_stats=1 $dict "$corpus" $seeds 2>&1 |
    grep -E '^(#|stat::number_of_executed_units|==|SUMMARY|Done)' | tail -n 4
done
# Inputs whose repair is no fixed point yet are kept for triage, not fatal
# (QUARVEL_FUZZ_FIXPOINT=strict makes them so).
moving=$(ls "$top/fuzz/findings" 2>/dev/null | grep -c '^fixpoint-' || true)
[ "$moving" = 0 ] || echo "== $moving inputs whose repair is no fixed point yet, in fuzz/findings/fixpoint-*"
