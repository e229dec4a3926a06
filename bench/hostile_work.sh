#!/usr/bin/env bash
# What one user sets a running `quorveld daemon` doing through its API socket, the clients of
# tests/api/http/hostile_client.py run as user 65534; one daemon per binary given, side by
# side in one run, inside the whole-program sandbox against the machine's Nix:
#
#   tests/e2e/sandbox.sh -- bash bench/hostile_work.sh [--waiting | --paused] QUORVELD...
#
# --waiting: 60 window-0 GET /events/recent answers opened half a second apart while the
#   event memory turns over (together past the user's budget), then 300 HTTP/2 connections
#   of 100 window-0 GET /events/recent each, held for 100 s: the daemon's peak resident
#   growth over its idle size, root's slowest GET /status meanwhile, and what the client saw.
# --paused: a GET /events subscriber (HTTP/1.1, then HTTP/2) that reads nothing for 75 s
#   while 3000 events arrive, then reads up to an event sent after the pause: whether it got
#   it or was closed, and the WARN lines of what it missed.
# Without an option, both.
set -euo pipefail
runs="waiting paused"
case "${1:-}" in
  --waiting) runs=waiting; shift ;;
  --paused) runs=paused; shift ;;
esac
source "$(dirname "$0")/hostile_lib.sh" "${1:?quorveld binary}"
# nobody_client ARGS...: the hostile client as user 65534.
nobody_client() { as_user 65534 /usr/bin/python3 "$client" "$@"; }

waiting() {
  local base peak took slowest=0 asked=0 end r i told staggered_rss
  base=$(rss)
  peak=$base
  # The staggered answers: each over a memory 2000 events on from the last one's.
  mkfifo "$work/staggered.in" "$work/waiting.in"
  nobody_client recent "$api" h2 1 <"$work/staggered.in" >"$work/staggered.out" 2>&1 &
  local staggered=$!
  exec {to_staggered}>"$work/staggered.in"
  for i in $(seq 1 59); do
    feed 2000 $((10000 + 2000 * i))
    echo "open h2" >&"$to_staggered"
    sleep 0.5
  done
  feed 1000 200000
  staggered_rss=$(rss)
  nobody_client h2-waiting "$api" 300 100 <"$work/waiting.in" >"$work/waiting.out" 2>&1 &
  local crowd=$!
  exec {to_crowd}>"$work/waiting.in"
  watch_root 100 0.2
  exec {to_crowd}>&-
  wait "$crowd" || true
  told=$(tr '\n' ' ' <"$work/waiting.out")
  exec {to_staggered}>&-
  kill "$staggered" 2>/dev/null || true
  wait "$staggered" 2>/dev/null || true
  rm -f "$work/staggered.in" "$work/waiting.in"
  printf '  300 x 100 waiting streams: peak growth %d MB (%d kB idle, %d MB more with the staggered answers alone); root GET /status slowest %s s of %d; client: %s\n' \
    $(((peak - base) / 1024)) "$base" $(((staggered_rss - base) / 1024)) "$slowest" "$asked" "$told"
}

paused() {
  local mode warned got
  for mode in h1-events h2-events; do
    warned=$(grep -c 'Client missed fifo messages' "$work/daemon.err" || true)
    mkfifo "$work/paused.in"
    nobody_client "$mode" "$api" <"$work/paused.in" >"$work/paused.out" 2>&1 &
    local reader=$!
    exec {to_reader}>"$work/paused.in"
    wait_for 'grep -q subscribed "$work/paused.out"'
    feed 3000 300000 paused
    sleep 75
    feed 10 400000 after
    echo "read after400009.drv" >&"$to_reader"
    wait_for '[ "$(wc -l <"$work/paused.out")" -ge 2 ]'
    got=$(tail -n 1 "$work/paused.out")
    exec {to_reader}>&-
    wait "$reader" || true
    rm -f "$work/paused.in" "$work/paused.out"
    sleep 1
    printf '  %s paused 75 s: %s; WARN lines %d\n' "$mode" "$got" \
      $(($(grep -c 'Client missed fifo messages' "$work/daemon.err" || true) - warned))
  done
}

for binary in "$@"; do
  # The limits of the probe that found these clients: soft 1024, hard 4096.
  prlimit --nofile=1024:4096 "$binary" --nix-bin "$nix_bin" daemon >"$work/daemon.out" 2>"$work/daemon.err" &
  qv_pid=$!
  wait_for '[ -S "$logger" ] && [ -S "$api" ]' "$work/daemon.err"
  feed 10000
  wait_for '[ "$(curl -s --unix-socket "$api" http://l/events/recent | grep -o Seq9999)" = Seq9999 ]'
  echo "$binary (load $(cut -d' ' -f1-3 /proc/loadavg))"
  for run in $runs; do "$run"; done
  kill -TERM "$qv_pid"
  wait "$qv_pid" || true
  qv_pid=
done
