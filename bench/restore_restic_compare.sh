#!/usr/bin/env bash
# Restore speed side by side with restic (Debian's package), on the same real
# source tree restic_compare.sh uses: the installed files of Debian's Boost
# headers package, unpacked onto a loop-mounted ext4 volume.
#   1. both back the tree up (ours: the real pass; restic: a repository),
#      both on the same store volume (bench_tree.sh, mount_store_volume);
#   2. ours: the tree is deleted and MorluxNSEHost restores the protected
#      folder to its place; restic: `restic restore` of the same folder to a
#      folder on the same volume;
#   3. both results are compared with the tree, and MB/s of file bytes and
#      the ratio are printed.
# Both restores start with the same (warm) page cache. BENCH_RUNS (default 1)
# repeats step 2 and 3 on the same backups. Ours is compared with the files
# its backup took (the backup leaves out links and hidden files: every other
# file of the tree must come back byte for byte); restic's with the whole
# tree. Needs root. Figures: README.md, "Benchmarks".
#
#   BENCH_TREE=linux BENCH_RUNS=2 bench/restore_restic_compare.sh [build folder]   (default: build)
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$top/build}"
driver="$build/bench/morlux_pass_driver"
host="$build/restore_browser/MorluxNSEHost"
. "$(dirname "$0")/bench_tree.sh"
need_built "$driver" "$host"
install_restic

work="$(mktemp -d /var/tmp/morlux-restore-bench.XXXXXX)"
mnt="$work/mnt"
cleanup() {
  mountpoint -q "$mnt" && umount "$mnt"
  mountpoint -q "$work/stores" && umount "$work/stores"
  rm -rf "$work"
}
trap cleanup EXIT

# The Linux tree and restic's copy of it need more room than the Boost headers.
mount_tree_volume "$work" "$([ "$BENCH_TREE" = linux ] && echo 8G || echo 4G)"
mount_store_volume "$work" "$([ "$BENCH_TREE" = linux ] && echo 6G || echo 3G)"

# Ours: back up with the real pass, then restore with the host.
export MORLUX_ROOT="$work/root" XDG_CONFIG_HOME="$work/config"
mkdir -p "$MORLUX_ROOT" "$XDG_CONFIG_HOME"
echo | "$driver" "$work/stores/ours" "$mnt/tree" >"$work/driver.out" 2>"$work/driver.err" ||
  { echo "backup failed" >&2; cat "$work/driver.err" >&2; exit 1; }
echo "ours backup: $(head -1 "$work/driver.out")"
"$host" register >/dev/null 2>&1
volume=$("$host" list "Morlux Tarvik" 2>/dev/null | cut -f2)
[ -n "$volume" ] || { echo "the host lists no volume" >&2; exit 1; }

# restic on the same tree.
export RESTIC_PASSWORD=bench RESTIC_REPOSITORY="$work/stores/restic"
restic init -q >/dev/null
restic backup -q "$mnt/tree" >/dev/null

# A reference copy to compare both restores with.
cp -a "$mnt/tree" "$work/reference"
sync

timed() { /usr/bin/time -f "%e" -o "$work/time.txt" "$@" >"$work/run.out" 2>&1; cat "$work/time.txt"; }
mbps() { echo "scale=1; $bytes / 1048576 / $1" | bc -l; }

for run in $(seq 1 "${BENCH_RUNS:-1}"); do
  rm -rf "$mnt/tree" "$mnt/restic-out"
  sync
  our_s=$(timed "$host" restore --overwrite all "Morlux Tarvik/$volume/tree") ||
    { echo "our restore failed" >&2; tail -5 "$work/run.out" >&2; exit 1; }
  # Nothing differs; only files the backup did not take may be missing.
  if diff -r "$work/reference" "$mnt/tree" | grep -v "^Only in $work/reference" | grep -q .; then
    echo "our restore differs from the tree" >&2; exit 1
  fi
  ours_files=$(find "$mnt/tree" -type f | wc -l)

  sync
  restic_s=$(timed restic restore latest --target "$mnt/restic-out" --include "$mnt/tree") ||
    { echo "restic restore failed" >&2; tail -5 "$work/run.out" >&2; exit 1; }
  diff -r "$work/reference" "$mnt/restic-out$mnt/tree" >/dev/null || { echo "restic's restore differs" >&2; exit 1; }

  echo "run $run ($(uptime | sed 's/.*load/load/'))"
  echo "ours:   restore ${our_s}s, $(mbps "$our_s") MB/s, $ours_files of $files files"
  echo "restic: restore ${restic_s}s, $(mbps "$restic_s") MB/s"
  echo "restore speed, ours/restic: $(echo "scale=3; $restic_s / $our_s" | bc -l)   (above 1: ours is faster)"
done
