#!/usr/bin/env bash
# Installs what is missing, then builds and tests as CI does (CMakePresets.json):
#   ci         sanitized -O0 build (g++): every unit test, each fuzz target's corpus
#              replayed, and the whole-program tests (e2e.*);
#   optimised  the program as users build it (-O2): the whole-program tests run against
#              it too (e2e.optimised.*);
#   tsan       clang with ThreadSanitizer: the unit tests of the concurrency core, and each
#              fuzz target's corpus replayed as clang builds it.
# Build trees: QV_BUILD_DIR (build-test), QV_OPTIMISED_BUILD_DIR (build-optimised),
# QV_TSAN_BUILD_DIR (build-tsan).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# The current-nix tests' Debian unstable root (made once per machine) is network-bound:
# make it while the build runs; those tests wait for it, or skip when it cannot be made.
nice bash scripts/current-nix-root.sh make &
build=${QV_BUILD_DIR:-build-test}
optimised=${QV_OPTIMISED_BUILD_DIR:-build-optimised}
tsan=${QV_TSAN_BUILD_DIR:-build-tsan}
started=$SECONDS
step() { echo "=== $* ($((SECONDS - started)) s)"; }

step configure
configures=()
cmake --preset ci -B "$build" -DQV_E2E_OPTIMISED_QUORVELD="$PWD/$optimised/src/main/quorveld" >/dev/null &
configures+=($!)
cmake --preset optimised -B "$optimised" >/dev/null &
configures+=($!)
cmake --preset tsan -B "$tsan" >/dev/null &
configures+=($!)
for job in "${configures[@]}"; do wait "$job"; done
source scripts/hugepages.sh
mapfile -t build_env < <(hugepage_env "$build/hugepages")
# One compiler per core, not ninja's default of two more: each has a working set of
# hundreds of MB, and on two cores four at once took a fifth more CPU time and longer.
jobs=$(nproc)

# The clang tree's programs are needed only at the end: it is built beside everything
# else in the idle scheduling class, so that it runs only in the time the other steps
# leave idle (the links and last large units that end each build, the waits of the
# tests) and never takes a core from them.
chrt --idle 0 env "${build_env[@]}" ninja -C "$tsan" -j "$jobs" test_programs >"$tsan/build.log" 2>&1 &
tsan_build=$!
trap 'kill "$tsan_build" 2>/dev/null || true' EXIT

# The ci tree's tests run the optimised program too, so both are built before them.
step build optimised
env "${build_env[@]}" ninja -C "$optimised" -j "$jobs" quorveld
step build ci
env "${build_env[@]}" ninja -C "$build" -j "$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Two tests per core: much of a test's time is spent waiting on its processes, sockets
# and timers; on two cores this took 0.7 of the time of one test per core. (Four per core
# was quicker still, but starved the longest whole-program test to within a minute of
# its time-out.) For the same reason the clang tree may still be building beside them:
# their time limits allow a compile beside.
step "test ci, and build tsan beside it"
ci_log=$build/ci-tests.log
ctest --test-dir "$build" --output-on-failure -j "$((jobs * 2))" >"$ci_log" 2>&1 &
ci_tests=$!
failed=0
if wait "$tsan_build"; then
  step test tsan
  # Two per core once the ci tree's tests have ended (these wait on timers and sockets
  # as those do), one per core beside them.
  tsan_jobs=$jobs
  kill -0 "$ci_tests" 2>/dev/null || tsan_jobs=$((jobs * 2))
  ctest --test-dir "$tsan" --output-on-failure -j "$tsan_jobs" || failed=1
else
  cat "$tsan/build.log"
  failed=1
fi
step "test ci: waiting for it to end"
wait "$ci_tests" || failed=1
cat "$ci_log"
step done
exit "$failed"
