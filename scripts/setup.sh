#!/usr/bin/env bash
# Installs everything the build, the tests and the real tools need. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libgtest-dev libgmock-dev libbenchmark-dev
  libyaml-cpp-dev nlohmann-json3-dev libre2-dev libssl-dev libfmt-dev libpugixml-dev libsimdjson-dev
  clang-16 libclang-rt-16-dev clang-format
  stress-ng rt-tests rtla linux-perf util-linux procps bzip2 tar python3 python3-yaml python3-jsonschema
  podman runc catatonit sosreport tmux hyperfine time dash
  librsvg2-bin
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
