#!/usr/bin/env bash
# Configures and builds one build tree.
#   scripts/build.sh release   optimised build in build/release
#   scripts/build.sh test      AddressSanitizer + UndefinedBehaviorSanitizer build in build/test,
#                              its libraries shared so that the test programs stay small
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
case "$kind" in
  release) type=Release; san=OFF; shared=OFF ;;
  test) type=RelWithDebInfo; san=ON; shared=ON ;;
  *) echo "usage: $0 release|test" >&2; exit 2 ;;
esac
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S . -B "build/$kind" -G Ninja -DCMAKE_BUILD_TYPE=$type -DKTL_SANITIZE=$san -DKTL_SHARED_LIBS=$shared "${launcher[@]}" >/dev/null
cmake --build "build/$kind"
