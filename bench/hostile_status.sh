#!/usr/bin/env bash
# The checks of the stored token that GET /status and POST /auth/bind share, under ordinary
# users, with a token service on 127.0.0.1 that takes connections and answers none but for
# the token "tok-good" (then at once) and those the log-ins below use. One daemon per
# measurement and binary, side by side in one run, the machine's load beside; the clients
# run as ordinary users:
#
#   flood    User 65534 sends CONNECTIONS HTTP/2 connections × STREAMS GET /status at once
#            (tests/api/http/hostile_client.py h2-same) and waits for every answer: the
#            daemon's open descriptors above idle at their peak, its resident memory's peak
#            growth, the log bytes written meanwhile, and what the client got.
#   binds    Logged in and not bound, user 65534 sends 256 POST /auth/bind {"customer_name":
#            "evil"} (4 HTTP/2 connections × 64, its every handler) and closes its connections
#            once they have begun (binds are carried out); then user 65533's POST /auth/bind
#            and, a second later, root's POST /auth/reset: the time each is answered in, and
#            the descriptors above idle.
#   joined   User 65532 keeps spending its allowance of log lines (refused resets), and its
#            GET /status starts a check (it leaves after 2 s); root's GET /status joins that
#            check: its time, and the lines of the token check written meanwhile.
#   changed  Root's GET /status waits on the check of the stored token when a log-in stores
#            "tok-good": the time of root's next GET /status.
#   logins   A partial outage: the service answers each token's log-in and the refresh after
#            it, then never that token again. User 65534 logs in LOGINS tokens in turn, each
#            followed by a GET /status it leaves waiting (begun, as the daemon's debug line
#            says, before the next log-in); then root's GET /status and user
#            65533's POST /auth/bind: the time each is answered in, the log-ins' time in all,
#            and the descriptors above idle at the end.
#   race     Root is logged in as alice (of the organization OrgOne; the service answers her
#            token after 3 s). User 65534 binds to OrgOne, and while the service holds its
#            check of alice's token, root logs in as bob (of no organization): the bind's
#            answer, the binding file then, what root's GET /status logs, and root's next
#            log-in as bob.
#
#   tests/e2e/sandbox.sh -- bash bench/hostile_status.sh [--only MEASUREMENT] [--connections N] [--streams N] [--logins N] QUORVELD...
set -euo pipefail
only=
connections=40
streams=100
logins=150
while [ $# -gt 0 ]; do
  case $1 in
    --only) only=$2; shift 2 ;;
    --connections) connections=$2; shift 2 ;;
    --streams) streams=$2; shift 2 ;;
    --logins) logins=$2; shift 2 ;;
    *) break ;;
  esac
done
source "$(dirname "$0")/hostile_lib.sh" "${1:?quorveld binary}"

# The installer takes connections and never answers. The token service answers "tok-good",
# the log-ins' tokens twice each (logins), and alice's and bob's (race); each daemon's
# tokens end in a number of its own ($run), so that the counts start afresh.
silent_listener
token_service tok-good 'tok-once-* answers=2' 'tok-alice-* owner=alice organizations=OrgOne delay=3' 'tok-bob-* owner=bob'
run=0

