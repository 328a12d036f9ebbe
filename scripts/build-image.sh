#!/usr/bin/env bash
# Builds the runner image offline (nothing is pulled): a root file system holding tarnwell,
# stress-ng, cyclictest, oslat, taskset and the shared libraries they load (dynamic loader included),
# imported with the entrypoint `tarnwell runner`, so a pod's args (the runner name) complete the
# command and the runner finds its staged configuration through CONFIG_NAME.
#
#   scripts/build-image.sh [--binary PATH] [--tag IMAGE] [--test]
#
#   --binary PATH  the tarnwell to put in (default: build-release/tarnwell, else build/tarnwell)
#   --tag IMAGE    the image name (default: localhost/tarnwell:<version from CMakeLists.txt>)
#   --test         also add /bin/sh and /usr/bin/standin-runner, a stand-in runner for tests that
#                  exits with the number in configs/<CONFIG_NAME>.exit (0 when there is none)
#   --with-rteval  (with --test) also add the rteval stand-in of tests/fixtures/bin, the Python
#                  it runs on (about 40 MB more) and rtla
#
# Idempotent: the image carries the SHA-256 of its (reproducible) root file system, and an image
# with the same content is kept as it is. Prints the image name on the last line.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

binary=""
tag=""
test_variant=0
with_rteval=0
while (($#)); do
  case "$1" in
    --binary) binary=${2:?--binary needs a path}; shift 2 ;;
    --tag) tag=${2:?--tag needs an image name}; shift 2 ;;
    --test) test_variant=1; shift ;;
    --with-rteval) with_rteval=1; shift ;;
    -h|--help) sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "build-image.sh: unknown argument '$1'" >&2; exit 2 ;;
  esac
done

version=$(sed -n 's/^project(tarnwell VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[ -n "$version" ] || { echo "build-image.sh: no version in CMakeLists.txt" >&2; exit 1; }
tag=${tag:-localhost/tarnwell:$version}

if [ -z "$binary" ]; then
  for candidate in "$root/build-release/tarnwell" "$root/build/tarnwell"; do
    if [ -x "$candidate" ]; then binary=$candidate; break; fi
  done
fi
[ -n "$binary" ] && [ -x "$binary" ] || {
  echo "build-image.sh: no tarnwell binary (build first or pass --binary)" >&2; exit 1; }

export CONTAINERS_CONF=${CONTAINERS_CONF:-$root/tests/fixtures/containers.conf}

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwell-image.XXXXXX")
trap 'rm -rf "$work"' EXIT
fs="$work/rootfs"
mkdir -p "$fs"/{usr/bin,bin,etc,tmp,proc,sys,dev,run,var/log/tarnwell,var/tmp}
chmod 1777 "$fs/tmp" "$fs/var/tmp"
printf 'root:x:0:0:root:/root:/bin/sh\n' >"$fs/etc/passwd"
printf 'root:x:0:\n' >"$fs/etc/group"
mkdir -p "$fs/root"

# Copies a file to the same path inside the root file system, following links.
put() {
  local src=$1 dest=$fs$2
  mkdir -p "$(dirname "$dest")"
  cp -L "$src" "$dest"
}

programs=("$binary:/usr/bin/tarnwell")
for tool in stress-ng cyclictest oslat taskset; do
  path=$(command -v "$tool") || { echo "build-image.sh: $tool is not installed" >&2; exit 1; }
  programs+=("$path:/usr/bin/$tool")
done
if ((with_rteval && !test_variant)); then
  echo "build-image.sh: --with-rteval needs --test" >&2; exit 2
fi
if ((test_variant)); then
  programs+=("$(command -v dash):/bin/sh")
fi
python_lib=""
if ((with_rteval)); then
  python=$(readlink -f /usr/bin/python3)
  python_lib=/usr/lib/$(basename "$python")
  [ -x "$python" ] && [ -d "$python_lib" ] || {
    echo "build-image.sh: no system python3 for the rteval stand-in" >&2; exit 1; }
  rtla=$(command -v rtla) || { echo "build-image.sh: rtla is not installed" >&2; exit 1; }
  # The rteval runner checks for rtla before it starts rteval.
  programs+=("$python:/usr/bin/python3" "$(command -v env):/usr/bin/env" "$rtla:/usr/bin/rtla")
  # The extension modules load shared libraries of their own.
  for module in "$python_lib"/lib-dynload/*.so; do
    programs+=("$module:$module")
  done
fi

declare -A libs=()
for entry in "${programs[@]}"; do
  src=${entry%%:*}
  put "$src" "${entry#*:}"
  # ldd lines: "libx.so => /path (0x..)" and the loader "/lib64/ld-linux-x86-64.so.2 (0x..)".
  while read -r lib; do
    [ -n "$lib" ] && libs[$lib]=1
  done < <(ldd "$src" | awk '$2 == "=>" && $3 ~ /^\// {print $3} $1 ~ /^\// {print $1}')
done
for lib in "${!libs[@]}"; do
  put "$lib" "$lib"
done

if [ -n "$python_lib" ]; then
  tar -C / --exclude=__pycache__ --exclude="${python_lib#/}/test" --exclude=idlelib \
    --exclude=tkinter --exclude=ensurepip --exclude=lib2to3 -cf - "${python_lib#/}" |
    tar -C "$fs" -xf -
  put "$root/tests/fixtures/bin/rteval" /usr/bin/rteval
fi
if ((test_variant)); then
  cat >"$fs/usr/bin/standin-runner" <<'STANDIN'
#!/bin/sh
# Test stand-in for `tarnwell runner NAME`: exits with the number in the pod's
# configs/<CONFIG_NAME>.exit, 0 when there is none.
base=${BASE_RUN_DIR:-/var/log/tarnwell}
code=0
if [ -r "$base/$1-runner/configs/$CONFIG_NAME.exit" ]; then
  read -r code <"$base/$1-runner/configs/$CONFIG_NAME.exit"
fi
echo "standin-runner $1 ($CONFIG_NAME): exit $code"
exit "$code"
STANDIN
  chmod 0755 "$fs/usr/bin/standin-runner"
fi

# Reproducible archive: same files, same bytes, so the content hash decides whether to rebuild.
tar --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner -C "$fs" -cf "$work/rootfs.tar" .
sum=$(sha256sum "$work/rootfs.tar" | cut -d' ' -f1)

current=$(podman image inspect --format '{{index .Labels "io.tarnwell.rootfs-sha256"}}' "$tag" \
  2>/dev/null || true)
if [ "$current" = "$sum" ]; then
  echo "image $tag is up to date" >&2
else
  podman import --quiet \
    --change 'ENTRYPOINT ["/usr/bin/tarnwell","runner"]' \
    --change 'ENV PATH=/usr/local/bin:/usr/bin:/bin' \
    --change "LABEL io.tarnwell.rootfs-sha256=$sum" \
    "$work/rootfs.tar" "$tag" >/dev/null
  echo "built image $tag" >&2
fi
echo "$tag"
