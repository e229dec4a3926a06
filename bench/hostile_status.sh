#!/usr/bin/env bash
# GET /status's token check under one ordinary user's flood: with a token stored and a token
# service on 127.0.0.1 that takes connections and never answers, user 65534 sends CONNECTIONS
# HTTP/2 connections × STREAMS GET /status at once (tests/api/http/hostile_client.py h2-same)
# and waits for every answer. For each binary: the daemon's open descriptors above idle at
# their peak, its resident memory's peak growth, the log bytes written meanwhile, and what the
# client got. One daemon per binary given, side by side in one run. Runs inside the
# whole-program sandbox:
#
#   tests/e2e/sandbox.sh -- bash bench/hostile_status.sh [--connections N] [--streams N] QUORVELD...
set -euo pipefail
connections=40
streams=100
while [ $# -gt 0 ]; do
  case $1 in
    --connections) connections=$2; shift 2 ;;
    --streams) streams=$2; shift 2 ;;
    *) break ;;
  esac
done
source "$(dirname "$0")/hostile_lib.sh" "${1:?quorveld binary}"

# The token service (and the installer) take connections and never answer: each check
# waits for its 10 s.
silent_listener

# Of those: sockets, and anonymous ones (each lane's event loop holds three, and each child
# a pidfd).
kinds() {
  echo "$(find "/proc/$qv_pid/fd" -lname 'socket:*' 2>/dev/null | wc -l) sockets," \
    "$(find "/proc/$qv_pid/fd" -lname 'anon_inode:*' 2>/dev/null | wc -l) anonymous"
}
# The client's report, its answers' state word for its body.
told() { sed -E 's/same .*"state":"([^"]*)".*/same "\1" answer/' "$work/client.out" | head -n 1; }
log_bytes() { stat -c %s "$work/daemon.err"; }

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); $connections connections × $streams GET /status as uid 65534"
for binary in "$@"; do
  rm -f /nix/var/quorvel/token
  # Logged out before: the daemon makes no log-in attempt of its own at start.
  mkdir -p /nix/var/quorvel
  printf '{\n  "method": "LoggedOut"\n}' >/nix/var/quorvel/auth_state.json
  # The limits of the probe that found this: soft 1024, hard 4096.
  prlimit --nofile=1024:4096 "$binary" --nix-bin "$nix_bin" --zephlar-api-addr "$silent_addr" \
    --install-quorvelhaus-addr "$silent_addr" daemon >"$work/daemon.out" 2>"$work/daemon.err" &
  qv_pid=$!
  wait_for '[ -S "$api" ]' "$work/daemon.err"
  # The start's work is over (the first version check's 5 s among it), and so are the
  # threads it made busy (the runtime's keep-alive, 10 s).
  sleep 15
  # Stored once the start's log-in is over: the daemon's own work has nothing to check.
  printf 'tok-bench\n' >/nix/var/quorvel/token
  sleep 1
  idle_fds=$(fds) idle_rss=$(rss) idle_log=$(log_bytes) idle_kinds=$(kinds)
  started=$(date +%s.%N)
  setpriv --reuid 65534 --regid 65534 --clear-groups /usr/bin/python3 "$client" h2-same "$api" /status \
    "$connections" "$streams" >"$work/client.out" 2>&1 &
  cpid=$!
  most_fds=$idle_fds most_rss=$idle_rss most_kinds=$idle_kinds
  while ! exited "$cpid"; do
    n=$(fds) r=$(rss)
    if [ "$n" -gt "$most_fds" ]; then
      most_fds=$n
      most_kinds=$(kinds)
    fi
    [ "$r" -gt "$most_rss" ] && most_rss=$r
    sleep 0.2
  done
  wait "$cpid" || true
  took=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
  sleep 1
  printf '%s\n  descriptors above idle: %d (idle %d: %s; peak %d: %s)\n  memory growth: %d kB (idle %d kB); log: %d bytes; %s s: %s\n' \
    "$binary" $((most_fds - idle_fds)) "$idle_fds" "$idle_kinds" "$most_fds" "$most_kinds" \
    $((most_rss - idle_rss)) "$idle_rss" $(($(log_bytes) - idle_log)) "$took" "$(told)"
  grep -q 'could not look for conf changes' "$work/daemon.err" &&
    echo "  the nix.custom.conf watcher ran out of descriptors"
  end_process "$qv_pid"
  qv_pid=
done
