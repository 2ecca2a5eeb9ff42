#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time
# (FUZZ_SECONDS, default 30) on a copy of its seed corpus. Exits non-zero on any crash.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang++ >/dev/null || { echo "fuzz: clang++ not installed, skipped"; exit 0; }
secs=${FUZZ_SECONDS:-30}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKTL_FUZZ=ON -DKTL_TESTS=OFF "${launcher[@]}" >/dev/null
if ! cmake --build build/fuzz --target help | grep -q '^fuzzers'; then
  echo "fuzz: no fuzz targets"; exit 0
fi
cmake --build build/fuzz --target fuzzers
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for f in build/fuzz/fuzzers/*; do
  [ -x "$f" ] && [ -f "$f" ] || continue
  name=$(basename "$f")
  mkdir -p "$work/$name"
  seeds=$(cat "build/fuzz/fuzzers/$name.corpus" 2>/dev/null || true)
  [ -n "$seeds" ] && [ -d "$seeds" ] && cp -r "$seeds"/. "$work/$name"/
  echo "fuzz: $name for ${secs}s"
  if ! ASAN_OPTIONS=detect_leaks=1 "$f" -max_total_time="$secs" -rss_limit_mb=2048 \
       -artifact_prefix="$work/" "$work/$name" >"$work/$name.log" 2>&1; then
    tail -n 60 "$work/$name.log"; status=1
  fi
done
[ $status -eq 0 ] && echo "fuzz: all targets ran clean"
exit $status
