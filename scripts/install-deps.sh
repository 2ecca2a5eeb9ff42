#!/usr/bin/env bash
# Installs, non-interactively, the Debian packages the build and the tests need.
# Only packages that are missing are installed.
set -euo pipefail
pkgs=(g++ cmake ninja-build ccache libgtest-dev libgmock-dev libbenchmark-dev
      libmd-dev flex libfl-dev sox twolame mpg123 clang clang-format libclang-rt-14-dev python3
      openjdk-17-jdk-headless
      flac opus-tools)  # flac, opus-tools (and twolame, mpg123): the benchmarks' peers
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
