# Shared by the restic comparison scripts (sourced, not run): the real source
# tree both tools work on, on a loop-mounted ext4 volume of its own.

package=libboost1.81-dev

install_restic() {
  command -v restic >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -q restic >/dev/null
}

# mount_tree_volume WORK SIZE: unpacks the package's files into WORK/mnt/tree
# on a SIZE image mounted at WORK/mnt, and prints the tree's size.
mount_tree_volume() {
  local work="$1" size="$2"
  (cd "$work" && apt-get download -q "$package" >/dev/null)
  truncate -s "$size" "$work/volume.img"
  mkfs.ext4 -q -F "$work/volume.img"
  mkdir -p "$work/mnt"
  mount -o loop "$work/volume.img" "$work/mnt"
  dpkg-deb -x "$work"/${package}_*.deb "$work/mnt/tree"
  files=$(find "$work/mnt/tree" -type f | wc -l)
  bytes=$(find "$work/mnt/tree" -type f -printf '%s\n' | awk '{s += $1} END {print s}')
  echo "tree: $package, $files files, $bytes bytes"
}
