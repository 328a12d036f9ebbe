#!/usr/bin/env bash
# Sets up the machine, checks that every C++ file of src/ tests/ bench/ fuzz/ is clang-formatted,
# then builds (warnings are errors) and runs every test twice: a plain build, and an
# AddressSanitizer + UndefinedBehaviorSanitizer build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"

export CONTAINERS_CONF="$root/tests/fixtures/containers.conf"
jobs=$(nproc)

echo "== format (clang-format) =="
mapfile -d '' sources < <(cd "$root" &&
  find src tests bench fuzz -type f \( -name '*.cpp' -o -name '*.hpp' \) -print0 | sort -z)
status=0
report=$(cd "$root" && clang-format --dry-run --Werror "${sources[@]}" 2>&1) || status=$?
if ((status != 0)); then
  unformatted=$(sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' \
    <<<"$report" | sort -u)
  if [ -n "$unformatted" ]; then
    echo "not clang-formatted (fix with clang-format -i):" >&2
    echo "$unformatted" >&2
  else
    echo "$report" >&2
  fi
  exit 1
fi

echo "== plain build =="
"$root/scripts/build.sh" "$root/build-test" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWELL_WERROR=ON
# The runner image the system backends run (the e2e tests build their own, uniquely named).
"$root/scripts/build-image.sh" --binary "$root/build-test/tarnwell"
(cd "$root/build-test" && ctest --output-on-failure -j "$jobs" --timeout 600)

echo "== sanitizer build (ASan + UBSan) =="
"$root/scripts/build.sh" "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DTARNWELL_SANITIZE=ON \
  -DTARNWELL_WERROR=ON
(cd "$root/build-asan" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j "$jobs" --timeout 900)
