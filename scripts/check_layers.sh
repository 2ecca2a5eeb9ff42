#!/usr/bin/env bash
# Checks the layering of the project's libraries in a configured build tree:
#   bash scripts/check_layers.sh <build dir>
# Writes the target graph with cmake --graphviz into a temporary folder (re-running the build
# tree's configure step) and runs scripts/check_layers.py on it and on the repository's sources
# (no include of another library's internal header, none of a library above or beside, none of a
# library a program or test helper does not link); exits with its status.
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: $0 <build dir>" >&2
  exit 2
fi
# A folder without a cache would be configured as a new, in-source build.
if [ ! -f "$1/CMakeCache.txt" ]; then
  echo "$0: $1 is not a configured build tree (no CMakeCache.txt)" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
if ! cmake --graphviz="$tmp/targets.dot" "$1" >"$tmp/cmake.log" 2>&1; then
  cat "$tmp/cmake.log" >&2
  exit 2
fi
status=0
python3 "$here/check_layers.py" "$tmp/targets.dot" --sources "$(dirname "$here")" || status=$?
exit "$status"
