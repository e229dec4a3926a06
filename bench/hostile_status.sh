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
#   cache-race  Root is logged in as alice (of OrgOne), not bound, with the default cache:
#            a log-in whose token's status names no configuration emptied the caches, then
#            the one in force, whose status names an empty list of caches (the caches stay
#            as they are). Each of RACES races: root logs in as bob (of no organization;
#            the service answers after 0.3 s, his status naming his own cache,
#            https://bob-cache.invalid/), and once the service has his request, user 65534
#            binds to OrgOne, a little later each time the bind came first and earlier
#            each time it came last, so that the binds land about the log-in's test of
#            the binding; then root's reset and log-ins as alice again. The log-ins' and
#            binds' answers, and of the log-ins refused, those after which nix.conf's
#            caches, or the netrc, named bob's cache (once the refresh that follows has
#            written them).
#   bind-loops  Users 65531, 65532 and 65533 each log in alice's tokens (of OrgOne, answered
#            at once), a new one each time, in a loop; meanwhile user 65534 binds to OrgOne
#            30 times, one after another, each from unbound: the binds' answers and the
#            slowest one's time.
#   paced    A partial outage at a pace: user 65534 logs in a new token every 2.45 s (the
#            service answers its log-in and the refresh after it, then never again), each
#            followed by a GET /status it leaves waiting, while root sends a GET /status
#            every second, for SECONDS s: root's requests, their slowest and median time,
#            and those without an answer.
#   silent   The service never answers the stored token: user 65534's GET /status, then its
#            POST /auth/bind {"customer_name":"OrgOne"}: each one's answer, its time, and
#            the WARN and ERROR lines the daemon wrote meanwhile.
#   bind-relogin  User 65534 binds to OrgOne, unbound, raced by one log-in of root, two
#            cases with a daemon each: (a) the stored token is carol's (of OrgOne, answered
#            after 2 s), and once the service has the bind's check, root logs in dave's
#            token (of OrgOne), whose log-in the service answers and nothing after it;
#            (b) the service never answers the stored token, and 1 s after the bind began
#            root logs in erin's token (of OrgOne, answered at once). For each: root's
#            log-in, the bind's answer and time, and the binding file then.
#   bind-flood  For SECONDS s, logged in as alice (of OrgOne, her tokens answered at once):
#            users 65531 and 65532 bind to "evil" (of no token) on 60 HTTP/1.1 connections
#            each, again as soon as answered; user 65533 sends such binds and closes each
#            connection at once; users 65529 and 65530 log in alice's tokens, a new one each
#            time, in a loop; root logs in alice's tokens five times, logs out, resets and
#            logs in once more, spread over the run; and user 65534 binds to "acme" (of no
#            token either) every 2 s. The flooding users' binds (their answers, the slowest,
#            and those that took more than 11 s), user 65534's (the slowest), and root's
#            answers. Every client ends within SECONDS + 60 s.
#   dir-token  Root logs in frank's token (his status naming a cache of his own,
#            https://frank-cache.invalid/) while the token file, /nix/var/quorvel/token, is a
#            directory: the answer, and the substituters of nix.conf, the netrc, the token
#            path and the telemetry identity (identity.json, and the identify events the
#            daemon sent, read once it has ended) before and once the refresh that follows
#            has written what it writes.
#
#   tests/e2e/sandbox.sh -- bash bench/hostile_status.sh [--only MEASUREMENT] [--connections N] [--streams N] [--logins N]
#     [--races N] [--paced-seconds SECONDS] [--flood-seconds SECONDS] QUORVELD...
set -euo pipefail
only=
connections=40
streams=100
logins=150
races=160
paced_seconds=60
flood_seconds=60
while [ $# -gt 0 ]; do
  case $1 in
    --only) only=$2; shift 2 ;;
    --connections) connections=$2; shift 2 ;;
    --streams) streams=$2; shift 2 ;;
    --logins) logins=$2; shift 2 ;;
    --races) races=$2; shift 2 ;;
    --paced-seconds) paced_seconds=$2; shift 2 ;;
    --flood-seconds) flood_seconds=$2; shift 2 ;;
    *) break ;;
  esac
