#!/usr/bin/env bash
# Sets up the machine, builds a Release tarnwell and runs it with the given arguments.
# With no arguments it runs a short real stress-ng test on this host.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build-release" -DCMAKE_BUILD_TYPE=Release -DTARNWELL_BUILD_TESTS=OFF
bin="$root/build-release/tarnwell"
if (($# == 0)); then
  set -- --help
fi
exec "$bin" "$@"
