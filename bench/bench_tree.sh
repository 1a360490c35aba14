# Shared by the restic comparison scripts (sourced, not run): the real source
# tree both tools work on, on a loop-mounted ext4 volume of its own.
# BENCH_TREE picks the tree: boost (default), the installed files of Debian's
# Boost headers package, or linux, the unpacked Linux 6.1 source of Debian's
# linux-source-6.1 package. Downloaded packages are kept in BENCH_CACHE.

BENCH_TREE="${BENCH_TREE:-boost}"
BENCH_CACHE="${BENCH_CACHE:-/var/cache/morlux-bench}"
case "$BENCH_TREE" in
  boost) package=libboost1.81-dev ;;
  linux) package=linux-source-6.1 ;;
  *) echo "BENCH_TREE must be boost or linux" >&2; exit 2 ;;
esac

# need_built PROGRAM...: stops when a program of the build is missing.
need_built() {
  local program
  for program; do
    [ -x "$program" ] || { echo "build first: $program is missing" >&2; exit 1; }
  done
}

install_restic() {
  command -v restic >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -q restic >/dev/null
}

# The package's .deb, downloaded once.
tree_package() {
  mkdir -p "$BENCH_CACHE"
  ls "$BENCH_CACHE"/${package}_*.deb >/dev/null 2>&1 || (cd "$BENCH_CACHE" && apt-get download -q "$package" >/dev/null)
  ls "$BENCH_CACHE"/${package}_*.deb | head -1
}

# unpack_tree DEST: the tree's files below DEST.
unpack_tree() {
  local dest="$1" deb
  deb="$(tree_package)"
  case "$BENCH_TREE" in
    boost) dpkg-deb -x "$deb" "$dest" ;;
    linux)
      local staging; staging="$(mktemp -d /var/tmp/morlux-linux-deb.XXXXXX)"
      dpkg-deb -x "$deb" "$staging"
      mkdir -p "$dest"
      tar -xJf "$staging"/usr/src/linux-source-6.1.tar.xz -C "$dest"
      rm -rf "$staging" ;;
  esac
}

# mount_tree_volume WORK SIZE: unpacks the tree into WORK/mnt/tree on a SIZE
# image mounted at WORK/mnt, and prints the tree's size.
mount_tree_volume() {
  local work="$1" size="$2"
  truncate -s "$size" "$work/volume.img"
  mkfs.ext4 -q -F "$work/volume.img"
  mkdir -p "$work/mnt"
  mount -o loop "$work/volume.img" "$work/mnt"
  unpack_tree "$work/mnt/tree"
  # The unpacked tree's writes reach the disk before anything is timed, so
  # neither tool pays for them in its own syncs.
  sync
  files=$(find "$work/mnt/tree" -type f | wc -l)
  bytes=$(find "$work/mnt/tree" -type f -printf '%s\n' | awk '{s += $1} END {print s}')
  echo "tree: $package, $files files, $bytes bytes"
}

# mount_store_volume WORK SIZE: an empty ext4 volume of SIZE at WORK/stores,
# where both tools keep what they store (ours in ours/, restic's repository
# in restic/): the same volume for both, and not the machine's own disk,
# whose make-up (journal, discard) would count for whoever writes more files.
# BENCH_STORE=disk keeps both in a folder on the machine's disk instead.
mount_store_volume() {
  local work="$1" size="$2"
  if [ "${BENCH_STORE:-volume}" = disk ]; then
    mkdir -p "$work/stores"
    echo "stores: a folder on the machine's disk"
    return
  fi
  echo "stores: an ext4 volume of $size of their own"
  truncate -s "$size" "$work/stores.img"
  mkfs.ext4 -q -F "$work/stores.img"
  mkdir -p "$work/stores"
  mount -o loop "$work/stores.img" "$work/stores"
}
