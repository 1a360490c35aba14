#!/usr/bin/env bash
# The include check passes on the source tree, and on a copy of it with
# includes that run upward it fails with one line for each of them and only
# them. Usage: check_includes_test.sh <source root>
set -uo pipefail
source_root="$(cd "${1:?source root}" && pwd)"
check="$source_root/scripts/check-includes.sh"
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

if ! output="$("$check" "$source_root" 2>&1)"; then
  fail "the source tree does not pass:"; echo "$output"
fi

copy="$(mktemp -d)"
trap 'rm -rf "$copy"' EXIT
(cd "$source_root" &&
  find . -mindepth 1 \( -name '.*' -o -name 'build*' \) -prune -o -type f \( -name '*.h' -o -name '*.cpp' \) -print0 |
  xargs -0 -r cp --parents -t "$copy")
if ! output="$("$check" "$copy" 2>&1)"; then
  fail "the copy does not pass before it is changed:"; echo "$output"
fi

# file | include added at its end | line the check must print ('' when none)
cases='
tests/catalog/catalog_test.cpp|service/DirScanner.h|catalog includes service/DirScanner.h of the higher floor service
tests/streams/file_streams_test.cpp|storage/IStore.h|foundation includes storage/IStore.h of the higher floor storage
platform/DurableFile.cpp|foundation/Registry.h|platform includes foundation/Registry.h of the higher floor foundation
storage/FileStore.cpp|catalog/DBCatalog.h|storage includes catalog/DBCatalog.h of the higher floor catalog
catalog/DBCatalog.cpp|tests/catalog/CatalogTestSupport.h|includes the test header tests/catalog/CatalogTestSupport.h
newfloor/Thing.cpp|platform/UniqueFd.h|no floor for newfloor/Thing.cpp
service/BackupEngine.cpp|catalog/DBCatalog.h|
tests/storage/file_store_test.cpp|tests/engine/EngineTestSupport.h|
setup/SetupSaver.cpp|restore_browser/CmdClient.h|
'
expected=0
while IFS='|' read -r file include message; do
  [ -n "$file" ] || continue
  mkdir -p "$copy/$(dirname "$file")"
  echo "#include \"$include\"" >>"$copy/$file"
  [ -n "$message" ] || continue
  expected=$((expected + 1))
  line="$(wc -l <"$copy/$file")"
  want="$file:$line: $message"
  grep -qxF "$want" <("$check" "$copy" 2>&1) || fail "not reported: $want"
done <<<"$cases"

output="$("$check" "$copy" 2>&1)"
status=$?
[ "$status" -ne 0 ] || fail "the check passes a tree with includes that run upward"
reported="$(grep -c . <<<"$output")"
[ "$reported" -eq "$expected" ] || { fail "$reported lines reported, $expected expected:"; echo "$output"; }

[ "$failures" -eq 0 ] && echo "passed"
exit "$((failures > 0))"
