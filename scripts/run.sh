#!/usr/bin/env bash
# Installs what is missing, builds quorveld and runs it in a private mount
# namespace against the machine's Nix, leaving the host untouched.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${QV_BUILD_DIR:-build-release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF
ninja -C "$build" quorveld
exec tests/e2e/sandbox.sh -- "$build/src/main/quorveld" "${@:-version}"
