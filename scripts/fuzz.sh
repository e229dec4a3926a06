#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer and runs each for SECONDS (default 60).
#   scripts/fuzz.sh [SECONDS] [TARGET...]     (no target: every one in fuzz/)
# The seed corpus in fuzz/corpus/NAME is only read. New corpus entries go to
# build-fuzz/findings/NAME/corpus and crashes to build-fuzz/findings/NAME/crashes, so
# nothing lands in the repository unreviewed; a crash worth keeping is fixed and its
# input copied into fuzz/corpus/NAME as a regression.
# QV_FUZZ_PARALLEL targets run at once (default 2); QV_FUZZ_BUILD_JOBS limits the build.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true

bash scripts/setup.sh

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in fuzz/*.cpp; do
    name=$(basename "$f" .cpp)
    [ "$name" = replay_main ] || targets+=("$name")
  done
fi

build=${QV_FUZZ_BUILD_DIR:-build-fuzz}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DQV_FUZZ=ON -DQV_WERROR=OFF -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF >/dev/null
ninja -C "$build" -j "${QV_FUZZ_BUILD_JOBS:-4}" "${targets[@]/#/fuzz_}"

findings=$PWD/$build/findings
run_one() {
  local name=$1 seconds=$2 build=$3 findings=$4
  local dir=$findings/$name
  mkdir -p "$dir/corpus" "$dir/crashes"
  local log=$dir/last-run.log
  local status=0
  # Leaks are findings too, but only at the end of a run: -detect_leaks stays on.
  "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=8192 -print_final_stats=1 -artifact_prefix="$dir/crashes/" \
    "$dir/corpus" "fuzz/corpus/$name" >"$log" 2>&1 || status=$?
  local execs
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
  local crashes
  crashes=$(find "$dir/crashes" -type f | wc -l)
  printf '%-14s %4ss  executions %-10s crashes %s  exit %s\n' \
    "$name" "$seconds" "$execs" "$crashes" "$status" | tee -a "$findings/summary.txt"
}
export -f run_one
mkdir -p "$findings"
printf '%s\n' "${targets[@]}" |
  xargs -P "${QV_FUZZ_PARALLEL:-2}" -I{} bash -c 'run_one "$@"' _ {} "$seconds" "$build" "$findings"
echo "findings: $findings (summary.txt has every run)"
