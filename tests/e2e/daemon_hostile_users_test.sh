# Ordinary users against the daemon's API socket, which every local user may open:
# one user holding more event streams than its share of the connections locks neither
# root nor another user out, and its own `quorveld status` then says why it is refused;
# ten users each holding all the connections they can get lock out neither an eleventh
# nor root (each answer's time is printed); a flood of fresh version requests to an installer that never answers
# holds no more descriptors than the bound on fetches; and (where the program can run out
# of descriptors: not in the sanitized build) running out of them ends neither the
# nix.custom.conf watcher nor nix-daemon's supervision. The daemon's resident memory and
# descriptors, and a root client's answer time, are printed before, during and after.
source "$QV_SOURCE_DIR/tests/e2e/lib.sh"

use_work_dir
nix_bin=$(dirname "$(command -v nix-daemon)")
export QUORVEL_NIX_LOG=quorveld=debug
offline_nix
api=/nix/var/quorvel/quorveld.socket

connections=$(ordinary_user_copy "$QV_SOURCE_DIR/tests/e2e/hostile_client.py" connections.py)
http2=$(ordinary_user_copy "$QV_SOURCE_DIR/tests/api/http/hostile_client.py" http2.py)
# The command a refused user runs: the build tree may be out of that user's reach.
users_quorveld=$(ordinary_user_copy "$QUORVELD" quorveld)
# as USER PROGRAM ARGS...: a client as that user (with room for its connections).
as() {
  local user=$1; shift
  prlimit --nofile=4096:4096 setpriv --reuid "$user" --regid "$user" --clear-groups "$@"
}

# An installer address that takes connections and never answers: each fetch waits its 5 s.
silent_listener

descriptors() { ls "/proc/$qv_pid/fd" | wc -l; }
# Of them, sockets (each lane the API server starts keeps a few descriptors that are not).
# (A descriptor closed while find reads the folder is no error.)
# Milliseconds a root client waits for GET /status (curl gives up after 20 s).
root_answer_ms() {
  local start=$(date +%s%N)
  curl -sf --max-time 20 --unix-socket "$api" http://l/status | grep -q authentication_status || { echo none; return; }
  echo $(( ($(date +%s%N) - start) / 1000000 ))
}
measure() {
  echo "$1: $(awk '/^VmRSS/ {print $2 " kB"}' "/proc/$qv_pid/status") resident, $(descriptors) descriptors," \
    "root's GET /status in $(root_answer_ms) ms"
}

# A limit of 1024 descriptors: each socket serves 384 connections at once, 64 of them
# kept for root, and no other user holds more than half of the other 320.
prlimit --nofile=1024:1024 "$QUORVELD" --nix-bin "$nix_bin" \
  --install-quorvelhaus-addr "$silent_addr" daemon >"$work/out" 2>"$work/err" &
qv_pid=$!
wait_for '[ -S "$api" ] && [ "$(spawned | wc -l)" -ge 1 ]' "$work/err"
chmod 0755 /nix/var/quorvel

# 1. 400 event streams from one user: it gets its 160, the rest are closed at once, and
# root and another user are answered meanwhile.
base=$(sockets)
measure "streams, before"
coproc streams { as 65534 /usr/bin/python3 "$connections" "$api" streams 400; }
streams_pid=$streams_PID
read -r -t 150 got <&"${streams[0]}" || fail "the streams were not all answered"
expect_eq "$got" "served 160 refused 240" "one user's streams"
measure "streams, during"
[ "$(root_answer_ms)" != none ] || fail "root was not answered"
as 65533 curl -sf --max-time 20 --unix-socket "$api" http://l/info | grep -q latest_version ||
  fail "another user was not answered"
expect_contains "$(cat "$work/err")" "Refused connections on uds socket beyond their user's share" "refusal"
# Its own command is told why.
set +e
as 65534 env HOME="$work/ordinary-user" "$users_quorveld" --nix-bin "$nix_bin" status >"$work/refused.out" 2>"$work/refused.err"
refused_status=$?
set -e
expect_eq "$refused_status" 1 "status of a refused user's command"
expect_contains "$(cat "$work/refused.err")" "Error: HTTP status code 503 Service Unavailable, reply: This user holds 160 of the quorveld daemon's connections, its share of them; close some of them and try again." "a refused user's command"
eval "exec ${streams[1]}>&-"
wait "$streams_pid" || true
# A stream finds its client gone at its next write at the latest (a keep-alive, 15 s).
wait_for '[ "$(sockets)" -le $((base + 5)) ]' "$work/err"
measure "streams, after"

