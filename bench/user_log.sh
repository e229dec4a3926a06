#!/usr/bin/env bash
# What one ordinary user's requests make the daemon's authentication worker and its log do,
# one daemon per binary given, side by side in one run, with the machine's load beside:
#
# - root's POST /auth/logout, sent while ten POST /auth/login of uid 60001 wait for the
#   worker, against a token service that refuses every connection (each log-in then takes
#   its five attempts and 7.5 s of pauses): how long root waits;
# - the bytes of log that 1000 requests of one ordinary uid write, for each kind: a
#   POST /auth/logout, a GET /status whose token check fails, a GET /info?fresh=true with
#   the installer out of reach, a POST /auth/bind of the name already bound. Each kind
#   as a uid of its own, one request after the other on one connection.
#
# Runs inside the whole-program sandbox, against the machine's Nix:
#
#   tests/e2e/sandbox.sh -- bash bench/user_log.sh QUORVELD...
set -euo pipefail
source "$(dirname "$0")/hostile_lib.sh" "${1:?quorveld binary}"
# Nothing listens there: every connection is refused at once.
nowhere=http://127.0.0.1:9/

# A daemon of $1 that starts logged out (no attempt of its own to log in with AWS) and
# bound to "acme", with a stored token; the token service and the installer out of reach.
start() {
  mkdir -p /nix/var/quorvel
  printf '{"method":"LoggedOut"}' >/nix/var/quorvel/auth_state.json
  printf 'acme' >/nix/var/quorvel/binding
  printf 'tok-stale' >/nix/var/quorvel/token
  chmod 0755 /nix/var/quorvel
  ZEPHLAR_API_ADDR=$nowhere "$1" --nix-bin "$nix_bin" --install-quorvelhaus-addr "$nowhere" daemon \
    >"$work/out" 2>"$work/err" &
  qv_pid=$!
  wait_for '[ -S "$api" ] && [ "$(spawned | wc -l)" -ge 1 ]' "$work/err"
  # Its own start: the version check and the first refresh have failed.
  sleep 2
}

# root's log-out behind ten log-ins of one user, in seconds.
logout_behind_logins() {
  local users=() i took
  for i in $(seq 1 10); do
    as_user 60001 curl -s -o /dev/null --max-time 300 --unix-socket "$api" -H 'Content-Type: application/json' \
      -d '{"token":"tok-user"}' http://l/auth/login &
    users+=($!)
  done
  # The first log-in has begun its attempts.
  wait_for 'grep -q "Auth failed (transient error)" "$work/err"' "$work/err"
  took=$(curl -s -o /dev/null -w '%{time_total}' --max-time 300 --unix-socket "$api" -X POST \
    -H 'Content-Type: application/json' http://l/auth/logout || echo none)
  for i in "${users[@]}"; do kill "$i" 2>/dev/null || true; done
  wait "${users[@]}" 2>/dev/null || true
  echo "$took"
}

# The log bytes of 1000 requests of uid $1: curl's arguments follow.
log_bytes() {
  local uid=$1 before after
  shift
  before=$(stat -c %s "$work/err")
  as_user "$uid" curl -s -o /dev/null --unix-socket "$api" "$@"
  # What the worker writes after the last answer (the refresh after a log-out).
  sleep 1
  after=$(stat -c %s "$work/err")
  echo $((after - before))
}

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
for binary in "$@"; do
  echo "$binary"
  start "$binary"
  json=(-H 'Content-Type: application/json')
  status=$(log_bytes 60011 "http://l/status?n=[1-1000]")
  info=$(log_bytes 60012 "http://l/info?fresh=true&n=[1-1000]")
  bind=$(log_bytes 60013 "${json[@]}" -d '{"customer_name":"acme"}' "http://l/auth/bind?n=[1-1000]")
  # The stored token goes with the first log-out: the later ones find none to erase.
  logout=$(log_bytes 60014 "${json[@]}" -X POST "http://l/auth/logout?n=[1-1000]")
  printf '  log bytes per 1000 requests: POST /auth/logout %d, GET /status (token check failing) %d, ' "$logout" "$status"
  printf 'GET /info?fresh=true (installer out of reach) %d, POST /auth/bind (the name bound) %d\n' "$info" "$bind"
  printf '  root POST /auth/logout behind ten POST /auth/login of uid 60001: %s s\n' "$(logout_behind_logins)"
  stop_daemon
  rm -rf /nix/var/quorvel/*
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
