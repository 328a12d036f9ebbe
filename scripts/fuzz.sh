#!/usr/bin/env bash
# Builds every fuzz/*_fuzz.cpp (the main project configured with -DTARNWELL_FUZZ=ON) with clang-16 +
# libFuzzer + AddressSanitizer and runs each for a bounded time. Not part of scripts/test.sh.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]     SECONDS defaults to 60; TARGETs default to all
#
# Corpora live in build-fuzz/corpus/<target> and grow from run to run; files in
# fuzz/corpus/<target>/ (when present) seed them. Crash inputs are written to
# build-fuzz/artifacts/<target>/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
seconds=${1:-60}
shift || true

case "$seconds" in
  '' | *[!0-9]*) echo "usage: scripts/fuzz.sh [SECONDS] [TARGET...]" >&2; exit 2 ;;
esac

# A build area configured from fuzz/ alone (the earlier layout) is reconfigured from the top; the
# corpora and crash inputs stay.
if [ -f "$build/CMakeCache.txt" ] &&
    ! grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$root" "$build/CMakeCache.txt"; then
  rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
fi
CC=clang-16 CXX=clang++-16 cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWELL_FUZZ=ON -DTARNWELL_BUILD_TESTS=OFF >/dev/null
# Keep going past a target that does not build so the others still run; its absence is reported.
cmake --build "$build" --target tarnwell_fuzzers -j 2 -- -k 0 || true

targets=("$@")
if ((${#targets[@]} == 0)); then
  for src in "$root"/fuzz/*_fuzz.cpp; do
    targets+=("$(basename "$src" .cpp)")
  done
fi

failed=()
for t in "${targets[@]}"; do
  bin="$build/fuzz/$t"
  if [ ! -x "$bin" ]; then
    echo "== $t: not built" >&2
    failed+=("$t")
    continue
  fi
  corpus="$build/corpus/$t"
  artifacts="$build/artifacts/$t"
  mkdir -p "$corpus" "$artifacts"
  seeds=()
  [ -d "$root/fuzz/corpus/$t" ] && seeds+=("$root/fuzz/corpus/$t")
  echo "== $t: ${seconds}s"
  if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 "$bin" -max_total_time="$seconds" \
      -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$artifacts/" "$corpus" "${seeds[@]}"; then
    failed+=("$t")
  fi
done

if ((${#failed[@]})); then
  echo "fuzzing failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzzing clean: ${targets[*]}"
