#!/usr/bin/env bash
# The S3 store against the folder store on one real source tree (the one
# restic_compare.sh uses: the installed files of Debian's Boost headers
# package, on a loop-mounted ext4 volume), in one run:
#   1. the real backup pass stores the tree into a folder store beside the
#      volume, then MorluxNSEHost restores it in place (the tree deleted
#      first) and the result is compared with the tree;
#   2. the same through an S3 bucket on s3rver (loopback, installed from npm
#      by tests/storage/s3rver.sh), with a fresh machine root and catalog;
#   3. wall times and the ratios S3 / folder are printed.
# Needs root (loop mount, the volume's change journal).
# One run here (15,456 files, 149 MB, 15,156 objects; a shared 8-core machine
# at a load of about 23): folder store backup 97.7 s, restore 42.0 s; S3
# through s3rver backup 152.5 s, restore 99.9 s; S3 / folder 1.56 for the
# backup, 2.37 for the restore, with every object one HTTP request on a new
# connection. With the store's connections kept open, two runs each, old and
# new program alternating on the same machine (15,161 objects; the folder
# store's times swing with the load, so the S3 times compare better than the
# ratios): S3 backup 34.0 s and 28.0 s before, 26.1 s and 20.2 s after;
# restore 21.2 s and 24.5 s before, 17.0 s and 16.9 s after; S3 / folder
# 4.69 and 6.06 before, 5.77 and 6.75 after for the backup, 8.11 and 13.78
# before, 8.43 and 9.15 after for the restore. On loopback a handshake costs
# little: most of what is left is s3rver (one node process keeping two files
# per object).
#
#   bench/s3_folder_compare.sh [build folder]     (default: build)
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$top/build}"
driver="$build/bench/morlux_pass_driver"
host="$build/restore_browser/MorluxNSEHost"
. "$(dirname "$0")/bench_tree.sh"
need_built "$driver" "$host"

work="$(mktemp -d /var/tmp/morlux-s3-bench.XXXXXX)"
mnt="$work/mnt"
cleanup() {
  [ -n "${server_pid:-}" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  mountpoint -q "$mnt" && umount "$mnt"
  rm -rf "$work"
}
trap cleanup EXIT

mount_tree_volume "$work" 3G
cp -a "$mnt/tree" "$work/reference"
sync

# s3rver on a port of the kernel's choosing.
mkfifo "$work/server.out"
"$top/tests/storage/s3rver.sh" "$build/npm" "$work/s3data" >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
exec 7<"$work/server.out"
port=""
while read -r -t 300 line <&7; do
  if [[ "$line" =~ listening\ on\ 127\.0\.0\.1:([0-9]+) ]]; then port="${BASH_REMATCH[1]}"; break; fi
done
[ -n "$port" ] || { echo "s3rver did not start" >&2; cat "$work/server.err" >&2; exit 1; }

value() { sed -n "s/.*$2=\([0-9.]*\).*/\1/p" <<<"$1"; }
timed() { /usr/bin/time -f "%e" -o "$work/time.txt" "$@" >"$work/run.out" 2>&1; cat "$work/time.txt"; }

# run NAME DRIVER-ARGUMENTS...: backs the tree up, restores it, checks it;
# sets NAME_backup and NAME_restore (seconds).
run() {
  local name="$1"; shift
  export MORLUX_ROOT="$work/root-$name" XDG_CONFIG_HOME="$work/config-$name"
  mkdir -p "$MORLUX_ROOT" "$XDG_CONFIG_HOME"
  echo | "$driver" "$@" "$mnt/tree" >"$work/driver-$name.out" 2>"$work/driver-$name.err" ||
    { echo "$name backup failed" >&2; cat "$work/driver-$name.err" >&2; exit 1; }
  local first; first=$(head -1 "$work/driver-$name.out")
  "$host" register >/dev/null 2>&1
  local volume; volume=$("$host" list "Morlux Tarvik" 2>/dev/null | cut -f2)
  [ -n "$volume" ] || { echo "the host lists no volume ($name)" >&2; exit 1; }
  rm -rf "$mnt/tree"
  sync
  local restore_s
  restore_s=$(timed "$host" restore --overwrite all "Morlux Tarvik/$volume/tree") ||
    { echo "$name restore failed" >&2; tail -5 "$work/run.out" >&2; exit 1; }
  diff -r "$work/reference" "$mnt/tree" >/dev/null || { echo "$name restore differs from the tree" >&2; exit 1; }
  printf -v "${name}_backup" '%s' "$(value "$first" wall_s)"
  printf -v "${name}_restore" '%s' "$restore_s"
  echo "$name: backup $(value "$first" wall_s)s, restore ${restore_s}s"
}

run folder "$work/store"
objects=$(find "$work/store" -type f | wc -l)
run s3 --s3 "http://127.0.0.1:$port"
s3_objects=$(find "$work/s3data" -type f -name '*._S3rver_object' 2>/dev/null | wc -l)

ratio() { echo "scale=2; $1 / $2" | bc -l; }
echo "objects: folder store $objects, S3 bucket $s3_objects"
echo "backup,  S3 / folder: $(ratio "$s3_backup" "$folder_backup")   (${s3_backup}s / ${folder_backup}s)"
echo "restore, S3 / folder: $(ratio "$s3_restore" "$folder_restore")   (${s3_restore}s / ${folder_restore}s)"
