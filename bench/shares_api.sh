#!/usr/bin/env bash
# How the API socket shares itself among hostile users, one daemon per binary given, side
# by side in one run; the clients of tests/api/http/hostile_client.py run as ordinary users.
#
#   busy     At 1024:4096 descriptors (1024 connections, a pool of 960): two users each
#            holding 480 HTTP/2 connections whose GET /events/recent answers (about 3 MB)
#            wait at a stream window of 0, one byte of window every 30 s; a third user's
#            GET /status ten times, one after the other: each one's status and time.
#   storm    Three users × 8 processes opening and closing connections in a loop for 30 s,
#            against the daemon, then against nginx on a socket of the same backlog: the
#            connections the server took a second (those the full queue refused apart) and
#            its CPU; during the daemon's, root's `quorveld status` ten times, two seconds
#            apart: how many got the daemon's answer, and their times.
#   storm-full
#            The same storm while the two users of "busy" hold the pool full: the daemon's
#            connections a second, each refused or served in place of one of theirs.
#   evicted  At 300 descriptors (22 connections, a pool of 17): two users holding 8 event
#            streams each over HTTP/1.1 and a third one; a fourth user's stream ends the
#            oldest of one of the first two: its last bytes.
#   churn    At 300 descriptors: 19 users each holding one event stream and connecting
#            again whenever it ends, for 60 s: the streams ended a minute, and the lowest
#            user's.
#
#   tests/e2e/sandbox.sh -- bash bench/shares_api.sh [--only MEASUREMENT] QUORVELD...
set -euo pipefail
only=
if [ "${1:-}" = --only ]; then
  only=$2
  shift 2
fi
source "$(dirname "$0")/hostile_lib.sh" "${1:?quorveld binary}"
silent_listener
ticks=$(getconf CLK_TCK)
storm_seconds=30

# as USER ARGS...: the hostile client as that user, with room for its connections.
as() {
  local user=$1; shift
  prlimit --nofile=4096:4096 setpriv --reuid "$user" --regid "$user" --clear-groups /usr/bin/python3 "$client" "$@"
}

# start_daemon SOFT:HARD: the daemon under test at that limit of descriptors, in $qv_pid.
start_daemon() {
  prlimit --nofile="$1" "$binary" --nix-bin "$nix_bin" --install-quorvelhaus-addr "$silent_addr" daemon \
    >"$work/daemon.out" 2>"$work/daemon.err" &
  qv_pid=$!
  wait_for '[ -S "$logger" ] && [ -S "$api" ]' "$work/daemon.err"
}

# Two users each holding 480 HTTP/2 connections whose GET /events/recent answers wait at a
# stream window of 0, one byte of window every 30 s, until release_busy; once the daemon
# holds them all.
hold_busy() {
  local user
  feed 10000
  wait_for '[ "$(curl -s --unix-socket "$api" http://l/events/recent | grep -o Seq9999)" = Seq9999 ]'
  busy_base=$(sockets)
  mkfifo "$work/in"
  busy_pids=()
  for user in 65534 65533; do
    as "$user" h2-trickle "$api" 480 /events/recent 30 <"$work/in" >"$work/trickle.$user" 2>&1 &
    busy_pids+=($!)
  done
  exec {busy_hold}>"$work/in"
  wait_for '[ -s "$work/trickle.65534" ] && [ -s "$work/trickle.65533" ]'
  wait_for '[ "$(sockets)" -ge $((busy_base + 960)) ]' "$work/daemon.err"
}
# Ends them; what the two users were told goes in $busy_told: "sent N / sent N; closed
# meanwhile: closed K / closed K". (Not in a subshell: the FIFO's end is this shell's.)
release_busy() {
  exec {busy_hold}>&-
  wait "${busy_pids[@]}" 2>/dev/null || true
  rm -f "$work/in"
  busy_told="$(head -n 1 "$work/trickle.65534") / $(head -n 1 "$work/trickle.65533"); closed meanwhile:"
  busy_told+=" $(tail -n 1 "$work/trickle.65534") / $(tail -n 1 "$work/trickle.65533")"
  # Until the daemon has closed them: the next measurement starts from an empty pool.
  wait_for '[ "$(sockets)" -le $((busy_base + 8)) ]' "$work/daemon.err"
}

