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

# The engine and catalog programs run under ThreadSanitizer; a failing test
# fails the run. Two things blind it in some programs, whose reports are shown
# but do not fail the run (every other program must be clean):
# - Qt's libraries are not built with it, so what QThreadPool and
#   QWaitCondition order inside them is unseen (a twenty-line QThreadPool
#   program gets such reports too);
# - loop-volume tests fork (mount, mkfs) while threads run, which it does not
#   support (die_after_fork=0 lets them go on; its lock tracking suffers).
report_only=" engine_backup_pass_test engine_service_restart_test engine_journal_processor_test catalog_versions_test catalog_dentries_test "
echo "== building $top/build-tsan"
"$top/scripts/build.sh" "$top/build-tsan" -DMORLUX_SANITIZE=thread -DMORLUX_BENCH=OFF
for program in "$top"/build-tsan/tests/engine_* "$top"/build-tsan/tests/catalog_*; do
  [ -f "$program" ] && [ -x "$program" ] || continue
  name="$(basename "$program")"
  echo "== tsan $name"
  if [[ "$report_only" == *" $name "* ]]; then
    TSAN_OPTIONS="die_after_fork=0 halt_on_error=0 exitcode=0 report_mutex_bugs=0 suppressions=$top/scripts/tsan.supp" \
      "$program" --gtest_brief=1 || status=1
  else
    TSAN_OPTIONS="die_after_fork=0 halt_on_error=1 suppressions=$top/scripts/tsan.supp" \
      "$program" --gtest_brief=1 || status=1
  fi
done
exit $status
