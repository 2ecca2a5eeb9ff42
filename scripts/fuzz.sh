#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs them side by side, as many at a time as there
# are cores, each on a copy of its seed corpus. Exits non-zero on any crash, leak or sanitizer
# report.
#   FUZZ_TOTAL        wall-clock budget of the whole run in seconds (default 300)
#   FUZZ_MIN_SECONDS  the least time every target runs (default 30)
# The targets run in waves of as many as there are cores, each target for
# max(FUZZ_MIN_SECONDS, FUZZ_TOTAL / waves) seconds, so a machine with more cores fuzzes each
# target longer in the same wall-clock time.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang++ >/dev/null || { echo "fuzz: clang++ not installed" >&2; exit 1; }
total=${FUZZ_TOTAL:-300}
min=${FUZZ_MIN_SECONDS:-30}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
# -O1 and line tables only: what a crash report needs, at a fraction of the build time.
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DKTL_FUZZ=ON -DKTL_TESTS=OFF -DKTL_WERROR=${KTL_WERROR:-ON} "${launcher[@]}" >/dev/null
if ! cmake --build build/fuzz --target help | grep -q '^fuzzers'; then
  echo "fuzz: no fuzz targets" >&2; exit 1
fi
cmake --build build/fuzz --target fuzzers
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A crashing input is kept here for the rerun: <program> <file>.
artifacts=$(pwd)/build/fuzz/artifacts
mkdir -p "$artifacts"
targets=()
for f in build/fuzz/fuzzers/*; do
  [ -x "$f" ] && [ -f "$f" ] && targets+=("$f")
done
cores=$(nproc)
# The targets run in waves of `cores`; the budget is shared among the waves.
waves=$(( (${#targets[@]} + cores - 1) / cores ))
secs=$(( total / waves ))
[ "$secs" -ge "$min" ] || secs=$min
echo "fuzz: ${#targets[@]} targets, ${secs}s each, $cores at a time"

# run_one <program>: fuzzes one target; its log and exit status land in $work.
run_one() {
  local f=$1 name rc=0 seeds
  name=$(basename "$f")
  mkdir -p "$work/$name"
  seeds=$(cat "build/fuzz/fuzzers/$name.corpus" 2>/dev/null || true)
  [ -n "$seeds" ] && [ -d "$seeds" ] && cp -r "$seeds"/. "$work/$name"/
  ASAN_OPTIONS=detect_leaks=1 "$f" -max_total_time="$secs" -rss_limit_mb=2048 \
    -artifact_prefix="$artifacts/$name-" "$work/$name" >"$work/$name.log" 2>&1 || rc=$?
  echo "$rc" >"$work/$name.status"
}
for f in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$cores" ]; do wait -n || true; done
  run_one "$f" &
done
wait
status=0
for f in "${targets[@]}"; do
  name=$(basename "$f")
  rc=$(cat "$work/$name.status" 2>/dev/null || echo missing)
  if [ "$rc" = 0 ]; then
    echo "fuzz: $name ran ${secs}s clean ($(grep -o 'Done [0-9]* runs' "$work/$name.log" | tail -1))"
  else
    echo "fuzz: $name FAILED (status $rc)"
    tail -n 60 "$work/$name.log"
    status=1
  fi
done
[ $status -eq 0 ] && echo "fuzz: all targets ran clean"
exit $status
