#!/usr/bin/env bash
# Resident memory and open descriptors of a running `quorveld daemon`, and the time a root
# client's GET /status takes, before, during (the peak; the answer time a second in)
# and after each hostile client of its API socket, the clients of
# tests/api/http/hostile_client.py run as user 65534; then one user holding 1030 event
# streams, and 90 connections of 50 fresh version requests each to an installer that never
# answers; then two users each holding 480 connections that ask for the recent events and
# read nothing. One daemon per binary given, side by side in one run. Runs inside the
# whole-program sandbox, against the machine's Nix:
#
#   tests/e2e/sandbox.sh -- bash bench/hostile_api.sh [--unread-recent] QUORVELD...
#
# --unread-recent runs only the last measurement.
set -euo pipefail
only_recent=
if [ "${1:-}" = --unread-recent ]; then
  only_recent=1
  shift
fi
source "$(dirname "$0")/hostile_lib.sh" "${1:?quorveld binary}"
connections=$(ordinary_user_copy "$src/tests/e2e/hostile_client.py" connections.py)

# The installer's address takes connections and never answers: each fetch waits its 5 s.
silent_listener

# "after" is read past the runtime's keep-alive (10 s), once the threads a client made
# busy have ended and given back what they held.
settle() { sleep 12; }
sample() { echo "$(rss) kB $(fds) fds ($(sockets) sockets) $(answer) s"; }

# The peak of `sample` while the client in $cpid runs, for at most 12 s.
peak() {
  local best=0 most=0 socks=0 took=none r n k i
  for i in $(seq 1 60); do
    r=$(rss) n=$(fds) k=$(sockets)
    [ "$r" -gt "$best" ] && best=$r
    [ "$n" -gt "$most" ] && most=$n
    [ "$k" -gt "$socks" ] && socks=$k
    [ "$i" -eq 5 ] && took=$(answer)
    kill -0 "$cpid" 2>/dev/null || break
    sleep 0.2
  done
  [ "$took" = none ] && took=$(answer)
  echo "$best kB $most fds ($socks sockets) $took s"
}

# Two users (65534 and 65533), each holding 480 connections (its share of the 960 beside
# root's reserve) that ask for the recent events (about 3 MB) and read nothing: over
# HTTP/1.1, and over HTTP/2 with a stream window of 0. For 20 s from the first connection:
# the daemon's peak resident growth, and the slowest of root's GET /status, asked one after
# the other meanwhile.
unread_recent() {
  local proto user base peak took slowest asked end r cpids hold
  for proto in h1 h2; do
    base=$(rss)
    mkfifo "$work/in"
    cpids=()
    for user in 65534 65533; do
      as_user "$user" /usr/bin/python3 "$client" recent "$api" "$proto" 480 \
        <"$work/in" >"$work/recent.$user" 2>&1 &
      cpids+=($!)
    done
    exec {hold}>"$work/in"
    peak=$base slowest=0 asked=0
    watch_root 20 0.1
    local told
    told=$(cat "$work/recent.65534" "$work/recent.65533" | tr '\n' ' ')
    exec {hold}>&-
    for p in "${cpids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait "${cpids[@]}" 2>/dev/null || true
    rm -f "$work/in"
    settle
    printf '  unread /events/recent %s: peak growth %d MB (%d kB before); root GET /status slowest %s s of %d; clients: %s; after %s\n' \
      "$proto" $(((peak - base) / 1024)) "$base" "$slowest" "$asked" "$told" "$(sample)"
  done
}

for binary in "$@"; do
  # The limits of the probe that found these clients: soft 1024, hard 4096.
  prlimit --nofile=1024:4096 "$binary" --nix-bin "$nix_bin" --install-quorvelhaus-addr "$silent_addr" daemon \
    >"$work/daemon.out" 2>"$work/daemon.err" &
  qv_pid=$!
  wait_for '[ -S "$logger" ] && [ -S "$api" ]' "$work/daemon.err"
  feed 10000
  wait_for '[ "$(curl -s --unix-socket "$api" http://l/events/recent | grep -o Seq9999)" = Seq9999 ]'
  echo "$binary"
  if [ -n "$only_recent" ]; then
    unread_recent
    kill -TERM "$qv_pid"
    wait "$qv_pid" || true
    qv_pid=
    continue
  fi
  # How many clients at once, the mode and its arguments.
  for run in "4 h2-flood" "4 h2-events" "4 h2-recent" "4 h1-recent" "4 h2-goaway" "4 h1-chunk-ext GET /status" \
    "20 h2-reset-flood /status 10" "1 h1-events-leave 300"; do
    read -r count mode args <<<"$run"
    before=$(sample)
    mkfifo "$work/in"
    cpids=()
    for _ in $(seq 1 "$count"); do
      # shellcheck disable=SC2086 # the arguments are words
      as_user 65534 /usr/bin/python3 "$client" "$mode" "$api" $args \
        <"$work/in" >>"$work/client.out" 2>&1 &
      cpids+=($!)
    done
    exec {hold}>"$work/in"
    cpid=${cpids[0]}
    feeder=
    if [ "$mode" = h2-events ]; then
      feed 200000 &
      feeder=$!
    fi
    during=$(peak)
    exec {hold}>&-
    for p in "${cpids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait "${cpids[@]}" $feeder 2>/dev/null || true
    rm -f "$work/in"
    settle
    printf '  %-14s before %-40s during %-40s after %s\n' "$mode" "$before" "$during" "$(sample)"
  done

  # One user's event streams, beyond its share of the connections.
  before=$(sample)
  coproc streams { as_user 65534 /usr/bin/python3 "$connections" "$api" streams 1030; }
  cpid=$streams_PID
  read -r -t 150 got <&"${streams[0]}" || got="no answer"
  during=$(sample)
  eval "exec ${streams[1]}>&-"
  wait "$cpid" || true
  settle
  printf '  %-10s %s: before %s; during %s; after %s\n' streams "$got" "$before" "$during" "$(sample)"

  # Fresh version requests, each waiting for the silent installer.
  before=$(sample)
  fresh=()
  for _ in $(seq 1 90); do
    as_user 65534 /usr/bin/python3 "$client" h2-fresh "$api" >/dev/null 2>&1 &
    fresh+=($!)
  done
  cpid=${fresh[0]}
  during=$(peak)
  wait "${fresh[@]}" || true
  settle
  printf '  %-10s before %s; during %s; after %s\n' h2-fresh "$before" "$during" "$(sample)"

  unread_recent

  kill -TERM "$qv_pid"
  wait "$qv_pid" || true
  qv_pid=
done