# busy: see above.
busy() {
  local line times="" i took code answered=0
  hold_busy
  for i in $(seq 1 10); do
    line=$(as_user 65532 curl -s -o /dev/null -w '%{http_code} %{time_total}' --max-time 20 --unix-socket "$api" http://l/status || true)
    read -r code took <<<"$line"
    [ "$code" = 200 ] && answered=$((answered + 1))
    times+=" ${code:-none}:${took:-20}s"
    sleep 1
  done
  release_busy
  printf '  busy: third user GET /status answered 200 %d of 10:%s; the two users: %s\n' "$answered" "$times" \
    "$busy_told"
}

# storm_on SOCKET PIDS...: the storm against SOCKET, the server being PIDS; prints
# "ACCEPTS/s (REFUSED refused) at CPU% of a core"; runs `during` meanwhile when set.
storm_on() {
  local socket=$1; shift
  local user p cpids=() before after connected=0 refused=0 c r
  before=$(cpu_ticks "$@")
  for user in 65534 65533 65532; do
    for p in $(seq 1 8); do
      as "$user" storm "$socket" "$storm_seconds" >"$work/storm.$user.$p" 2>&1 &
      cpids+=($!)
    done
  done
  if [ -n "${during:-}" ]; then $during; fi
  wait "${cpids[@]}" 2>/dev/null || true
  after=$(cpu_ticks "$@")
  for f in "$work"/storm.*; do
    read -r _ c _ r <"$f" || continue
    connected=$((connected + c)) refused=$((refused + r))
  done
  rm -f "$work"/storm.*
  echo "$((connected / storm_seconds))/s ($((refused / storm_seconds))/s refused) at" \
    "$(((after - before) * 100 / ticks / storm_seconds))% of a core"
}

# Root's `quorveld status` ten times, two seconds apart, during the storm.
root_status() {
  local i start ms ok=0 slowest=0 st times=""
  for i in $(seq 1 10); do
    sleep 2
    start=$(date +%s%N)
    set +e
    "$binary" --nix-bin "$nix_bin" status >"$work/status.out" 2>"$work/status.err"
    st=$?
    set -e
    ms=$((($(date +%s%N) - start) / 1000000))
    times+=" ${ms}"
    [ "$st" = 0 ] && ok=$((ok + 1))
    [ "$ms" -gt "$slowest" ] && slowest=$ms
    [ "$st" = 0 ] || tail -n 1 "$work/status.err" >"$work/status.failure"
  done
  echo "root's quorveld status answered $ok of 10, slowest ${slowest} ms (ms:${times})$([ -s "$work/status.failure" ] && echo "; a failure: $(cat "$work/status.failure")")" \
    >"$work/status.summary"
  rm -f "$work/status.failure"
}

# storm-full: the storm while two users hold the pool full of busy connections (see
# hold_busy): each of the storm's connections is refused, or served in place of one of
# theirs.
storm-full() {
  local daemon
  hold_busy
  daemon=$(storm_on "$api" "$qv_pid")
  release_busy
  echo "  storm on the daemon, its pool full of busy connections: $daemon; the two users: $busy_told"
}

storm() {
  local daemon nginx_pid nginx workers
  rm -f "$work/status.summary"
  daemon=$(during=root_status storm_on "$api" "$qv_pid")
  echo "  storm on the daemon: $daemon; $(cat "$work/status.summary")"
  if [ -z "${nginx_line:-}" ]; then
    cat >"$work/nginx.conf" <<CONF
worker_processes auto;
error_log $work/nginx-error.log;
pid $work/nginx.pid;
events { worker_connections 4096; }
http {
  access_log off;
  server {
    listen unix:$work/nginx.sock backlog=4096;
    location / { return 200 '{}'; }
  }
}
CONF
    nginx -p "$work" -c "$work/nginx.conf" -g 'daemon off;' &
    nginx_pid=$!
    # "auto": a worker for each core it may use.
    wait_for '[ -S "$work/nginx.sock" ] && [ "$(ps --ppid "$nginx_pid" -o pid= | wc -l)" -ge "$(nproc)" ]'
    chmod 0666 "$work/nginx.sock"
    workers=$(ps --ppid "$nginx_pid" -o pid= | tr '\n' ' ')
    # shellcheck disable=SC2086 # a list of pids
    nginx_line=$(storm_on "$work/nginx.sock" "$nginx_pid" $workers)
    kill "$nginx_pid"
    wait "$nginx_pid" 2>/dev/null || true
  fi
  echo "  storm on nginx: $nginx_line"
}

# evicted: see above.
evicted() {
  local hold user count cpids=()
  mkfifo "$work/in"
  # Each holds its streams until standard input (this FIFO) ends.
  exec {hold}<>"$work/in"
  for user in 65534:8 65533:8 65532:1 65531:1; do
    count=${user#*:} user=${user%:*}
    as "$user" h1-streams "$api" "$count" <"$work/in" >"$work/streams.$user" 2>&1 {hold}>&- &
    cpids+=($!)
    wait_for '[ -s "$work/streams.'"$user"'" ]'
  done
  sleep 2
  exec {hold}>&-
  wait "${cpids[@]}" 2>/dev/null || true
  rm -f "$work/in"
  printf '  evicted: %s; the holders of 8 then: %s / %s\n' \
    "$(for user in 65534 65533 65532 65531; do echo -n "uid $user $(head -n 1 "$work/streams.$user"), "; done)" \
    "$(tail -n 1 "$work/streams.65534")" "$(tail -n 1 "$work/streams.65533")"
}

# churn: see above.
churn() {
  local uid cpids=() ended=0 e lowest
  for uid in $(seq 60001 60019); do
    as "$uid" churn "$api" 60 >"$work/churn.$uid" 2>&1 &
    cpids+=($!)
  done
  wait "${cpids[@]}" 2>/dev/null || true
  for uid in $(seq 60001 60019); do
    read -r _ e _ <"$work/churn.$uid" || e=0
    ended=$((ended + e))
  done
  lowest=$(cat "$work/churn.60001")
  printf '  churn: %d streams ended in 60 s (uid 60001: %s)\n' "$ended" "$lowest"
}

for binary in "$@"; do
  echo "$binary (load $(cut -d' ' -f1-3 /proc/loadavg))"
  for limits in "1024:4096 busy storm storm-full" "300:300 evicted churn"; do
    read -r limit measurements <<<"$limits"
    # shellcheck disable=SC2086 # a list of words
    wanted $measurements || continue
    start_daemon "$limit"
    for m in $measurements; do
      if wanted "$m"; then "$m"; fi
    done
    end_process "$qv_pid"
    qv_pid=
    rm -f "$api" "$logger"
  done
done
