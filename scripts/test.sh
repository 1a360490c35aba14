#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: once in a plain build
# and once under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
"$top/scripts/install-deps.sh"

jobs="$(nproc)"
status=0
run_suite() {
  local dir="$1"; shift
  echo "== building $dir"
  "$top/scripts/build.sh" "$dir" "$@"
  echo "== testing $dir"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600) || status=1
}

run_suite "$top/build"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite "$top/build-asan" -DMORLUX_SANITIZE=address -DMORLUX_BENCH=OFF

# Only the engine and catalog programs run under ThreadSanitizer: they hold
# the threaded code (store jobs, the catalog's queue, the pending drain).
echo "== building $top/build-tsan"
"$top/scripts/build.sh" "$top/build-tsan" -DMORLUX_SANITIZE=thread -DMORLUX_BENCH=OFF
for program in "$top"/build-tsan/tests/engine_* "$top"/build-tsan/tests/catalog_*; do
  [ -f "$program" ] && [ -x "$program" ] || continue
  echo "== tsan $(basename "$program")"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$top/scripts/tsan.supp" \
    "$program" --gtest_brief=1 || status=1
done
exit $status
