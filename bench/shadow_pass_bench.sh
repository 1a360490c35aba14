#!/usr/bin/env bash
# Time and extra space of the shadow-copy stage on a btrfs volume holding a
# real source tree (the Boost headers) and 200 files of a dynamic type made
# from its files. Needs root and loop devices.
#
#   bench/shadow_pass_bench.sh <build folder> [btrfs|xfs|ext4]
set -euo pipefail

build="$(cd "$1" && pwd)"
fs="${2:-btrfs}"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/bench_tree.sh"

work="$(mktemp -d /tmp/shadow-bench.XXXXXX)"
cleanup() {
  mountpoint -q "$work/mnt" && umount "$work/mnt"
  rm -rf "$work"
}
trap cleanup EXIT

(cd "$work" && apt-get download -q "$package" >/dev/null)
truncate -s 2G "$work/volume.img"
"mkfs.$fs" -q -f "$work/volume.img" 2>/dev/null || "mkfs.$fs" -q -F "$work/volume.img"
mkdir -p "$work/mnt"
mount -o loop "$work/volume.img" "$work/mnt"
dpkg-deb -x "$work"/${package}_*.deb "$work/mnt/tree"

# 200 dynamic files of 64 KiB to 1 MiB, each the concatenation of headers.
mkdir -p "$work/mnt/tree/dynamic"
mapfile -t headers < <(find "$work/mnt/tree/usr" -type f -name '*.hpp' | head -4000)
for i in $(seq 0 199); do
  target="$work/mnt/tree/dynamic/data$i.db"
  : > "$target"
  n=0
  while [ "$(stat -c %s "$target")" -lt $(( (64 + (i * 960 / 199)) * 1024 )) ]; do
    cat "${headers[$(( (i * 17 + n) % ${#headers[@]} ))]}" >> "$target"
    n=$((n + 1))
  done
done
sync
files=$(find "$work/mnt/tree" -type f | wc -l)
bytes=$(find "$work/mnt/tree" -type f -printf '%s\n' | awk '{s += $1} END {print s}')
dyn=$(find "$work/mnt/tree/dynamic" -type f -printf '%s\n' | awk '{s += $1} END {print s}')
echo "volume: $fs; tree: $package, $files files, $bytes bytes; dynamic: 200 files, $dyn bytes"

export MORLUX_ROOT="$work/root"
mkdir -p "$MORLUX_ROOT"
"$build/bench/morlux_shadow_pass_bench" "$work/store" "$work/mnt/tree" "$work/mnt"