# 2. Ten users each opening 100 event streams, twice the pool: as they come, each user
# below its part of the pool is served in place of the streams of the user holding the
# most. An eleventh user and root are answered meanwhile.
measure "ten users, before"
# (Each holds its streams until standard input, this FIFO, ends.)
mkfifo "$work/hold"
exec {hold}<>"$work/hold"
users=()
for uid in $(seq 60001 60010); do
  as "$uid" /usr/bin/python3 "$connections" "$api" streams 100 <"$work/hold" {hold}>&- >"$work/user.$uid" 2>&1 &
  users+=($!)
done
for uid in $(seq 60001 60010); do
  wait_for '[ -s "$work/user.$uid" ]' "$work/err"
  echo "user $uid: $(cat "$work/user.$uid")"
done
measure "ten users, during"
start=$(date +%s%N)
as 60011 curl -sf --max-time 20 --unix-socket "$api" http://l/info | grep -q latest_version ||
  fail "an eleventh user was not answered"
echo "an eleventh user's GET /info in $(( ($(date +%s%N) - start) / 1000000 )) ms"
root_ms=$(root_answer_ms)
[ "$root_ms" != none ] || fail "root was not answered"
echo "root's GET /status in $root_ms ms"
expect_contains "$(cat "$work/err")" "Ended connections on uds socket of the users holding the most, to serve users below their share" "evictions"
exec {hold}>&-
for pid in "${users[@]}"; do wait "$pid" || true; done
wait_for '[ "$(sockets)" -le $((base + 5)) ]' "$work/err"
measure "ten users, after"

# 3. 20 connections of 50 fresh version requests each: the fetches are bounded, so the
# descriptors are; every request is answered (without a newest version) in the end. Each
# connection is another user's, within its share of the handlers, and its first lines (the
# handlers' "client requested", which show them all begun) within its allowance of log lines.
before=$(descriptors)
measure "fresh requests, before"
for i in $(seq 1 20); do
  as $((60100 + i)) /usr/bin/python3 "$http2" h2-fresh "$api" >"$work/fresh.$i" 2>&1 &
  fresh[$i]=$!
done
wait_for '[ "$(grep -c "client requested server info" "$work/err")" -ge 1000 ]' "$work/err"
during=$(descriptors)
measure "fresh requests, during"
[ "$during" -lt $((before + 100)) ] || fail "$during descriptors during the fresh requests, $before before"
for i in $(seq 1 20); do
  wait "${fresh[$i]}" || true
  expect_eq "$(cat "$work/fresh.$i")" "answered 50" "fresh requests of connection $i"
done
measure "fresh requests, after"

# 4. Out of descriptors for a while: the watcher and the supervisor say so and go on.
if grep -q -a -m 1 __asan_init "$QUORVELD"; then
  echo "running out of descriptors: skipped, a sanitized process cannot"
else
  nix_daemon=$(spawned | tail -n 1)
  prlimit --pid "$qv_pid" --nofile=$(( $(descriptors) + 4 )):1024
  # Connections that take whatever descriptors are left, and keep them.
  coproc crowd { as 65534 /usr/bin/python3 "$connections" "$api" crowd 100; }
  crowd_pid=$crowd_PID
  read -r -t 120 held <&"${crowd[0]}" || fail "the crowd did not connect"
  wait_for 'grep -q "could not look for conf changes for want of descriptors" "$work/err"' "$work/err"
  kill -KILL "$nix_daemon"
  wait_for 'grep -q "Could not start nix-daemon for want of descriptors" "$work/err"' "$work/err"
  eval "exec ${crowd[1]}>&-"
  wait "$crowd_pid" || true
  prlimit --pid "$qv_pid" --nofile=1024:1024
  wait_for '[ "$(spawned | tail -n 1)" != "$nix_daemon" ]' "$work/err"
  kill -0 "$qv_pid" || fail "the daemon ended"
  restarts=$(grep -c "Restarting the Nix daemon" "$work/err" || true)
  touch /etc/nix/nix.custom.conf
  wait_for '[ "$(grep -c "Restarting the Nix daemon" "$work/err")" -gt "$restarts" ]' "$work/err"
  expect_contains "$(cat "$work/err")" "nix.custom.conf changed" "the watcher after the shortage"
fi

stop_daemon
expect_eq "$status" 0 "status after SIGTERM: $(tail -n 20 "$work/err")"
echo PASS
