#!/usr/bin/env bash
# Sets up the machine, then builds and runs every test twice: a plain build, and an
# AddressSanitizer + UndefinedBehaviorSanitizer build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"

export CONTAINERS_CONF="$root/tests/fixtures/containers.conf"
jobs=$(nproc)

echo "== plain build =="
"$root/scripts/build.sh" "$root/build-test" -DCMAKE_BUILD_TYPE=RelWithDebInfo
# The runner image the system backends run (the e2e tests build their own, uniquely named).
"$root/scripts/build-image.sh" --binary "$root/build-test/tarnwell"
(cd "$root/build-test" && ctest --output-on-failure -j "$jobs" --timeout 600)

echo "== sanitizer build (ASan + UBSan) =="
"$root/scripts/build.sh" "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DTARNWELL_SANITIZE=ON
(cd "$root/build-asan" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j "$jobs" --timeout 900)
