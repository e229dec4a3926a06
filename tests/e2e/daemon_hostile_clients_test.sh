# An ordinary user against the daemon's API socket, which every local user may open: more
# connections than the daemon has descriptors do not end it, connections that send a
# header too slowly are closed, a malformed request is answered 400 without an ERROR line, and SIGTERM
# ends the daemon with status 0 while that user holds idle connections and unread event
# streams open. An endless chunk-size line and requests reset as soon as sent leave the
# daemon small. The daemon's resident memory and descriptors are printed before, during and
# after each client.
source "$QV_SOURCE_DIR/tests/e2e/lib.sh"

use_work_dir
nix_bin=$(dirname "$(command -v nix-daemon)")
export QUORVEL_NIX_LOG=quorveld=debug
offline_nix
api=/nix/var/quorvel/quorveld.socket
client=$(ordinary_user_copy "$QV_SOURCE_DIR/tests/e2e/hostile_client.py")

# as_user UID ARGS...: the hostile client as an ordinary user (with room for its connections);
# as_nobody ARGS... as 65534.
as_user() {
  prlimit --nofile=4096:4096 setpriv --reuid "$1" --regid "$1" --clear-groups /usr/bin/python3 "$client" "$api" "${@:2}"
}
as_nobody() { as_user 65534 "$@"; }
measure() {
  echo "$(date +%T.%3N) $1: $(awk '/^VmRSS/ {print $2 " kB"}' "/proc/$qv_pid/status") resident, $(ls "/proc/$qv_pid/fd" | wc -l) descriptors"
}
spawned() { grep -o 'Spawned nix-daemon, pid: [0-9]*' "$work/err" | awk '{print $NF}'; }
soft_limit() { awk '/^Max open files/ {print $4}' "/proc/$1/limits"; }
answers() { curl -s --max-time 20 --unix-socket "$api" http://localhost/info | grep -q latest_version; }

# A soft limit of 256 and a hard one of 1024, as a service manager might set them: the
# daemon raises its own to 1024 and gives nix-daemon 256 again.
KORRIN_UVQ_TELEMETRY= KORRIN_UVQ_TRANSPORT="$work/events.jsonl" \
  prlimit --nofile=256:1024 "$QUORVELD" --nix-bin "$nix_bin" daemon >"$work/out" 2>"$work/err" &
qv_pid=$!
wait_for '[ -S "$api" ] && [ "$(spawned | wc -l)" -ge 1 ]' "$work/err"
nix_daemon=$(spawned | head -n 1)
chmod 0755 /nix/var/quorvel
expect_eq "$(soft_limit "$qv_pid")" 1024 "the daemon's soft limit"
expect_eq "$(soft_limit "$nix_daemon")" 256 "nix-daemon's soft limit"
wait_for answers "$work/err"

# 1. More connections than the daemon has descriptors: it serves this user's share at once
# (160: half of the 384 of 1024 that root's reserve of 64 leaves), closes the rest, and
# goes on.
measure "crowd, before"
coproc crowd { as_nobody crowd 1100; }
crowd_pid=$crowd_PID
read -r -t 120 held <&"${crowd[0]}" || fail "the crowd did not connect"
expect_eq "$held" "held 1100" "the crowd"
descriptors() { ls "/proc/$qv_pid/fd" | wc -l; }
wait_for '[ "$(descriptors)" -gt 160 ]' "$work/err"
measure "crowd, during"
[ "$(descriptors)" -lt 300 ] || fail "the daemon took $(descriptors) descriptors for the crowd"
eval "exec ${crowd[1]}>&-"
wait "$crowd_pid" || true
wait_for answers "$work/err"
measure "crowd, after"
kill -0 "$qv_pid" || fail "the daemon ended"
expect_eq "$(spawned | tail -n 1)" "$nix_daemon" "nix-daemon (never restarted)"
expect_eq "$(grep -c 'failed to accept on uds socket' "$work/err" || true)" 0 "accept failures logged"

# 2. Headers sent one byte a second are closed after the header time-out (10 s): 150 of
# them, within this user's share of 160.
measure "slow headers, before"
coproc slow { as_nobody slow 150; }
slow_pid=$slow_PID
wait_for '[ "$(ls "/proc/$qv_pid/fd" | wc -l)" -gt 150 ]'
measure "slow headers, during"
read -r -t 150 closed count seconds <&"${slow[0]}" || fail "the slow clients were not closed"
expect_eq "$closed $count" "closed 150" "slow clients"
[ "$seconds" -ge 10 ] || fail "slow clients closed after $seconds s, before the header time-out"
wait "$slow_pid" || true
measure "slow headers, after"

# 3. A malformed request is answered, and the daemon logs nothing above DEBUG for it (a user
# of its own: 65534's allowance of log lines went on the crowds).
before=$(grep -c ' ERROR ' "$work/err" || true)
expect_eq "$(as_user 65531 malformed)" "HTTP/1.1 400 Bad Request" "answer to a malformed request"
expect_contains "$(cat "$work/err")" "Refused a malformed HTTP/1 request" "debug line"
expect_eq "$(grep -c ' ERROR ' "$work/err" || true)" "$before" "ERROR lines"

# The clients of the API's own hostile tests (tests/api/http/hostile_client.py).
api_client=$(ordinary_user_copy "$QV_SOURCE_DIR/tests/api/http/hostile_client.py" api_client.py)
as_nobody_api() {
  setpriv --reuid 65534 --regid 65534 --clear-groups /usr/bin/python3 "$api_client" "$1" "$api" "${@:2}"
}

# 3a. An endless chunk-size line is refused within the connection's buffer, and requests
# reset as soon as sent end their connection with a GOAWAY (ENHANCE_YOUR_CALM): the daemon
# stays small and answers root meanwhile.
measure "endless chunk extension, before"
expect_eq "$(as_nobody_api h1-chunk-ext GET /status)" "answered 200" "an endless chunk extension"
measure "endless chunk extension, after"
measure "reset requests, before"
idle_sockets=$(sockets)
for i in $(seq 1 10); do
  as_nobody_api h2-reset-flood /status 3 >"$work/flood.$i" &
  floods+=($!)
done
# The floods are served (the lines they cause went past their user's allowance long ago).
wait_for '[ "$(sockets)" -ge $((idle_sockets + 5)) ]' "$work/err"
measure "reset requests, during"
curl -s --max-time 20 --unix-socket "$api" http://localhost/status | grep -q authentication_status ||
  fail "no answer to root during the reset requests"
wait "${floods[@]}"
for i in $(seq 1 10); do
  read -r _ connections _ calmed <"$work/flood.$i"
  expect_eq "$calmed" "${connections%,}" "connections of flood $i calmed"
done
measure "reset requests, after"
expect_eq "$(grep -c ' ERROR ' "$work/err" || true)" "$before" "ERROR lines"

# 4. SIGTERM while idle HTTP/1.1 and HTTP/2 connections and a bare one are open, and event
# streams whose clients read nothing: they are closed, and the daemon ends with status 0
# and its final telemetry.
measure "idle connections, before"
for protocol in h1 h2; do
  mkfifo "$work/$protocol-events.in"
  as_nobody_api "$protocol-events" <"$work/$protocol-events.in" >"$work/$protocol-events.out" &
  pids+=($!)
  exec {told}>"$work/$protocol-events.in"
  tell+=($told)
done
wait_for 'grep -q subscribed "$work/h1-events.out" && grep -q subscribed "$work/h2-events.out"'
for told in "${tell[@]}"; do echo until-closed >&"$told"; done
coproc idle { as_nobody idle; }
idle_pid=$idle_PID
read -r -t 120 ready <&"${idle[0]}" || fail "the idle clients did not start"
expect_eq "$ready" ready "idle clients"
measure "idle connections, during"
terminated=$(date +%s%N)
kill -TERM "$qv_pid"
read -r -t 120 closed <&"${idle[0]}" || fail "the idle connections were not closed"
expect_eq "$closed" closed "idle connections"
wait_for '! kill -0 "$qv_pid" 2>/dev/null' "$work/err"
set +e
wait "$qv_pid"
status=$?
set -e
qv_pid=
wait "$idle_pid" || true
expect_eq "$status" 0 "status after SIGTERM: $(tail -n 20 "$work/err")"
echo "the daemon ended $(( ($(date +%s%N) - terminated) / 1000000 )) ms after SIGTERM"
for protocol in h1 h2; do
  wait_for "grep -q closed \"\$work/$protocol-events.out\""
done
[ ! -e "/proc/$nix_daemon" ] || fail "nix-daemon outlived the daemon"
telemetry=$(/usr/bin/python3 -c 'import json,sys
for line in open(sys.argv[1]):
    for e in json.loads(line)["batch"]:
        if e["name"] in ("nix_daemon_result", "exit"):
            print(e["name"])' "$work/events.jsonl")
expect_eq "$telemetry" 'nix_daemon_result
exit' "telemetry at the end"
echo PASS
