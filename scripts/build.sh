#!/usr/bin/env bash
# Configures and builds one build tree.
#   scripts/build.sh release [target...]   optimised build in build/release
#   scripts/build.sh test [target...]      AddressSanitizer + UndefinedBehaviorSanitizer build in
#                                          build/test, its libraries shared so that the test
#                                          programs stay small
# With targets, only those are built (and what they need); without, everything: libraries,
# programs, test programs and benchmarks. Any compiler warning fails the build (KTL_WERROR=OFF in
# the environment lets a build with warnings through, for a look at all of them at once).
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
shift || true
case "$kind" in
  release) type=Release; san=OFF; shared=OFF ;;
  test) type=RelWithDebInfo; san=ON; shared=ON ;;
  *) echo "usage: $0 release|test [target...]" >&2; exit 2 ;;
esac
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S . -B "build/$kind" -G Ninja -DCMAKE_BUILD_TYPE=$type -DKTL_SANITIZE=$san -DKTL_SHARED_LIBS=$shared \
  -DKTL_WERROR=${KTL_WERROR:-ON} "${launcher[@]}" >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "build/$kind" "${targets[@]}"
