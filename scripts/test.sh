#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs every unit and whole-program test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${QV_BUILD_DIR:-build-test}
# The configuration of CMakePresets.json's "ci" preset.
cmake --preset ci -B "$build"
ninja -C "$build"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
