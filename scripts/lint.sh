#!/usr/bin/env bash
# Static analysis: clang-tidy-14 with the checks of .clang-tidy over every .cpp under src/ (and
# the src/ headers they include), using the compile_commands.json of a build directory.
#   scripts/lint.sh [-j N] [-p BUILD_DIR] [path-regex]
#     -p BUILD_DIR  a configured build (default build-lint/, configured here with clang++-14;
#                   configuring is enough, nothing is compiled)
#     -j N          files checked at a time (default 1)
#     path-regex    only the sources whose path matches (e.g. 'src/docqueue/')
# Ends with the warnings per check and "N warnings"; exits 1 when there is any.
set -uo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

BUILD="$ROOT/build-lint"
JOBS=1
FILTER='.'
while [ $# -gt 0 ]; do
  case "$1" in
    -p) BUILD="$(cd "${2:?-p needs a directory}" && pwd)"; shift 2 ;;
    -j) JOBS="${2:?-j needs a number}"; shift 2 ;;
    -h|--help) sed -n '2,9p' "$0"; exit 0 ;;
    *) FILTER="$1"; shift ;;
  esac
done

TIDY="$(command -v clang-tidy-14 || true)"
[ -n "$TIDY" ] || { echo "clang-tidy-14 is missing: run scripts/setup-deps.sh" >&2; exit 2; }

# The default directory is configured every time, so that new sources are in the database.
if [ "$BUILD" = "$ROOT/build-lint" ] || [ ! -f "$BUILD/compile_commands.json" ]; then
  if ! cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      -DCMAKE_CXX_COMPILER=clang++-14 >"$BUILD.configure.log" 2>&1; then
    cat "$BUILD.configure.log" >&2
    exit 2
  fi
fi

mapfile -t files < <(find src -name '*.cpp' | sort | grep -E -- "$FILTER")
[ ${#files[@]} -gt 0 ] || { echo "no sources match $FILTER" >&2; exit 2; }

out="$BUILD/lint.log"
printf '%s\n' "${files[@]}" |
  xargs -P "$JOBS" -I{} "$TIDY" -p "$BUILD" --quiet {} 2>/dev/null >"$out"

# A warning in a header is reported once per file that includes it: count each place once.
warnings="$(grep -E '^[^ ].*:[0-9]+:[0-9]+: (warning|error): ' "$out" | sort -u)"
if [ -z "$warnings" ]; then
  echo "0 warnings (${#files[@]} files)"
  exit 0
fi
# Print every distinct warning with the lines that follow it (source line and caret).
awk '
  /^[^ ].*:[0-9]+:[0-9]+: (warning|error): / { keep = !seen[$0]++ }
  keep { print }
' "$out"
echo
echo "$warnings" | grep -oE '\[[A-Za-z0-9.,-]+\]$' | sort | uniq -c | sort -rn
n=$(echo "$warnings" | wc -l)
echo "$n warnings (${#files[@]} files)"
exit 1
