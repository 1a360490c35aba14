#!/usr/bin/env bash
# Installs what is needed, builds, and runs the service in the console on a
# machine root inside the build folder. Ctrl-C stops it.
#
#   scripts/run.sh [folder to protect]     (default: build/demo-folder)
#
# On first use it sets up a store id, a folder store below the machine root
# and the protected folder; later runs keep them (a new folder is added).
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" "$top/build"

export MORLUX_ROOT="${MORLUX_ROOT:-$top/build/machine-root}"
mkdir -p "$MORLUX_ROOT"
folder="${1:-$top/build/demo-folder}"
if [ $# -eq 0 ] && [ ! -d "$folder" ]; then
  mkdir -p "$folder/notes"
  echo "a file that exists before the first backup" > "$folder/hello.txt"
  echo "another one, in a subfolder" > "$folder/notes/todo.txt"
fi
store="$MORLUX_ROOT/srv/tarvik-store"
"$top/build/service/MorluxDemoSetup" "$store" "$folder"

echo "Machine root: $MORLUX_ROOT"
echo "Protected:    $(cd "$folder" && pwd)"
echo "Store:        $store/.tarvik.data/"
echo "Log:          $MORLUX_ROOT/var/lib/Morlux/Tarvik/logs/MorluxSvc.log"
if [ "$(id -u)" -ne 0 ]; then
  echo "note: watching a volume's changes needs root; run it with sudo" >&2
fi
exec "$top/build/service/MorluxSvc" -d
