#!/usr/bin/env bash
# Side by side with restic (Debian's package) on one real source tree that no
# one here wrote: the installed files of Debian's Boost headers package (tens of
# thousands of files), unpacked onto a loop-mounted ext4 volume; both keep what
# they store on a second one (bench_tree.sh, mount_store_volume).
#   1. first backup: wall time and peak memory, ours against restic's;
#   2. a hundred files changed: CPU time of our next pass against restic's
#      incremental backup.
# Needs root (loop mount, the volume's change journal). Both use every core.
#
#   bench/restic_compare.sh [build folder]     (default: build)
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$top/build}"
driver="$build/bench/morlux_pass_driver"
. "$(dirname "$0")/bench_tree.sh"
need_built "$driver"
install_restic

work="$(mktemp -d /var/tmp/morlux-bench.XXXXXX)"
mnt="$work/mnt"
cleanup() {
  [ -n "${driver_pid:-}" ] && kill "$driver_pid" 2>/dev/null || true
  mountpoint -q "$mnt" && umount "$mnt"
  mountpoint -q "$work/stores" && umount "$work/stores"
  rm -rf "$work"
}
trap cleanup EXIT

# The Linux tree needs more room than the Boost headers.
volume_size=3G
[ "$BENCH_TREE" = linux ] && volume_size=6G
mount_tree_volume "$work" "$volume_size"
mount_store_volume "$work" "$volume_size"

change_hundred_files() {
  find "$mnt/tree" -type f \( -name '*.hpp' -o -name '*.c' -o -name '*.h' \) | sort | sed -n '1,100p' | while read -r f; do
    echo "// changed $1" >> "$f"
  done
}

# Ours: the real pass in one process, store on the store volume.
export MORLUX_ROOT="$work/root"
mkdir -p "$MORLUX_ROOT"
coproc DRIVER { "$driver" "$work/stores/ours" "$mnt/tree" 2>"$work/driver.err"; }
driver_pid=$DRIVER_PID
read -r first <&"${DRIVER[0]}"
read -r ready <&"${DRIVER[0]}"
[ "${ready%% *}" = ready ] || { echo "driver failed: $first" >&2; cat "$work/driver.err" >&2; exit 1; }
echo "ours first pass: $first"
echo "ours catalog copy left running by the first pass (before the next pass): ${ready#ready }"
change_hundred_files ours
echo go >&"${DRIVER[1]}"
read -r next <&"${DRIVER[0]}"
wait "$driver_pid" || true
driver_pid=
value() { sed -n "s/.*$2=\([0-9.]*\).*/\1/p" <<<"$1"; }
our_wall=$(value "$first" wall_s); our_peak=$(value "$first" peak_kb); our_next_cpu=$(value "$next" cpu_s)
stored=$(find "$work/stores/ours" -type f | wc -l)
echo "ours:   first wall ${our_wall}s, peak ${our_peak} KiB, objects $stored; next pass cpu ${our_next_cpu}s"

# restic on the same tree, repository on the same volume as our store.
export RESTIC_PASSWORD=bench RESTIC_REPOSITORY="$work/stores/restic"
restic init -q >/dev/null
timed() { /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" "$@" >/dev/null; cat "$work/time.txt"; }
read -r r_wall r_user r_sys r_peak < <(timed restic backup -q "$mnt/tree")
change_hundred_files restic
read -r r2_wall r2_user r2_sys r2_peak < <(timed restic backup -q "$mnt/tree")
r_next_cpu=$(echo "$r2_user + $r2_sys" | bc -l)
echo "restic: first wall ${r_wall}s, peak ${r_peak} KiB; next backup cpu ${r_next_cpu}s (wall ${r2_wall}s)"

ratio() { echo "scale=3; $1 / $2" | bc -l; }
echo "first backup wall time, ours/restic:  $(ratio "$our_wall" "$r_wall")   (goal <= 1)"
echo "first backup peak memory, ours/restic: $(ratio "$our_peak" "$r_peak")   (goal <= 1)"
echo "next pass cpu, restic/ours:            $(ratio "$r_next_cpu" "$our_next_cpu")   (goal >= 20)"
