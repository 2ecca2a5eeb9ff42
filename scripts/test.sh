#!/usr/bin/env bash
# Installs what is missing, builds the sanitizer build and runs the whole test suite, then the
# server tests once more on the optimised build. Exits non-zero on any failure.
# Each step prints a "ci-phase:" line with its wall-clock and CPU time (scripts/ci-budget.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/phase.sh
phase install bash scripts/install-deps.sh
# Every source in clang-format's layout (generated tables aside).
phase format-check bash scripts/check_format.sh
phase build-test bash scripts/build.sh test
# The library graph: no cycle, and no library linking one of its own layer or above.
phase layer-check bash scripts/check_layers.sh build/test
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Twice as many tests at a time as cores: the server tests spend much of their time waiting on
# sockets and child processes, and would otherwise hold a core idle.
jobs=$(( $(nproc) * 2 ))
phase ctest-test ctest --test-dir build/test --output-on-failure -j "$jobs" --timeout 600
# The server tests (labels port4444, port4442) again on the optimised build, which builds only
# their programs: a test that passes only while the sanitizers slow the encoder down fails here.
phase build-release bash scripts/build.sh release ktl_server_tests
# They run one at a time (each holds its port) and mostly wait, so the fuzz targets run beside
# them; the step fails when either fails.
release_log=$(mktemp)
phase ctest-release ctest --test-dir build/release -L 'port4444|port4442' --output-on-failure -j "$jobs" \
  --timeout 600 >"$release_log" 2>&1 &
release=$!
fuzz_rc=0
if [ -x scripts/fuzz.sh ]; then phase fuzz bash scripts/fuzz.sh || fuzz_rc=$?; fi
release_rc=0
wait "$release" || release_rc=$?
cat "$release_log"
rm -f "$release_log"
[ "$release_rc" -eq 0 ] && [ "$fuzz_rc" -eq 0 ]