done
source "$(dirname "$0")/hostile_lib.sh" "${1:?quorveld binary}"

# The installer takes connections and never answers. The token service answers "tok-good",
# the log-ins' tokens twice each (logins, paced), alice's and bob's (race, cache-race),
# those the users log in (bind-loops, bind-flood), and those of bind-relogin and
# dir-token; each daemon's tokens end in a number of its own ($run), so that the counts
# start afresh.
silent_listener
token_service tok-good 'tok-once-* answers=2' 'tok-alice-* owner=alice organizations=OrgOne delay=3' 'tok-bob-* owner=bob' \
  'tok-cclear-* owner=alice organizations=OrgOne' 'tok-calice-* owner=alice organizations=OrgOne caches=' \
  'tok-cbob-* owner=bob delay=0.3 caches=https://bob-cache.invalid/' 'tok-loop-* owner=alice organizations=OrgOne' \
  'tok-carol-* owner=carol organizations=OrgOne delay=2' 'tok-dave-* owner=dave organizations=OrgOne answers=1' \
  'tok-erin-* owner=erin organizations=OrgOne' 'tok-frank-* owner=frank caches=https://frank-cache.invalid/'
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
# $qv_pid; idle once its start's work is over. Its log's filter is $daemon_log; with
# $daemon_telemetry set, its telemetry events go to $work/events.jsonl.
start_daemon() {
  local telemetry=()
  mkdir -p /nix/var/quorvel
  rm -rf /nix/var/quorvel/* "$work/events.jsonl"
  printf '{\n  "method": "LoggedOut"\n}' >/nix/var/quorvel/auth_state.json
  [ -z "${daemon_telemetry:-}" ] || telemetry=(KORRIN_UVQ_TELEMETRY= "KORRIN_UVQ_TRANSPORT=$work/events.jsonl")
  # The limits of the probe that found the flood's faults: soft 1024, hard 4096.
  QUORVEL_NIX_LOG=${daemon_log:-quorveld=info} env "${telemetry[@]}" prlimit --nofile=1024:4096 "$binary" \
    --nix-bin "$nix_bin" --zephlar-api-addr "$token_addr" --install-quorvelhaus-addr "$silent_addr" daemon \
    >"$work/daemon.out" 2>"$work/daemon.err" &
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
  # Its check of the old token has begun.
  wait_for '[ "$(asked tok-bench)" -ge 1 ]' "$work/daemon.err"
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
  local _end=$((SECONDS + wait_limit))
  until eval "$1"; do
    [ "$SECONDS" -lt "$_end" ] || fail "waited ${wait_limit} s for: $1"
    sleep 0.005
  done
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

# The log filter under which settled can tell what the worker and the broker have done.
settled_log=quorveld=info,quorveld::auth=trace,quorveld::config_broker=trace
# settled FROM: waits until, in the daemon's log after its line FROM, the authentication
# worker has begun a refresh (the one that follows every log-in, log-out or reset) and come
# back to wait for its next message, and the configuration broker has rewritten nix.conf
# for every status it has taken: what that refresh writes (the netrc, the token, nix.conf)
# is written. Needs the daemon's log filter to be $settled_log.
settled() {
  wait_for "worker_back $1 && broker_done" "$work/daemon.err"
}
worker_back() {
  tail -n +"$(($1 + 1))" "$work/daemon.err" | awk '
    / TRACE quorveld::auth: Refresh interval ticked/ { ticked = 1 }
    ticked && / TRACE quorveld::auth: start of refresh loop\./ { back = 1 }
    END { exit !back }'
}
# The broker's passes: a status taken, then the rewrite's outcome, the writer's INFO line
# when it wrote (under the broker's span; the daemon's start writes one of its own).
broker_done() {
  awk '
    / quorveld::config_broker: New auth status/ { taken++ }
    / quorveld::config_broker: (Config broker woke up, but the change was a noop|failed to write out the new Nix configuration)/ { done++ }
    /^  [0-9]/ { writing = / INFO .*Writing the Quorvel managed Nix configuration/ }
    writing && /^    in quorveld::config_broker::execute/ { done++; writing = 0 }
    END { exit taken != done }' "$work/daemon.err"
}

# bob_named: whether the netrc or nix.conf names bob's cache.
bob_named() { grep -q bob-cache /nix/var/quorvel/netrc /etc/nix/nix.conf; }
# alice_again CLEAR ALICE: root's reset, then its log-ins of alice's tokens CLEAR, whose
# status names no configuration (the override caches are emptied), and ALICE, whose status
# keeps the caches in force; both refreshes answered, and the netrc and nix.conf rewritten
# for her, naming the default cache.
alice_again() {
  local token said
  "${timed[@]}" -X POST http://l/auth/reset >/dev/null
  for token in "$@"; do
    said=$(log_in 0 "$token")
    [[ $said == "200 in "* ]] || fail "cache-race: root's log-in as alice: $said $(cat "$work/login.body")"
    wait_for '[ "$(answered "$token")" -ge 2 ]' "$work/daemon.err"
  done
  wait_for '! bob_named && grep -q "^machine cache.zephlar.com " /nix/var/quorvel/netrc &&
    grep -qx "extra-substituters = https://cache.zephlar.com/" /etc/nix/nix.conf' "$work/daemon.err"
}
# cache-race: see above.
cache_race() {
  local i alice=tok-calice-$run-0 bob login bind said body from outcome refused=0 caches=0 netrc=0
  # The bind's delay after bob's request, in ms, and its step (its sign the way it goes).
  local aim=290 step=-8 low=290 high=290
  local -A outcomes=()
  alice_again "tok-cclear-$run-0" "$alice"
  for i in $(seq 1 "$races"); do
    from=$(wc -l <"$work/daemon.err")
    bob=tok-cbob-$run-$i
    rm -f "$work/login.body"
    log_in 0 "$bob" >"$work/bob.out" &
    login=$!
    soon '[ "$(asked "$bob")" -ge 1 ]'
    low=$((aim < low ? aim : low)) high=$((aim > high ? aim : high))
    sleep "$(printf '0.%03d' "$aim")"
    as_user 65534 curl -s -w '\n%{http_code}' --max-time "$patience" \
      --unix-socket "$api" "${json[@]}" -d '{"customer_name":"OrgOne"}' http://l/auth/bind >"$work/bind.out" 2>&1 &
    bind=$!
    finished "$login" "$work/bob.out"
    finished "$bind" "$work/bind.out"
    # Each answer with its body's first sentence.
    said=$(cut -d' ' -f1 "$work/bob.out")
    outcome="log-in $said"
    body=$(sed 's/\. .*//' "$work/login.body" 2>/dev/null || true)
    [ -z "$body" ] || outcome+=" ($body)"
    outcome+=", bind $(tail -n 1 "$work/bind.out")"
    body=$(head -n -1 "$work/bind.out" | sed 's/\. .*//')
    [ -z "$body" ] || outcome+=" ($body)"
    outcomes[$outcome]=$((${outcomes[$outcome]:-0} + 1))
    if [ "$said" = 400 ]; then
      refused=$((refused + 1))
      # The refresh that follows a refused log-in has written what it writes.
      settled "$from"
      grep -q bob-cache /etc/nix/nix.conf && caches=$((caches + 1))
      grep -q bob-cache /nix/var/quorvel/netrc && netrc=$((netrc + 1))
      # The bind came first: the next comes later.
      [ "$step" -lt 0 ] && step=$((step < -1 ? -step / 2 : 1))
    else
      [ "$step" -gt 0 ] && step=$((step > 1 ? -step / 2 : -1))
    fi
    aim=$((aim + step > 0 ? aim + step : 0))
    alice=tok-calice-$run-$i
    alice_again "tok-cclear-$run-$i" "$alice"
  done
  printf '  cache-race: %d races of uid 65534'"'"'s bind to OrgOne, sent %d to %d ms after root'"'"'s log-in as bob (his own cache) asked the service\n' \
    "$races" "$low" "$high"
  for outcome in "${!outcomes[@]}"; do printf '    %s: %d\n' "$outcome" "${outcomes[$outcome]}"; done | sort
  printf '    log-ins refused: %d; of those, left bob'"'"'s cache in nix.conf: %d, in the netrc: %d\n' "$refused" "$caches" "$netrc"
}

