#!/usr/bin/env bash
# Sets up the machine, builds a Release tarnwell and runs it.
# With no arguments it runs tarnwell's main job on this host: a short, real stress-ng test wrapped in
# a perf recording (examples/quickstart/stress-ng-traced.yaml), then shows where the log and the
# results landed. With arguments it runs `tarnwell ARGS...`.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build-release" -DCMAKE_BUILD_TYPE=Release -DTARNWELL_BUILD_TESTS=OFF
bin="$root/build-release/tarnwell"
# podman on these hosts needs runc and no ulimit overrides (the simulation backends call it).
export CONTAINERS_CONF=${CONTAINERS_CONF:-$root/tests/fixtures/containers.conf}

if (($# > 0)); then
  exec "$bin" "$@"
fi

out=${TARNWELL_OUTPUT_DIR:-/var/log/tarnwell}
status=0
"$bin" runner stress-ng --config "$root/examples/quickstart/stress-ng-traced.yaml" \
  --output-dir "$out" || status=$?

run_dir=$(ls -dt "$out"/stress-ng-runner/single/run-* 2>/dev/null | head -n 1 || true)
echo
echo "tarnwell runner stress-ng finished with status $status"
if [ -n "$run_dir" ]; then
  echo "Run directory:   $run_dir"
  echo "Log file:        $run_dir/stress-ng-runner.log"
  echo "Analysis (trace, manifest, copied log):"
  ls -l "$run_dir/analysis"
fi
exit "$status"
