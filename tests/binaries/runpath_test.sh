#!/usr/bin/env bash
# No program or module, in the build tree or installed, looks for libraries
# in a folder that depends on where it is run: every RUNPATH and RPATH entry
# is absolute or $ORIGIN-based (an empty entry is the working folder). And a
# build-tree program run from a folder holding a library it needs, planted
# there, does not load it.
# Usage: runpath_test.sh <build folder> <C compiler>
set -uo pipefail
build="$(cd "${1:?build folder}" && pwd)"
compiler="${2:?C compiler}"
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

is_elf_program_or_library() {
  [ "$(head -c 4 "$1" 2>/dev/null | od -An -c | tr -d ' ')" = '177ELF' ] &&
    readelf -h "$1" 2>/dev/null | grep -Eq 'Type:[[:space:]]+(EXEC|DYN)'
}

# Every RUNPATH and RPATH entry of each ELF program or library below the
# folder; an empty or relative one fails.
check_folder() {
  local folder="$1" checked=0 file kind value entry
  while IFS= read -r -d '' file; do
    is_elf_program_or_library "$file" || continue
    checked=$((checked + 1))
    while IFS=$'\t' read -r kind value; do
      # awk keeps empty fields, also a leading or trailing one.
      while IFS= read -r entry; do
        case "$entry" in
          /* | '$ORIGIN' | '$ORIGIN/'* | '${ORIGIN}' | '${ORIGIN}/'*) ;;
          *) fail "${file#"$folder"/}: $kind \"$value\" has the entry \"$entry\", neither absolute nor \$ORIGIN-based"
             break ;;
        esac
      done < <(awk -F: '{ if (NF == 0) print ""; for (i = 1; i <= NF; i++) print $i }' <<<"$value")
    done < <(readelf -d "$file" 2>/dev/null |
      sed -nE 's/.*\((RUNPATH|RPATH)\)[^[]*\[(.*)\]$/\1\t\2/p')
  done < <(find "$folder" -type d -name CMakeFiles -prune -o -type f \( -perm -u+x -o -name '*.so*' \) \
             ! -name '*.o' ! -name '*.a' -print0)
  echo "$folder: $checked programs and libraries checked"
  [ "$checked" -gt 0 ] || fail "no program or library found below $folder"
}

check_folder "$build"

# A staged install, as a package is made.
staged="$scratch/staged"
if DESTDIR="$staged" cmake --install "$build" --prefix /usr/local >"$scratch/install.log" 2>&1; then
  check_folder "$staged"
else
  fail "the staged install failed:"; cat "$scratch/install.log"
fi

# The attack: libacl.so.1 planted in the folder a root program is run from.
program="$build/service/morlux-settings"
plant="$scratch/plant"
mkdir -p "$plant"
marker="$scratch/loaded"
{
  printf '#include <fcntl.h>\n#include <unistd.h>\n'
  printf '__attribute__((constructor)) static void planted(void)\n'
  printf '{ int fd = open("%s", O_WRONLY | O_CREAT, 0600); if (fd >= 0) close(fd); }\n' "$marker"
  # Stand-ins for what the program takes from the real library.
  nm -D --undefined-only "$program" | awk '$2 ~ /@ACL_/ { split($2, name, "@"); print "int " name[1] "(void) { return -1; }" }'
} >"$plant/planted.c"
if ! "$compiler" -shared -fPIC -o "$plant/libacl.so.1" "$plant/planted.c"; then
  fail "the planted library could not be built"
else
  machine_root="$(mktemp -d)"
  # The planted library is one the loader takes when it looks there.
  (cd "$plant" && LD_LIBRARY_PATH=. MORLUX_ROOT="$machine_root" "$program" get STORE_ID >/dev/null 2>&1)
  if [ ! -e "$marker" ]; then
    fail "the planted library is not loaded even through LD_LIBRARY_PATH, so it shows nothing"
  fi
  rm -f "$marker"
  (cd "$plant" && MORLUX_ROOT="$machine_root" "$program" get STORE_ID >/dev/null 2>&1)
  if [ -e "$marker" ]; then
    fail "$program run by $(id -un) from $plant loaded the libacl.so.1 planted there"
  fi
  rm -rf "$machine_root"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "all RUNPATH entries are absolute or \$ORIGIN-based, and no planted library was loaded"
