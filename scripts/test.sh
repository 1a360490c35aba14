#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: once in a plain build
# and once under AddressSanitizer and UndefinedBehaviorSanitizer; then the
# engine and catalog programs under ThreadSanitizer.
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

# The engine and catalog programs run under ThreadSanitizer and must be clean:
# the first report ends the program and fails the run. A report from a
# service process a test starts fails the run too.
echo "== building $top/build-tsan"
MORLUX_TARGET=morlux_tsan_suite \
  "$top/scripts/build.sh" "$top/build-tsan" -DMORLUX_SANITIZE=thread -DMORLUX_BENCH=OFF
tsan_log="$(mktemp)"
for program in "$top"/build-tsan/tests/engine_* "$top"/build-tsan/tests/catalog_*; do
  [ -f "$program" ] && [ -x "$program" ] || continue
  echo "== tsan $(basename "$program")"
  TSAN_OPTIONS="halt_on_error=1 suppressions=$top/scripts/tsan.supp" \
    "$program" --gtest_brief=1 2>&1 | tee "$tsan_log" || status=1
  if grep -q "WARNING: ThreadSanitizer" "$tsan_log"; then
    echo "ThreadSanitizer reported in $(basename "$program")"
    status=1
  fi
done
rm -f "$tsan_log"
exit $status
