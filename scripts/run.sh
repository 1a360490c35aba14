#!/usr/bin/env bash
# Installs what is needed, builds, and runs the service in the console on a
# machine root inside the build folder. Ctrl-C stops it.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" "$top/build"

export MORLUX_ROOT="${MORLUX_ROOT:-$top/build/machine-root}"
mkdir -p "$MORLUX_ROOT"
echo "Machine root: $MORLUX_ROOT"
echo "Log: $MORLUX_ROOT/var/lib/Morlux/Tarvik/logs/MorluxSvc.log"
exec "$top/build/service/MorluxSvc" -d
