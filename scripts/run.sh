#!/usr/bin/env bash
# Installs what is needed, builds, and runs the service in the console on a
# machine root inside the build folder. Ctrl-C stops it.
#
#   scripts/run.sh [folder to protect]
#
# On first use it sets up a store id, a folder store below the machine root
# and the protected folder; later runs keep them (a new folder is added).
# The folder must lie on a mounted ext4, xfs or btrfs volume that has a UUID.
# Without an argument the demo folder lies on a small ext4 image of its own,
# build/demo-volume.img, loop-mounted on build/demo-volume while the service
# runs (root is needed for that, as for reading a volume's changes).
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
# Checked before anything is built: a build as another user would leave files
# root cannot use the same way, and the service needs root anyway.
if [ "$(id -u)" -ne 0 ]; then
  echo "run it as root (sudo): reading a volume's changes needs it" >&2
  exit 1
fi
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" "$top/build"

# True when root alone can change the folder and every folder above it (a
# sticky folder such as /tmp may be open to all above the last one): the
# programs running as root refuse any other machine root.
root_alone_changes() {
  local path="$1" owner mode
  while :; do
    read -r owner mode < <(stat -c '%u %a' "$path") || return 1
    [ "$owner" = 0 ] || return 1
    mode=$((8#$mode))
    if [ $((mode & 8#022)) -ne 0 ] && { [ "$path" = "$1" ] || [ $((mode & 8#1000)) -eq 0 ]; }; then
      return 1
    fi
    [ "$path" = / ] && return 0
    path="$(dirname "$path")"
  done
}
if [ -z "${MORLUX_ROOT:-}" ]; then
  (umask 022 && mkdir -p "$top/build/machine-root")
  MORLUX_ROOT="$(realpath "$top/build/machine-root")"
  if ! root_alone_changes "$MORLUX_ROOT"; then
    # A checkout that a user owns: the machine root goes where only root writes.
    MORLUX_ROOT=/var/lib/morlux-demo/machine-root
    (umask 022 && mkdir -p "$MORLUX_ROOT")
  fi
fi
export MORLUX_ROOT
# A machine root looks like a machine: the home folders' parent is never protected.
mkdir -p "$MORLUX_ROOT/home"
if [ $# -eq 0 ]; then
  image="$top/build/demo-volume.img"
  mnt="$top/build/demo-volume"
  if ! mountpoint -q "$mnt"; then
    [ -f "$image" ] || { truncate -s 256M "$image" && mkfs.ext4 -q -F "$image"; }
    mkdir -p "$mnt"
    mount -o loop "$image" "$mnt"
    trap 'umount "$mnt" 2>/dev/null || true' EXIT
  fi
  folder="$mnt/demo-folder"
  if [ ! -d "$folder" ]; then
    mkdir -p "$folder/notes"
    echo "a file that exists before the first backup" > "$folder/hello.txt"
    echo "another one, in a subfolder" > "$folder/notes/todo.txt"
  fi
else
  folder="$1"
fi
store="$MORLUX_ROOT/srv/tarvik-store"
"$top/build/service/MorluxDemoSetup" "$store" "$folder"

echo "Machine root: $MORLUX_ROOT"
echo "Protected:    $(cd "$folder" && pwd)"
echo "Store:        $store/.tarvik.data/"
echo "Log:          $MORLUX_ROOT/var/lib/Morlux/Tarvik/logs/MorluxSvc.log"
"$top/build/service/MorluxSvc" -d
