#!/usr/bin/env bash
# Includes run downward only: a file may include its own floor and the floors
# below it, never one above. Prints one line per include that runs upward and
# fails when there is any. Usage: check-includes.sh [source root]
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$root"

# The floors, lowest first, with the folders that make each of them. A test
# folder is on the floor it tests; the test support headers (tests/support and
# the headers of every test folder) may be included by any test.
floors='
platform   platform tests/platform
foundation foundation tests/foundation tests/streams
storage    storage tests/storage
catalog    catalog tests/catalog
service    service tests/service tests/engine tests/journal
shellkit   shellkit
programs   restore_browser setup options tray context_menu bench
programs   tests/browser tests/restore tests/setup tests/options tests/tray tests/context_menu tests/support
'

find . -mindepth 1 \( -name '.*' -o -name 'build*' \) -prune -o -type f \
     \( -name '*.h' -o -name '*.hpp' -o -name '*.c' -o -name '*.cc' -o -name '*.cpp' \) -print0 |
  sort -z | xargs -0 -r grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' |
  awk -v floors="$floors" '
    BEGIN {
      n = split(floors, rows, "\n")
      for (i = 1; i <= n; i++) {
        if (split(rows[i], word, " ") < 2) continue
        if (!(word[1] in rank)) rank[word[1]] = ++count
        for (j = 2; word[j] != ""; j++) folder[word[j]] = word[1]
      }
      bad = 0
    }
    # The floor of the longest listed folder that holds path, or "".
    function floorOf(path,    best, f) {
      best = ""
      for (f in folder)
        if (index(path, f "/") == 1 && length(f) > length(best)) best = f
      return best == "" ? "" : folder[best]
    }
    {
      file = $0; sub(/^\.\//, "", file); sub(/:.*/, "", file)
      rest = substr($0, length(file) + 4); line = rest; sub(/:.*/, "", line)
      included = rest; sub(/^[^"]*"/, "", included); sub(/".*/, "", included)
      if (included !~ /\//) next  # beside the file itself (a moc file, a local header)
      own = floorOf(file)
      if (own == "") { print file ":" line ": no floor for " file; bad = 1; next }
      if (included ~ /^tests\//) {
        if (file !~ /^tests\//) { print file ":" line ": includes the test header " included; bad = 1 }
        next
      }
      target = floorOf(included)
      if (target == "") { print file ":" line ": no floor for " included; bad = 1; next }
      if (rank[target] > rank[own]) {
        print file ":" line ": " own " includes " included " of the higher floor " target
        bad = 1
      }
    }
    END { exit bad }'
