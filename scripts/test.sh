#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs every unit and whole-program test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# The current-nix tests' Debian unstable root (made once per machine) is network-bound:
# make it while the build runs; those tests wait for it, or skip when it cannot be made.
nice bash scripts/current-nix-root.sh make &
build=${QV_BUILD_DIR:-build-test}
# The configuration of CMakePresets.json's "ci" preset.
cmake --preset ci -B "$build"
ninja -C "$build"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Two tests per core: much of a test's time is spent waiting on its processes, sockets
# and timers; on two cores this took 0.7 of the time of one test per core. (Four per core
# was quicker still, but starved the longest whole-program test to within a minute of
# its time-out.)
ctest --test-dir "$build" --output-on-failure -j "$(($(nproc) * 2))"
