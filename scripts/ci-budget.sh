#!/usr/bin/env bash
# Measures what `.ci/run` costs from a cold start: clones the repository (HEAD, or the commit
# given with -r) into a new folder, runs .ci/run there pinned to the given cores with the
# compiler cache off, and prints each phase's wall-clock and CPU time with the totals.
#   scripts/ci-budget.sh [-c <cpu list, default 0,1>] [-r <commit>] [-k]
# -k keeps the clone (its path is printed). The full log is <clone>/ci.log.
set -euo pipefail
cd "$(dirname "$0")/.."
cpus=0,1 ref=HEAD keep=0
while getopts "c:r:k" opt; do
  case $opt in
    c) cpus=$OPTARG ;;
    r) ref=$OPTARG ;;
    k) keep=1 ;;
    *) echo "usage: $0 [-c cpus] [-r commit] [-k]" >&2; exit 2 ;;
  esac
done
repo=$(pwd)
sha=$(git rev-parse --short "$ref")
work=$(mktemp -d "${TMPDIR:-/tmp}/ci-budget.XXXXXX")
[ "$keep" -eq 1 ] || trap 'rm -rf "$work"' EXIT
git clone -q "$repo" "$work/src"
git -C "$work/src" checkout -q "$sha"
ncpu=$(taskset -c "$cpus" nproc)
echo "ci-budget: $sha on cpus $cpus ($ncpu), compiler cache off, in $work/src"
start=$(date +%s)
rc=0
(cd "$work/src" && CCACHE_DISABLE=1 taskset -c "$cpus" bash .ci/run) >"$work/src/ci.log" 2>&1 || rc=$?
end=$(date +%s)
grep '^ci-phase:' "$work/src/ci.log" || true
awk '/^ci-phase:/ { for (i = 1; i <= NF; i++) { if ($i == "cpu") c += $(i + 1) } }
     END { printf "ci-budget: CPU time of all phases %.1f min\n", c / 60 }' "$work/src/ci.log"
echo "ci-budget: .ci/run wall $(( (end - start) / 60 )) min $(( (end - start) % 60 )) s, exit $rc"
log="${TMPDIR:-/tmp}/ci-budget-$sha-$ncpu.log"
cp "$work/src/ci.log" "$log"
echo "ci-budget: full log in $log"
[ "$keep" -eq 0 ] || echo "ci-budget: kept $work"
exit "$rc"
