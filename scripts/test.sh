#!/usr/bin/env bash
# Installs what is missing, then builds and tests as CI does (CMakePresets.json):
#   ci         sanitized -O0 build: every unit test, each fuzz target's corpus replayed, and
#              the whole-program tests (e2e.*);
#   optimised  the program as users build it (-O2): the whole-program tests run against
#              it too (e2e.optimised.*); of its unit tests, only the one a sanitized
#              process cannot run is built and run (optimised.*);
#   fuzz       the fuzz targets built by clang with libFuzzer: each corpus replayed.
# Build trees: QV_BUILD_DIR (build-test), QV_OPTIMISED_BUILD_DIR (build-optimised),
# QV_FUZZ_BUILD_DIR (build-fuzz-ci).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# The current-nix tests' Debian unstable root (made once per machine) is network-bound:
# make it while the build runs; those tests wait for it, or skip when it cannot be made.
nice bash scripts/current-nix-root.sh make &
build=${QV_BUILD_DIR:-build-test}
optimised=${QV_OPTIMISED_BUILD_DIR:-build-optimised}
fuzz=${QV_FUZZ_BUILD_DIR:-build-fuzz-ci}
started=$SECONDS
step() { echo "=== $* ($((SECONDS - started)) s)"; }

step configure
cmake --preset ci -B "$build" -DQV_E2E_OPTIMISED_QUORVELD="$PWD/$optimised/src/main/quorveld" \
  -DQV_OPTIMISED_LOGGER_TESTS="$PWD/$optimised/tests/api/logger/api_logger_tests" >/dev/null
cmake --preset optimised -B "$optimised" >/dev/null
cmake --preset fuzz -B "$fuzz" >/dev/null

step build ci
ninja -C "$build"
step build optimised
ninja -C "$optimised" quorveld api_logger_tests
step build fuzz
ninja -C "$fuzz" fuzz_targets

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
step test fuzz
ctest --test-dir "$fuzz" --output-on-failure -j "$(nproc)"
# Two tests per core: much of a test's time is spent waiting on its processes, sockets
# and timers; on two cores this took 0.7 of the time of one test per core. (Four per core
# was quicker still, but starved the longest whole-program test to within a minute of
# its time-out.)
step test ci
ctest --test-dir "$build" --output-on-failure -j "$(($(nproc) * 2))"
step done
