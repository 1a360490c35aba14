#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: once in a plain build
# and once under AddressSanitizer and UndefinedBehaviorSanitizer; then the
# engine and catalog programs under ThreadSanitizer.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
# Includes run downward only; a layering fault fails the run before any build.
"$top/scripts/check-includes.sh"
"$top/scripts/install-deps.sh"

jobs="$(nproc)"
status=0
started=$SECONDS
stage_done() { echo "== $1 done after $((SECONDS - started)) s"; }
run_suite() {
  local dir="$1"; shift
  echo "== building $dir"
  "$top/scripts/build.sh" "$dir" "$@"
  stage_done "building $dir"
  echo "== testing $dir"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600) || status=1
  stage_done "testing $dir"
}
# The builds keep line tables only: enough for the stacks of the sanitizers'
# reports and of a crash, and much quicker to compile and link than full debug
# information. No stage runs the benchmarks, so none builds them.
plain_flags=(-DMORLUX_BENCH=OFF "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
             "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
sanitizer_flags=(-DMORLUX_BENCH=OFF "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
                 "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")

run_suite "$top/build" "${plain_flags[@]}"
# The sanitizer's own record of dynamic TLS goes stale with this glibc, and
# its leak check at exit then reads a bogus range and dies now and then
# ("Tracer caught signal 11") in a program that did nothing wrong. Without
# the record, those blocks are still reached through each thread's DTV.
ASAN_OPTIONS=detect_leaks=1:intercept_tls_get_addr=0 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite "$top/build-asan" -DMORLUX_SANITIZE=address "${sanitizer_flags[@]}"

# The engine and catalog programs run under ThreadSanitizer and must be clean:
# the first report ends the program and fails the run. A report from a
# service process a test starts fails the run too.
echo "== building $top/build-tsan"
MORLUX_TARGET=morlux_tsan_suite \
  "$top/scripts/build.sh" "$top/build-tsan" -DMORLUX_SANITIZE=thread "${sanitizer_flags[@]}"
stage_done "building $top/build-tsan"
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
stage_done "thread-sanitizer runs"
exit $status