# log_in_loop UID SECONDS: log-ins of alice's tokens as the user UID, a new token each
# time, until $work/stop exists or SECONDS have passed, each log-in within $patience s;
# their number goes to $work/loop-UID.
log_in_loop() {
  local n=0 end=$((SECONDS + $2))
  while [ ! -e "$work/stop" ] && [ "$SECONDS" -lt "$end" ]; do
    n=$((n + 1))
    log_in "$1" "tok-loop-$run-$1-$n" >/dev/null
  done
  echo "$n" >"$work/loop-$1"
}
# bind-loops: see above.
bind_loops() {
  local uid loops=() i said body took slowest=0 answer
  local -A answers=()
  said=$(log_in 0 "tok-loop-$run-0-0")
  [[ $said == "200 in "* ]] || fail "bind-loops: root's log-in as alice: $said $(cat "$work/login.body")"
  # 30 binds of 10 s at the most, and a margin.
  for uid in 65531 65532 65533; do
    log_in_loop "$uid" 400 &
    loops+=($!)
  done
  # Each loop's first log-in has been checked.
  for uid in 65531 65532 65533; do wait_for '[ "$(answered "tok-loop-$run-$uid-1")" -ge 1 ]' "$work/daemon.err"; done
  for i in $(seq 1 30); do
    rm -f /nix/var/quorvel/binding
    as_user 65534 curl -s -w '\n%{http_code} %{time_total}' --max-time "$patience" \
      --unix-socket "$api" "${json[@]}" -d '{"customer_name":"OrgOne"}' http://l/auth/bind >"$work/bind.out" 2>&1 || true
    said=$(tail -n 1 "$work/bind.out")
    took=${said#* }
    slowest=$(awk -v a="$slowest" -v b="$took" 'BEGIN { print (b > a) ? b : a }')
    answer=${said%% *}
    body=$(head -n -1 "$work/bind.out")
    [ -z "$body" ] || answer+=": $body"
    answers[$answer]=$((${answers[$answer]:-0} + 1))
  done
  : >"$work/stop"
  wait "${loops[@]}"
  rm -f "$work/stop"
  printf '  bind-loops: 30 POST /auth/bind {"customer_name":"OrgOne"} of uid 65534, each unbound, while uids 65531-65533 logged in %d tokens of alice\n' \
    $(($(cat "$work/loop-65531") + $(cat "$work/loop-65532") + $(cat "$work/loop-65533")))
  for answer in "${!answers[@]}"; do printf '    %s: %d\n' "$answer" "${answers[$answer]}"; done | sort
  printf '    slowest bind: %.3f s\n' "$slowest"
}

# paced: see above.
paced() {
  local i=0 left=0 spent=0 token said line started pause root
  : >"$work/root.out"
  (
    for _ in $(seq 1 "$paced_seconds"); do
      curl -s -o /dev/null -w '%{http_code} %{time_total}\n' --max-time "$patience" --unix-socket "$api" \
        http://l/status >>"$work/root.out" &
      sleep 1
    done
    wait
  ) &
  root=$!
  coproc statuses { as_user 65534 /usr/bin/python3 -c "$read_statuses" "$api"; }
  started=$(date +%s.%N)
  while [ "$(awk -v a="$started" -v b="$(date +%s.%N)" -v s="$paced_seconds" 'BEGIN { print (b - a < s) }')" = 1 ]; do
    i=$((i + 1))
    token=tok-once-$run-$i
    said=$(log_in 65534 "$token")
    if [[ $said != "200 in "* ]]; then
      echo "  paced: log-in $i of uid 65534 failed: $said $(cat "$work/login.body")"
      break
    fi
    # As in logins: the refresh is answered, and the daemon has read the GET /status (and
    # so its token) before the next log-in.
    soon '[ "$(answered "$token")" -ge 2 ]'
    echo >&"${statuses[1]}"
    read -r -t 30 -u "${statuses[0]}" line || fail "GET /status $i was not read"
    left=$i spent=$(took "$started")
    pause=$(awk -v a="$started" -v b="$(date +%s.%N)" -v i="$i" 'BEGIN { p = a + i * 2.45 - b; print (p > 0) ? p : 0 }')
    sleep "$pause"
  done
  wait "$root"
  kill "$statuses_PID" 2>/dev/null || true
  wait "$statuses_PID" 2>/dev/null || true
  printf '  paced: %d log-ins of uid 65534, 2.45 s apart at the least, each followed by a GET /status left waiting, the last read %s s after the first log-in began\n' \
    "$left" "$spent"
  # Those without answer say curl's status 000.
  awk '$1 != "000" { print $2 }' "$work/root.out" | sort -n | awk -v none="$(grep -c '^000 ' "$work/root.out" || true)" '
    { t[++n] = $1 } END {
      printf "    root GET /status every second: %d requests, slowest %.1f s, median %.1f s, without answer: %d\n",
        n + none, t[n], n ? (t[int((n + 1) / 2)] + t[int(n / 2) + 1]) / 2 : 0, none
    }'
}

# binding_file: the binding file's name, or "absent".
binding_file() {
  if [ -e /nix/var/quorvel/binding ]; then echo "\"$(cat /nix/var/quorvel/binding)\""; else echo absent; fi
}
# as_user_timed UID OUT ARGS...: "$timed[@]" ARGS as the user UID, in the background, its
# answer's body on the first lines of OUT and "CODE in T s" on the last (the user cannot
# write to $work itself); its pid in $!.
as_user_timed() {
  local uid=$1 out=$2
  shift 2
  as_user "$uid" curl -s -w '\n%{http_code} in %{time_total} s' --max-time "$patience" --unix-socket "$api" "$@" \
    >"$out" 2>&1 &
}
# said OUT: the answer of as_user_timed in OUT, "CODE in T s" and its body.
said() {
  local body
  body=$(head -n -1 "$1")
  echo "$(tail -n 1 "$1")${body:+, body $body}"
}
# problems FROM: the WARN and ERROR lines of the daemon's log after its line FROM, level
# and message.
problems() {
  tail -n +"$(($1 + 1))" "$work/daemon.err" | grep -E '^ *[0-9][^ ]* +(WARN|ERROR) ' |
    sed -E 's/^ *[^ ]+ +(WARN|ERROR) /      \1 /' || echo "      none"
}

# silent: see above.
silent() {
  local from
  store_token "tok-silent-$run"
  echo "  silent: uid 65534's requests, the service never answering the stored token"
  from=$(wc -l <"$work/daemon.err")
  as_user_timed 65534 "$work/status.out" http://l/status
  finished $! "$work/status.out"
  printf '    GET /status: %s\n' "$(said "$work/status.out")"
  problems "$from"
  from=$(wc -l <"$work/daemon.err")
  as_user_timed 65534 "$work/bind.out" "${json[@]}" -d '{"customer_name":"OrgOne"}' http://l/auth/bind
  finished $! "$work/bind.out"
  printf '    POST /auth/bind {"customer_name":"OrgOne"}: %s\n' "$(said "$work/bind.out")"
  problems "$from"
}

# One case of bind-relogin: with TOKEN stored, uid 65534 binds to OrgOne; once the service
# has the bind's check, and AT s into the bind at the earliest, root logs in LOGIN.
bind_relogin_case() {
  local token=$1 login=$2 at=$3 bind started pause
  store_token "$token"
  started=$(date +%s.%N)
  as_user_timed 65534 "$work/bind.out" "${json[@]}" -d '{"customer_name":"OrgOne"}' http://l/auth/bind
  bind=$!
  wait_for '[ "$(asked "$token")" -ge 1 ]' "$work/daemon.err"
  pause=$(awk -v a="$started" -v b="$(date +%s.%N)" -v at="$at" 'BEGIN { p = a + at - b; print (p > 0) ? p : 0 }')
  sleep "$pause"
  printf '    root'"'"'s log-in, %s s into the bind: ' "$(took "$started")"
  printf '%s\n' "$(log_in 0 "$login")"
  finished "$bind" "$work/bind.out"
  printf '    the bind: %s; the binding file: %s\n' "$(said "$work/bind.out")" "$(binding_file)"
}

# bind-relogin: see above.
bind_relogin() {
  echo "  bind-relogin (a): uid 65534 binds to OrgOne, the stored token carol's (answered after 2 s); once the" \
    "service has its check, root logs in dave's token, of which the service answers the log-in alone"
  bind_relogin_case "tok-carol-$run" "tok-dave-$run" 0
  # (b), a daemon of its own.
  end_process "$qv_pid"
  start_daemon
  echo "  bind-relogin (b): uid 65534 binds to OrgOne, the service never answering the stored token; 1 s into" \
    "the bind, root logs in erin's token (of OrgOne)"
  bind_relogin_case "tok-hang-$run" "tok-erin-$run" 1
}

# HTTP/1.1 POST /auth/bind with the JSON body argv[2] on the socket argv[1]: on argv[3]
# connections, each bind sent again as soon as answered, for argv[4] s; each answer waited
# for within 60 s (else counted "none", and the connection made again). Then: "binds N
# slowest S over11 K" and each status's count.
bind_again='
import collections, socket, sys, threading, time
path, body, connections, seconds = sys.argv[1], sys.argv[2].encode(), int(sys.argv[3]), float(sys.argv[4])
request = (b"POST /auth/bind HTTP/1.1\r\nHost: l\r\nContent-Type: application/json\r\nContent-Length: "
           + str(len(body)).encode() + b"\r\n\r\n" + body)
end = time.monotonic() + seconds
lock = threading.Lock()
took, statuses = [], collections.Counter()
def answer(s, buf):
    while b"\r\n\r\n" not in buf:
        chunk = s.recv(65536)
        if not chunk:
            return None, b""
        buf += chunk
    head, _, buf = buf.partition(b"\r\n\r\n")
    length = next((int(l.split(b":", 1)[1]) for l in head.split(b"\r\n")[1:]
                   if l.split(b":", 1)[0].strip().lower() == b"content-length"), 0)
    while len(buf) < length:
        chunk = s.recv(65536)
        if not chunk:
            return None, b""
        buf += chunk
    return head.split(b" ")[1].decode(), buf[length:]
def binds():
    s, buf = None, b""
    while time.monotonic() < end:
        start = time.monotonic()
        try:
            if s is None:
                s, buf = socket.socket(socket.AF_UNIX), b""
                s.settimeout(60)
                s.connect(path)
            s.sendall(request)
            status, buf = answer(s, buf)
        except OSError:
            status = None
        with lock:
            took.append(time.monotonic() - start)
            statuses[status or "none"] += 1
        if status is None and s is not None:
            s.close()
            s = None
threads = [threading.Thread(target=binds) for _ in range(connections)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print("binds %d slowest %.1f over11 %d" % (len(took), max(took, default=0), sum(t > 11 for t in took)),
      " ".join("%s:%d" % kv for kv in sorted(statuses.items())), flush=True)
'
# The same binds, one connection after another for argv[3] s, each closed as soon as the
# daemon has read its bind (nothing sent is left unread in the socket), before its answer:
# "sent N".
bind_abort='
import fcntl, socket, struct, sys, termios, time
path, body, seconds = sys.argv[1], sys.argv[2].encode(), float(sys.argv[3])
request = (b"POST /auth/bind HTTP/1.1\r\nHost: l\r\nContent-Type: application/json\r\nContent-Length: "
           + str(len(body)).encode() + b"\r\n\r\n" + body)
end, sent = time.monotonic() + seconds, 0
while time.monotonic() < end:
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(60)
    try:
        s.connect(path)
        s.sendall(request)
        while struct.unpack("i", fcntl.ioctl(s, termios.TIOCOUTQ, b"\0" * 4))[0] and time.monotonic() < end:
            time.sleep(0.0002)
        sent += 1
    except OSError:
        pass
    s.close()
print("sent %d" % sent, flush=True)
'
# bind-flood: see above.
bind_flood() {
  local evil='{"customer_name":"evil"}' uid clients=() loops=() root started end step limit said status n=0
  said=$(log_in 0 "tok-loop-$run-0-0")
  [[ $said == "200 in "* ]] || fail "bind-flood: root's log-in as alice: $said $(cat "$work/login.body")"
  started=$(date +%s.%N)
  for uid in 65531 65532; do
    as_user "$uid" /usr/bin/python3 -c "$bind_again" "$api" "$evil" 60 "$flood_seconds" >"$work/flood-$uid" 2>&1 &
    clients+=($!)
  done
  as_user 65533 /usr/bin/python3 -c "$bind_abort" "$api" "$evil" "$flood_seconds" >"$work/abort" 2>&1 &
  clients+=($!)
  for uid in 65529 65530; do
    patience=60 log_in_loop "$uid" "$flood_seconds" &
    loops+=($!)
  done
  # Root's steps, at eighths of the run: five log-ins, a log-out, a reset and a log-in at
  # once after it, each within the run's bound.
  : >"$work/root.out"
  end=$((SECONDS + flood_seconds + 60))
  (
    for step in login login login login login logout reset login; do
      n=$((n + 1))
      sleep "$(awk -v a="$started" -v b="$(date +%s.%N)" -v t="$(((n < 8 ? n : 7) * flood_seconds / 8))" \
        'BEGIN { p = a + t - b; print (p > 0) ? p : 0 }')"
      limit=$((end - SECONDS))
      if [ "$limit" -lt 1 ]; then
        said="not sent: the run's time was over"
      elif [ "$step" = login ]; then
        said=$(patience=$limit log_in 0 "tok-loop-$run-0-$n")
      else
        status=0
        said=$(curl -s -o /dev/null -w '%{http_code} in %{time_total} s' --max-time "$limit" --unix-socket "$api" \
          -X POST "${json[@]}" "http://l/auth/$step") || status=$?
        [ "$status" -ne 28 ] || said="no answer in $limit s"
      fi
      echo "$step $said" >>"$work/root.out"
    done
  ) &
  root=$!
  # User 65534's binds, one every 2 s.
  : >"$work/acme"
  while [ "$(awk -v a="$started" -v b="$(date +%s.%N)" -v s="$flood_seconds" 'BEGIN { print (b - a < s) }')" = 1 ]; do
    as_user 65534 curl -s -o /dev/null -w '%{http_code} %{time_total}\n' --max-time 60 --unix-socket "$api" \
      "${json[@]}" -d '{"customer_name":"acme"}' http://l/auth/bind >>"$work/acme" 2>&1 || true
    sleep 2
  done
  wait "${clients[@]}" "${loops[@]}" "$root" || true
  printf '  bind-flood: %s s of binds to "evil" (of no token) by uids 65531 and 65532, 60 connections each, while\n' \
    "$flood_seconds"
  printf '    uid 65533 sent such binds and closed at once (%s), uids 65529 and 65530 logged in %d tokens of alice\n' \
    "$(cat "$work/abort")" $(($(cat "$work/loop-65529") + $(cat "$work/loop-65530")))
  for uid in 65531 65532; do printf '    uid %s: %s\n' "$uid" "$(cat "$work/flood-$uid")"; done
  awk '{ n++; if ($2 > m) m = $2; s[$1]++ } END {
      printf "    uid 65534 binding to \"acme\" every 2 s: %d binds, slowest %.1f s;", n, m
      for (c in s) printf " %s:%d", c, s[c]
      printf "\n" }' "$work/acme"
  printf '    root: %s\n' "$(paste -sd';' "$work/root.out" | sed 's/;/; /g')"
  awk '{ for (i = 1; i <= NF; i++) { if ($i == "slowest" && $(i + 1) > m) m = $(i + 1); if ($i == "over11") k += $(i + 1) } }
    END { printf "    flooding users: slowest bind %.1f s, %d over 11 s\n", m, k }' "$work/flood-65531" "$work/flood-65532"
}

# What dir-token shows of the daemon's files.
substituters() { grep -E '^(extra-)?substituters' /etc/nix/nix.conf | paste -sd';' || echo none; }
netrc_lines() { paste -sd';' /nix/var/quorvel/netrc 2>/dev/null | sed 's/;/; /g' || echo absent; }
token_path() {
  local t=/nix/var/quorvel/token
  if [ -d "$t" ]; then
    echo "a directory of $(ls -A "$t" | wc -l) entries"
  elif [ -f "$t" ]; then
    echo "a file: \"$(cat "$t")\""
  else
    echo absent
  fi
}
identity() {
  /usr/bin/python3 -c 'import json, sys
d = json.load(open(sys.argv[1]))
print("distinct_id %s, groups %s" % (json.dumps(d.get("distinct_id")), json.dumps(d.get("groups"))))' \
    /nix/var/quorvel/identity.json 2>/dev/null || echo "no identity file"
}
# dir-token: see above.
dir_token() {
  local token=tok-frank-$run from said before_subs before_netrc before_token before_identity
  mkdir /nix/var/quorvel/token
  before_subs=$(substituters) before_netrc=$(netrc_lines) before_token=$(token_path) before_identity=$(identity)
  from=$(wc -l <"$work/daemon.err")
  said=$(log_in 0 "$token")
  printf '  dir-token: root logs in frank'"'"'s token (his cache https://frank-cache.invalid/) while %s is a directory: %s, body "%s"\n' \
    /nix/var/quorvel/token "$said" "$(cat "$work/login.body")"
  settled "$from"
  printf '    nix.conf substituters: before %s; after %s\n' "$before_subs" "$(substituters)"
  printf '    netrc: before "%s"; after "%s"\n' "$before_netrc" "$(netrc_lines)"
  printf '    token path: before %s; after %s\n' "$before_token" "$(token_path)"
  printf '    telemetry identity: before %s; after %s\n' "$before_identity" "$(identity)"
  # The override caches in force show at the next log-in whose status keeps them (alice's
  # names an empty list), once the token can be stored.
  rmdir /nix/var/quorvel/token
  from=$(wc -l <"$work/daemon.err")
  said=$(log_in 0 "tok-calice-$run-1")
  settled "$from"
  printf '    then root logs in alice, whose status keeps the caches in force (%s): nix.conf %s; netrc "%s"\n' \
    "$said" "$(substituters)" "$(netrc_lines)"
  # Sent once the daemon has ended.
  end_process "$qv_pid"
  qv_pid=
  printf '    identify events sent: %s\n' "$(/usr/bin/python3 -c 'import json, sys
seen = [e["name"] + " " + e.get("distinct_id", "") for line in open(sys.argv[1]) for e in json.loads(line)["batch"]
        if e["name"] in ("$identify", "$groupidentify", "$set")]
print("; ".join(seen) or "none")' "$work/events.jsonl" 2>/dev/null || echo "none (no events file)")"
}

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
for binary in "$@"; do
  echo "$binary"
  for m in flood binds joined changed logins race cache-race bind-loops paced silent bind-relogin bind-flood dir-token; do
    wanted "$m" || continue
    # logins waits for the line each GET /status begins with; cache-race and dir-token for
    # what the worker and the broker do; dir-token reads the telemetry identity.
    daemon_log= daemon_telemetry=
    case $m in
      logins) daemon_log=quorveld=info,quorveld::api::http=debug ;;
      cache-race) daemon_log=$settled_log ;;
      dir-token) daemon_log=$settled_log daemon_telemetry=1 ;;
    esac
    start_daemon
    "${m//-/_}"
    [ -z "$qv_pid" ] || end_process "$qv_pid"
    qv_pid=
  done
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
