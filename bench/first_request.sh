#!/usr/bin/env bash
# What an idle `quorveld daemon` makes the first request after a quiet spell wait for: the
# major page faults (pages read back from disk) and the time of a `GET /status` after
# IDLE seconds without a request (default 120), and of the next one, at once, warm. The
# programs named run side by side, each in a sandbox of its own against the machine's Nix,
# started a little apart so that their requests do not meet; the last lines are the medians
# of the rounds.
#
#   bash bench/first_request.sh [RUNS] QUORVELD [QUORVELD...]   (as root; default 5 runs)
#       (IDLE=seconds in the environment sets the quiet spell)
#
# Each daemon answers a few requests once it has spawned nix-daemon (so that what a request
# runs has been run before), waits IDLE seconds, and then reads its major faults
# (/proc/PID/stat) around each of the two requests; curl times each one (time_total).
# Run the programs from a disk, not a tmpfs: a file in memory never faults from disk.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=5
if [[ ${1:-} =~ ^[0-9]+$ ]]; then runs=$1; shift; fi
(($# > 0)) || { echo "usage: $0 [RUNS] QUORVELD..." >&2; exit 2; }
idle=${IDLE:-120}
programs=()
for qv in "$@"; do programs+=("$(realpath "$qv")"); done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
nix_bin=$(dirname "$(command -v nix-daemon)")

for ((run = 1; run <= runs; run++)); do
  pids=()
  for qv in "${programs[@]}"; do
    tests/e2e/sandbox.sh -- bash -c '
      set -euo pipefail
      work=$0 nix_bin=$1 qv=$2 idle=$3
      QUORVELD=$qv
      source tests/e2e/lib.sh
      log=$(mktemp "$work/daemon.XXXXXX")
      printf "substituters =\nsandbox = false\nbuild-users-group =\n" > /etc/nix/nix.custom.conf
      "$qv" --nix-bin "$nix_bin" daemon 2> "$log" & pid=$!
      wait_for "grep -q \"Spawned nix-daemon\" \"\$log\"" "$log"
      get() {
        curl -sf -o /dev/null -w "%{time_total}" --unix-socket /nix/var/quorvel/quorveld.socket \
          http://localhost/status
      }
      faults() { sed "s/.*) //" /proc/$pid/stat | cut -d" " -f10; }
      for _ in 1 2 3; do get > /dev/null; done
      sleep "$idle"
      for label in first warm; do
        before=$(faults)
        seconds=$(get)
        echo "$qv $label: majflt $(($(faults) - before)) ms $(awk -v s="$seconds" "BEGIN{print s * 1000}")"
      done >> "$work/figures"
      kill -TERM $pid; wait $pid 2>/dev/null || true
    ' "$work" "$nix_bin" "$qv" "$idle" &
    pids+=($!)
    sleep 10
  done
  for pid in "${pids[@]}"; do wait "$pid"; done
done

echo "medians of $runs runs, after ${idle} s idle:"
/usr/bin/python3 bench/medians.py "$work/figures"