# Of those: sockets, and anonymous ones (each lane's event loop holds three, and each child
# a pidfd).
kinds() {
  echo "$(find "/proc/$qv_pid/fd" -lname 'socket:*' 2>/dev/null | wc -l) sockets," \
    "$(find "/proc/$qv_pid/fd" -lname 'anon_inode:*' 2>/dev/null | wc -l) anonymous"
}
# The client's report, its answers' state word for its body.
told() { sed -E 's/same .*"state":"([^"]*)".*/same "\1" answer/' "$work/client.out" | head -n 1; }
log_bytes() { stat -c %s "$work/daemon.err"; }
# took START: the seconds since START (date +%s.%N).
took() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'; }
# A request on the API socket that says its answer's status and time: "$timed[@]" ARGS, as
# root or after as_user.
timed=(curl -s -o /dev/null -w '%{http_code} in %{time_total} s' --max-time 130 --unix-socket "$api")
json=(-H 'Content-Type: application/json')
# The limit of the requests that wait behind a log-in's or an outage's checks (logins, race).
patience=400
# finished PID FILE: waits for the request of "$timed[@]" in PID, whose report goes to FILE,
# and says there "no answer in $patience s" if its limit ran out (curl's status 28).
finished() {
  local status=0
  wait "$1" || status=$?
  if [ "$status" -eq 28 ]; then echo "no answer in $patience s" >"$2"; fi
}
# log_in UID TOKEN: POST /auth/login of TOKEN as the user UID (0 for root): "CODE in T s",
# or "no answer in $patience s"; the answer's body goes to $work/login.body.
log_in() {
  local said status=0
  said=$(as_user "$1" curl -s -o "$work/login.body" -w '%{http_code} in %{time_total} s' --max-time "$patience" \
    --unix-socket "$api" "${json[@]}" -d "{\"token\":\"$2\"}" http://l/auth/login) || status=$?
  if [ "$status" -eq 28 ]; then echo "no answer in $patience s"; else echo "$said"; fi
}

# A daemon of $binary, logged out (no log-in attempt of its own at start) and not bound, in
# $qv_pid; idle once its start's work is over.
start_daemon() {
  mkdir -p /nix/var/quorvel
  rm -rf /nix/var/quorvel/*
  printf '{\n  "method": "LoggedOut"\n}' >/nix/var/quorvel/auth_state.json
  # The limits of the probe that found the flood's faults: soft 1024, hard 4096.
  QUORVEL_NIX_LOG=${daemon_log:-quorveld=info} prlimit --nofile=1024:4096 "$binary" --nix-bin "$nix_bin" --zephlar-api-addr "$token_addr" \
    --install-quorvelhaus-addr "$silent_addr" daemon >"$work/daemon.out" 2>"$work/daemon.err" &
  qv_pid=$!
  run=$((run + 1))
  wait_for '[ -S "$api" ]' "$work/daemon.err"
  # The start's work is over (the first version check's 5 s among it), and so are the
  # threads it made busy (the runtime's keep-alive, 10 s).
  sleep 15
}
# A token stored once the start's log-in is over: the daemon's own work has nothing to check.
store_token() {
  printf '%s\n' "$1" >/nix/var/quorvel/token
  sleep 1
}

# flood: see above.
flood() {
  store_token tok-bench
  local idle_fds idle_rss idle_log idle_kinds started cpid most_fds most_rss most_kinds n r
  idle_fds=$(fds) idle_rss=$(rss) idle_log=$(log_bytes) idle_kinds=$(kinds)
  started=$(date +%s.%N)
  as_user 65534 /usr/bin/python3 "$client" h2-same "$api" /status "$connections" "$streams" >"$work/client.out" 2>&1 &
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
  local seconds
  seconds=$(took "$started")
  sleep 1
  printf '  flood of %d connections × %d GET /status as uid 65534\n' "$connections" "$streams"
  printf '    descriptors above idle: %d (idle %d: %s; peak %d: %s)\n    memory growth: %d kB (idle %d kB); log: %d bytes; %s s: %s\n' \
    $((most_fds - idle_fds)) "$idle_fds" "$idle_kinds" "$most_fds" "$most_kinds" \
    $((most_rss - idle_rss)) "$idle_rss" $(($(log_bytes) - idle_log)) "$seconds" "$(told)"
  grep -q 'could not look for conf changes' "$work/daemon.err" &&
    echo "    the nix.custom.conf watcher ran out of descriptors"
  return 0
}

# binds: see above.
binds() {
  store_token tok-bench
  local idle_fds idle_kinds most_fds most_kinds hold cpid other reset n
  idle_fds=$(fds) idle_kinds=$(kinds)
  mkfifo "$work/in"
  as_user 65534 /usr/bin/python3 "$client" h2-posts "$api" /auth/bind '{"customer_name":"evil"}' 4 64 \
    <"$work/in" >"$work/posts.out" 2>&1 &
  cpid=$!
  exec {hold}>"$work/in"
  wait_for '[ -s "$work/posts.out" ]' "$work/daemon.err"
  # Their handlers have begun: the connections go, the binds are carried out.
  sleep 2
  most_fds=$(fds) most_kinds=$(kinds)
  exec {hold}>&-
  wait "$cpid" || true
  rm -f "$work/in"
  as_user 65533 "${timed[@]}" "${json[@]}" -d '{"customer_name":"acme"}' http://l/auth/bind >"$work/other.out" 2>&1 &
  other=$!
  # It has read the token before root's reset erases it.
  sleep 1
  "${timed[@]}" -X POST "${json[@]}" http://l/auth/reset >"$work/reset.out" 2>&1 &
  reset=$!
  while ! exited "$other" || ! exited "$reset"; do
    n=$(fds)
    if [ "$n" -gt "$most_fds" ]; then
      most_fds=$n
      most_kinds=$(kinds)
    fi
    sleep 0.2
  done
  wait "$other" "$reset" || true
  printf '  binds: 4 connections × 64 POST /auth/bind of uid 65534 (%s), then closed; root POST /auth/reset: %s; uid 65533 POST /auth/bind: %s\n' \
    "$(head -n 1 "$work/posts.out")" "$(cat "$work/reset.out")" "$(cat "$work/other.out")"
  printf '    descriptors above idle: %d (idle %d: %s; peak %d: %s)\n' $((most_fds - idle_fds)) "$idle_fds" \
    "$idle_kinds" "$most_fds" "$most_kinds"
}

# joined: see above.
joined() {
  store_token tok-bench
  local spender user lines
  as_user 65532 curl -s -o /dev/null --unix-socket "$api" -X POST "${json[@]}" "http://l/auth/reset?n=[1-1000000]" &
  spender=$!
  # Its burst is spent; from here on each line it regains goes to a reset.
  sleep 3
  lines=$(wc -l <"$work/daemon.err")
  as_user 65532 curl -s -o /dev/null --max-time 2 --unix-socket "$api" http://l/status &
  user=$!
  sleep 1
  printf '  joined: root GET /status, joining uid 65532'"'"'s check: %s\n' "$("${timed[@]}" http://l/status)"
  wait "$user" || true
  kill "$spender" 2>/dev/null || true
  wait "$spender" 2>/dev/null || true
  echo "    lines of the token check written meanwhile:"
  tail -n +"$((lines + 1))" "$work/daemon.err" | grep -E ' (ERROR|WARN) ' | grep -E 'validate|token' |
    sed -E 's/^.* (ERROR|WARN) /      \1 /' || echo "      none"
}

# changed: see above.
changed() {
  store_token tok-bench
  local first
  "${timed[@]}" http://l/status >"$work/first.out" 2>&1 &
  first=$!
  sleep 1
  store_token tok-good
  printf '  changed: root GET /status after a log-in stored another token, the old one'"'"'s check hanging: %s' \
    "$("${timed[@]}" http://l/status)"
  wait "$first" || true
  printf ' (the one on the old token: %s)\n' "$(cat "$work/first.out")"
}

# GET /status requests on the socket argv[1], one for each line read, each left waiting for
# its answer: "read" once the daemon has read all of the request (nothing sent is left
# unread in the socket).
read_statuses='
import fcntl, socket, struct, sys, termios, time
held = []
for line in sys.stdin:
    s = socket.socket(socket.AF_UNIX)
    s.connect(sys.argv[1])
    s.sendall(b"GET /status HTTP/1.1\r\nHost: l\r\n\r\n")
    while struct.unpack("i", fcntl.ioctl(s, termios.TIOCOUTQ, b"\0" * 4))[0]:
        time.sleep(0.0002)
    held.append(s)
    print("read", flush=True)
'
# soon CONDITION: wait_for, looking every 5 ms: for the waits that pace the log-ins.
soon() {
  local _
  for _ in $(seq 1 6000); do
    if eval "$1"; then return 0; fi
    sleep 0.005
  done
  fail "timed out waiting for: $1"
}
# logins: see above.
logins() {
  local idle_fds idle_kinds i token said spent=0 left=0 root other started line
  idle_fds=$(fds) idle_kinds=$(kinds)
  coproc statuses { as_user 65534 /usr/bin/python3 -c "$read_statuses" "$api"; }
  started=$(date +%s.%N)
  for i in $(seq 1 "$logins"); do
    token=tok-once-$run-$i
    said=$(log_in 65534 "$token")
    if [[ $said != "200 in "* ]]; then
      echo "  logins: log-in $i of uid 65534 failed: $said $(cat "$work/login.body")"
      break
    fi
    said=${said#200 in }
    spent=$(awk -v a="$spent" -v b="${said% s}" 'BEGIN { print a + b }')
    # The log-in's check and the refresh after it are answered: what the service gets for
    # this token from here on is the GET /status's, which it leaves waiting.
    soon '[ "$(answered "$token")" -ge 2 ]'
    # The daemon has read the request, and with it the token, before the next log-in
    # replaces that token: else the request would check the next token, taking an answer
    # meant for the next log-in's refresh.
    echo >&"${statuses[1]}"
    read -r -t 30 -u "${statuses[0]}" line || fail "GET /status $i was not read"
    left=$i
  done
  started=$(took "$started")
  "${timed[@]}" --max-time "$patience" http://l/status >"$work/root.out" 2>&1 &
  root=$!
  as_user 65533 "${timed[@]}" --max-time "$patience" "${json[@]}" -d '{"customer_name":"acme"}' http://l/auth/bind \
    >"$work/other.out" 2>&1 &
  other=$!
  finished "$root" "$work/root.out"
  finished "$other" "$work/other.out"
  local end_fds end_kinds
  end_fds=$(fds) end_kinds=$(kinds)
  kill "$statuses_PID" 2>/dev/null || true
  wait "$statuses_PID" 2>/dev/null || true
  printf '  logins: %d log-ins of uid 65534, each followed by a GET /status left waiting: %.2f s in all (%s s from first to last)\n' \
    "$left" "$spent" "$started"
  printf '    root GET /status: %s; uid 65533 POST /auth/bind: %s\n' "$(cat "$work/root.out")" "$(cat "$work/other.out")"
  printf '    descriptors above idle at the end: %d (idle %d: %s; end %d: %s)\n' $((end_fds - idle_fds)) "$idle_fds" \
    "$idle_kinds" "$end_fds" "$end_kinds"
}

# race: see above.
race() {
  local alice=tok-alice-$run bob=tok-bob-$run said bind held lines answer
  said=$(log_in 0 "$alice")
  # Its refresh is answered too: the worker waits for the next message.
  wait_for '[ "$(answered "$alice")" -ge 2 ]' "$work/daemon.err"
  # The user cannot write to $work: its answer's body comes first on the output, then its status.
  as_user 65534 curl -s -w '\n%{http_code} in %{time_total} s' --max-time "$patience" \
    --unix-socket "$api" "${json[@]}" -d '{"customer_name":"OrgOne"}' http://l/auth/bind >"$work/bind.out" 2>&1 &
  bind=$!
  wait_for '[ "$(asked "$alice")" -ge 3 ]' "$work/daemon.err"
  printf '  race: root logged in as alice: %s\n' "$said"
  printf '    uid 65534 POST /auth/bind {"customer_name":"OrgOne"}; root logs in as bob while its check of alice'"'"'s token is held: %s' \
    "$(log_in 0 "$bob")"
  held=$(answered "$alice")
  if [ "$held" -lt 3 ]; then echo " (the check still held then)"; else echo " (the check answered before it)"; fi
  finished "$bind" "$work/bind.out"
  printf '    the bind'"'"'s answer: %s, body "%s"\n' "$(tail -n 1 "$work/bind.out")" "$(head -n -1 "$work/bind.out")"
  if [ -e /nix/var/quorvel/binding ]; then
    printf '    the binding file: "%s"\n' "$(cat /nix/var/quorvel/binding)"
  else
    echo "    the binding file: absent"
  fi
  lines=$(wc -l <"$work/daemon.err")
  answer=$(curl -s --max-time "$patience" --unix-socket "$api" http://l/status || echo "no answer in $patience s")
  printf '    root GET /status: %s\n' "$(sed -E 's/.*"state":("[^"]*").*"binding":("[^"]*"|null).*/state \1, binding \2/' <<<"$answer")"
  printf '      its ERROR "failed to match the user or a user organization to bound organization" lines: %d\n' \
    "$(tail -n +"$((lines + 1))" "$work/daemon.err" |
      grep -c ' ERROR .*failed to match the user or a user organization to bound organization' || true)"
  printf '    root'"'"'s next log-in as bob: %s: %s\n' "$(log_in 0 "$bob")" "$(cat "$work/login.body")"
}

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
for binary in "$@"; do
  echo "$binary"
  for m in flood binds joined changed logins race; do
    wanted "$m" || continue
    # logins waits for the line each GET /status begins with.
    daemon_log=
    if [ "$m" = logins ]; then daemon_log=quorveld=info,quorveld::api::http=debug; fi
    start_daemon
    "$m"
    end_process "$qv_pid"
    qv_pid=
  done
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
