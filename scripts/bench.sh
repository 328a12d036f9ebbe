#!/usr/bin/env bash
# Builds the benchmarks in Release (build-bench) and runs every one of them, printing their figures.
# Usage: scripts/bench.sh [benchmark-name-substring]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/build-bench"
filter=${1:-}

cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWELL_BUILD_BENCH=ON \
  -DTARNWELL_BUILD_TESTS=OFF >/dev/null
cmake --build "$dir" --target tarnwell_benches -j 2

status=0
for exe in "$dir"/bench/*_bench; do
  [ -x "$exe" ] || continue
  name=$(basename "$exe")
  if [ -n "$filter" ] && [[ "$name" != *"$filter"* ]]; then
    continue
  fi
  echo "== $name =="
  if ! "$exe"; then
    echo "!! $name failed" >&2
    status=1
  fi
  echo
done
exit $status
