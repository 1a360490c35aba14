#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: when everything is present it changes nothing and asks no mirror.
set -euo pipefail

PACKAGES=(
  locales   # locale sources: the S3 date test builds a German locale
  openssl   # the certificate of the https S3 test
  nodejs    # runs s3rver, the S3 server of the tests (installed by them from npm)
  build-essential cmake ninja-build pkg-config ccache lld
  qt6-base-dev libqt6sql6-sqlite
  zlib1g-dev libcurl4-openssl-dev libssl-dev libexpat1-dev
  libblkid-dev libacl1-dev libsystemd-dev libsmbclient-dev
  systemd  # systemctl --root and systemd-analyze verify for the service tests
  libgtest-dev libgmock-dev libbenchmark-dev
  fortunes  # plain-text corpus of the stream benchmark
  e2fsprogs xfsprogs btrfs-progs util-linux acl sqlite3 procps
  samba smbclient passwd iproute2  # the SMB server of the NAS tests; useradd; ss
  # the tray's tests: an X display with an XEmbed tray, a session bus, clicks and pictures
  xvfb xauth trayer xdotool x11-utils imagemagick dbus dbus-x11 fonts-dejavu-core
  desktop-file-utils  # desktop-file-validate checks the file managers' menu entries
  openbox  # the restore browser's pictures: windows with their frames and titles
  xdg-utils  # xdg-open, which the restore browser's Open starts files with
)

# npm comes with some builds of nodejs; Debian's own package only where the
# command is missing, so that it never fights a nodejs that carries it.
if ! command -v npm >/dev/null; then
  PACKAGES+=(npm)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
