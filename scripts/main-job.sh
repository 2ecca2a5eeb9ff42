#!/usr/bin/env bash
# The system's main job on a fresh machine: install what is missing, build the optimised
# programs, then run encserver and drive one encode of a generated sample through it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh release
echo "build complete: programs are in build/release"
