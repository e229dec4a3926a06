#!/usr/bin/env bash
# Load figures of the daemon's local API against nginx, side by side in one run, on equal
# cores: the server under test and nginx share the same SERVER_CPUS (the daemon's runtime
# takes one worker per core it may use, nginx gets one worker per core), and the clients
# run on CLIENT_CPUS, apart from them, so that neither side's load takes the other's time.
# The clients are ordinary users, as the daemon's users are (the API server bounds each
# user's connections, handlers and log lines, and lets root pass): the user QV_BENCH_UID
# (65534), and 100 users of their own for the row that has them.
#  - GET /status, GET /info and GET /events/recent (a full event memory: 10,000 events)
#    with h2load over HTTP/1.1 and HTTP/2, at 1 and 64 connections of one user; and
#    GET /status from 100 clients of one connection each (an h2load each, all at once), as
#    one user and as 100 users; GET /status logged in ("/status in"), the stored token
#    checked with a token service on 127.0.0.1 (bench/token_service.py, on CLIENT_CPUS) that
#    answers at once, at 1 and 64 connections, and one that answers after 50 ms ("/status
#    in 50ms"), at 64; against nginx serving the same bytes from a Unix socket,
#    configured as its users configure it for large bodies (HTTP/2 frames of 256 KiB rather
#    than 8, buffers of 512 KiB for a file); ROUNDS interleaved rounds (default 3). For each
#    server, requests per second (for the 100 clients, all their requests over the time from
#    the first one's start to the last one's end) and the CPU time it spent per request
#    (user + system, from /proc/PID/stat of the server and of nginx's master and workers,
#    read around each run): medians and their ratios; then what a request of the 100 users
#    costs over one of the one user's 100 clients (what the server's accounting per user
#    adds). On a busy machine the requests per second say how much of its cores a server
#    got, the CPU per request what it did with them. h2load gets one thread per client core
#    (one for a single connection), at least as many as the server has cores, so the client
#    is not what limits either server;
#  - logger socket lines per second from 1 and 10 writers, against a plain line reader on
#    the server's cores;
#  - SSE fan-out: 100 subscribers while events are sent at 10,000/s; a lost event fails;
#  - resident memory of the server idle and with 10,000 remembered events;
#  - the server's peak resident memory while 5,000 logged-in GET /status (25 users of 2
#    HTTP/2 connections of 100 streams) wait on a check the token service never answers,
#    until their time runs out: a fresh server per build and round, medians.
# Usage: bench/api_bench.sh [--logged-in] BUILD_DIR... [ROUNDS] (optimised builds with bench_api_serve,
# bench_logger_feed and bench_sse_fanout built: cmake --preset optimised -DQV_BUILD_BENCH=ON).
# Several builds (a build of main and one of a branch, say) are measured side by side: in
# each round, each case runs against each build's server in turn, then against nginx; the
# figures come as a table per build, and the rest for each build after the other, with
# the first build's clients (bench_logger_feed and bench_sse_fanout) for all.
# --logged-in: only the logged-in GET /status rows and the memory of the waiting ones.
# Cores: QV_BENCH_SERVER_CPUS (default 2,3) and QV_BENCH_CLIENT_CPUS (default 4-7), as
# taskset lists. Needs h2load and nginx: scripts/setup.sh bench installs them.
# Everything the run writes lives in one temporary directory, removed at the end.
set -euo pipefail
builds=()
rounds=3
logged_in_only=0
for arg in "$@"; do
  if [ "$arg" = --logged-in ]; then
    logged_in_only=1
  elif [[ $arg =~ ^[0-9]+$ ]]; then
    rounds=$arg
  else
    builds+=("$arg")
  fi
done
[ ${#builds[@]} -gt 0 ] || { echo "usage: bench/api_bench.sh [--logged-in] BUILD_DIR... [ROUNDS]" >&2; exit 2; }
server_cpus=${QV_BENCH_SERVER_CPUS:-2,3}
client_cpus=${QV_BENCH_CLIENT_CPUS:-4-7}
export QV_BENCH_UID=${QV_BENCH_UID:-65534}
# The users of the row of many: 100 numbers from this one on, none of them root's.
many_users=100
first_of_many=60001
for tool in h2load nginx taskset curl bc; do
  command -v "$tool" >/dev/null || { echo "api_bench.sh: $tool is missing (scripts/setup.sh bench)" >&2; exit 1; }
done
cpu_count() { taskset -c "$1" nproc; }
server_cores=$(cpu_count "$server_cpus")
client_cores=$(cpu_count "$client_cpus")

dir=$(mktemp -d /tmp/qv-api-bench.XXXXXX)
chmod 755 "$dir"  # nginx's workers read the recent events from here
pids=()
# shellcheck source=bench/serve_lib.sh
source "$(dirname "$0")/serve_lib.sh"
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  stop_servers
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

ticks_per_second=$(getconf CLK_TCK)
# shellcheck source=bench/proc_lib.sh
source "$(dirname "$0")/proc_lib.sh"
nginx_pids() { echo "$nginx_pid" $(cat "/proc/$nginx_pid/task/"*/children); }

rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

# The token service of the logged-in servers, started before any server so that it holds
# none of their inputs: it answers the token "fast" at once and "slow" after 50 ms, and
# never answers "held", the token of the servers whose GET /status wait.
exec {port}< <(taskset -c "$client_cpus" /usr/bin/python3 "$(dirname "$0")/token_service.py" "$dir/token-asked" \
  fast 'slow delay=0.05')
pids+=($!)
read -r -t 30 -u "$port" token_port || { echo "the token service did not start" >&2; exit 1; }
exec {port}<&-
token_service=http://127.0.0.1:$token_port/

# Each build's server, with its sockets in $dir/<its index>; the logged-in ones in
# $dir/<its index>-fast and $dir/<its index>-slow.
idle_rss=() full_rss=() servers=() fast_servers=() slow_servers=()
for b in "${!builds[@]}"; do
  serve=${builds[$b]}/bench/bench_api_serve
  if [ "$logged_in_only" = 0 ]; then
    start_server "$dir/$b" "$serve" 0
    sleep 0.5
    idle_rss[$b]=$(rss_kb "$server_pid")
    stop_server
    start_server "$dir/$b" "$serve" 10000
    sleep 0.5
    full_rss[$b]=$(rss_kb "$server_pid")
    servers[$b]=$server_pid
  fi
  start_server "$dir/$b-fast" "$serve" 10000 "$token_service" fast
  fast_servers[$b]=$server_pid
  start_server "$dir/$b-slow" "$serve" 10000 "$token_service" slow
  slow_servers[$b]=$server_pid
done
if [ "$logged_in_only" = 0 ]; then
  threads=$(ls "/proc/${servers[0]}/task" | wc -l)
else
  threads=$(ls "/proc/${fast_servers[0]}/task" | wc -l)
fi

curl -sf --unix-socket "$dir/0-fast/api.sock" http://l/info >"$dir/info.json"
curl -sf --unix-socket "$dir/0-fast/api.sock" http://l/status >"$dir/status-in.json"
curl -sf --unix-socket "$dir/0-fast/api.sock" http://l/events/recent >"$dir/recent.json"
for b in "${!builds[@]}"; do
  for kind in fast slow; do
    curl -sf --max-time 20 --unix-socket "$dir/$b-$kind/api.sock" http://l/status | grep -q '"state":"logged-in"' ||
      { echo "the $kind logged-in server of ${builds[$b]} does not answer GET /status as logged in" >&2; exit 1; }
  done
done
if [ "$logged_in_only" = 0 ]; then
  curl -sf --unix-socket "$dir/0/api.sock" http://l/status >"$dir/status.json"
  echo "answers: /info $(wc -c <"$dir/info.json") bytes, /status $(wc -c <"$dir/status.json") bytes," \
    "/status logged in $(wc -c <"$dir/status-in.json") bytes, /events/recent $(wc -c <"$dir/recent.json") bytes"
else
  echo "answers: /status logged in $(wc -c <"$dir/status-in.json") bytes"
  echo '{}' >"$dir/status.json"
fi
locations="
    location = /info { default_type application/json; return 200 '$(cat "$dir/info.json")'; }
    location = /status { default_type application/json; return 200 '$(cat "$dir/status.json")'; }
    location = /events/recent { default_type application/json; alias $dir/recent.json; }"
# The logged-in rows' bytes.
logged_in_locations="
    location = /status { default_type application/json; return 200 '$(cat "$dir/status-in.json")'; }"
cat >"$dir/nginx.conf" <<CONF
worker_processes $server_cores;
error_log $dir/nginx-error.log;
pid $dir/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  # For large bodies: the defaults send HTTP/2 in frames of 8 KiB, and read a file it does
  # not hand to sendfile into buffers of 32 KiB.
  http2_chunk_size 256k;
  output_buffers 2 512k;
  server {
    listen unix:$dir/nginx1.sock;
    $locations
  }
  server {
    listen unix:$dir/nginx2.sock http2;
    $locations
  }
  server {
    listen unix:$dir/nginx3.sock;
    $logged_in_locations
  }
  server {
    listen unix:$dir/nginx4.sock http2;
    $logged_in_locations
  }
}
CONF
# nginx must not hold the servers' standard inputs open.
(without_servers_inputs taskset -c "$server_cpus" nginx -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;') &
nginx_pid=$!
pids+=($nginx_pid)
# Its sockets and workers come within a second or two, under load too.
nginx_end=$((SECONDS + 60))
until [ -S "$dir/nginx4.sock" ] && [ "$(nginx_pids | wc -w)" -gt "$server_cores" ]; do
  kill -0 "$nginx_pid" 2>/dev/null || { echo "nginx did not start" >&2; cat "$dir/nginx-error.log" >&2; exit 1; }
  [ "$SECONDS" -lt "$nginx_end" ] ||
    { echo "nginx did not open its sockets and start its workers within 60 s" >&2; cat "$dir/nginx-error.log" >&2; exit 1; }
  sleep 0.05
done
chmod 0666 "$dir/nginx"[1-4].sock
echo "placement: quorveld (${threads} threads) and nginx ($server_cores workers) on cores $server_cpus;" \
  "clients on cores $client_cpus"
# Pinning keeps the two sides apart, not other work off their cores: the load says how much
# else ran.
load() { echo "(load average $(cut -d' ' -f1-3 /proc/loadavg))"; }
echo "start $(load)"

# h2load as user UID: socket, connections, requests, extra h2load flags, path, UID; prints
# its report, or fails the script when any request failed.
h2load_as() {
  local out threads=$client_cores
  [ "$threads" -gt "$2" ] && threads=$2
  out=$(as_user "$6" taskset -c "$client_cpus" h2load -B "unix:$1" -n "$3" -c "$2" -t "$threads" $4 \
    "http://localhost$5" 2>&1)
  if ! grep -q "succeeded, 0 failed, 0 errored" <<<"$out" || ! grep -q "^status codes: $3 2xx" <<<"$out"; then
    echo "h2load against $1 $5 as uid $6 failed:" >&2
    echo "$out" >&2
    return 1
  fi
  echo "$out"
}

# socket, connections, requests, extra h2load flags, path, users, clients, server pids:
# prints req/s and CPU µs per request. Several clients are an h2load each, all at once, with
# their share of the connections and requests, as one user or each as a user of its own.
reqs() {
  local out before after start c uid each=$(($3 / $7)) pids=()
  before=$(cpu_ticks "${@:8}")
  if [ "$7" = 1 ]; then
    out=$(h2load_as "$1" "$2" "$3" "$4" "$5" "$QV_BENCH_UID") || exit 1
    after=$(cpu_ticks "${@:8}")
    awk -v cpu=$((after - before)) -v hz="$ticks_per_second" -v n="$3" \
      '/^finished in/ {gsub(",", "", $4); print $4, cpu * 1e6 / hz / n}' <<<"$out"
    return
  fi
  start=$EPOCHREALTIME
  for ((c = 0; c < $7; c++)); do
    uid=$QV_BENCH_UID
    [ "$6" = 1 ] || uid=$((first_of_many + c))
    h2load_as "$1" $(($2 / $7)) "$each" "$4" "$5" "$uid" >/dev/null &
    pids+=($!)
  done
  for c in "${pids[@]}"; do wait "$c" || exit 1; done
  awk -v cpu=$(($(cpu_ticks "${@:8}") - before)) -v hz="$ticks_per_second" -v n=$((each * $7)) \
    -v took="$(echo "$EPOCHREALTIME - $start" | bc -l)" 'BEGIN {print n / took, cpu * 1e6 / hz / n}'
}

# path connections requests users clients server; each over HTTP/1.1 and HTTP/2. A run
# lasts a second or more, long beside the 10 ms ticks the CPU times are counted in. The 100
# users have one connection each, and so have the 100 clients of one user beside them: the
# two differ only in whose connections they are. The server is the logged-out one ("out"),
# or a logged-in one whose token service answers at once ("fast") or after 50 ms ("slow").
routes=(
  "/status 1 20000 1 1 out" "/status 64 100000 1 1 out"
  "/status $many_users 100000 1 $many_users out" "/status $many_users 100000 $many_users $many_users out"
  "/info 1 20000 1 1 out" "/info 64 100000 1 1 out"
  "/events/recent 1 1000 1 1 out" "/events/recent 64 2560 1 1 out"
  "/status 1 2000 1 1 fast" "/status 64 50000 1 1 fast" "/status 64 6400 1 1 slow"
)
cases=()
for r in "${routes[@]}"; do
  read -r path conns n users clients kind <<<"$r"
  [ "$logged_in_only" = 0 ] || [ "$kind" != out ] || continue
  cases+=("$path h1 $conns $n $users $clients $kind" "$path h2 $conns $n $users $clients $kind")
done
# label PATH KIND: the row's name in the table.
label() {
  case $2 in
    out) echo "$1" ;;
    fast) echo "$1 in" ;;
    slow) echo "$1 in 50ms" ;;
  esac
}
for ((round = 1; round <= rounds; round++)); do
  for i in "${!cases[@]}"; do
    read -r path proto conns n users clients kind <<<"${cases[$i]}"
    flags=""
    nsock="$dir/nginx2.sock"
    if [ "$proto" = h1 ]; then flags="--h1"; nsock="$dir/nginx1.sock"; fi
    # The logged-in rows' bytes, for nginx.
    [ "$kind" = out ] || nsock=${nsock/nginx2/nginx4} nsock=${nsock/nginx1/nginx3}
    for b in "${!builds[@]}"; do
      case $kind in
        out) at=$dir/$b pid=${servers[$b]} ;;
        fast) at=$dir/$b-fast pid=${fast_servers[$b]} ;;
        slow) at=$dir/$b-slow pid=${slow_servers[$b]} ;;
      esac
      reqs "$at/api.sock" "$conns" "$n" "$flags" "$path" "$users" "$clients" "$pid" >>"$dir/ours.$b.$i"
    done
    reqs "$nsock" "$conns" "$n" "$flags" "$path" "$users" "$clients" $(nginx_pids) >>"$dir/theirs.$i"
  done
done
# build_line INDEX: "quorveld: BUILD_DIR" above that build's figures, when there are several.
build_line() { [ ${#builds[@]} -eq 1 ] || echo "quorveld: ${builds[$1]}"; }
over() { echo "$1 / $2" | bc -l | xargs printf '%.2fx'; }
echo "medians of $rounds interleaved rounds (quorveld with 10,000 remembered events) $(load):"
echo "requests per second (ratio quorveld/nginx: above 1, quorveld served more) and the server's"
echo "CPU time per request in µs (ratio quorveld/nginx: below 1, quorveld spent less)"
for b in "${!builds[@]}"; do
  build_line "$b"
  printf '  %-15s %-5s %5s %5s | %9s %9s %6s | %9s %9s %6s\n' path proto conns users \
    "quorveld" nginx ratio "quorveld" nginx ratio
  declare -A cpu_of=() nginx_cpu_of=()
  for i in "${!cases[@]}"; do
    read -r path proto conns n users clients kind <<<"${cases[$i]}"
    path=$(label "$path" "$kind")
    o=$(cut -d' ' -f1 "$dir/ours.$b.$i" | median)
    t=$(cut -d' ' -f1 "$dir/theirs.$i" | median)
    oc=$(cut -d' ' -f2 "$dir/ours.$b.$i" | median)
    tc=$(cut -d' ' -f2 "$dir/theirs.$i" | median)
    cpu_of["$path $proto $conns $users"]=$oc
    nginx_cpu_of["$path $proto $conns $users"]=$tc
    printf '  %-15s %-5s %5s %5s | %9.0f %9.0f %6.2f | %9.1f %9.1f %6.2f\n' "$path" "$proto" "$conns" "$users" \
      "$o" "$t" "$(echo "$o / $t" | bc -l)" "$oc" "$tc" "$(echo "$oc / $tc" | bc -l)"
  done
  [ "$logged_in_only" = 0 ] || continue
  # What the server's accounting per user adds (nginx, which has none, shows the noise).
  line="  CPU per GET /status request of $many_users users over one user's, at $many_users connections:"
  for proto in h1 h2; do
    key="/status $proto $many_users"
    line+=" $proto $(over "${cpu_of["$key $many_users"]}" "${cpu_of["$key 1"]}")"
    line+=" (nginx $(over "${nginx_cpu_of["$key $many_users"]}" "${nginx_cpu_of["$key 1"]}"))"
  done
  echo "$line"
done
# Each round measured the builds one after another: each round's ratio to the first build.
if [ ${#builds[@]} -gt 1 ]; then
  echo "CPU time per request of each build over the first's, medians of the $rounds rounds' ratios (below 1, it spent less):"
  printf '  %-15s %-5s %5s %5s |' path proto conns users
  for ((b = 1; b < ${#builds[@]}; b++)); do printf ' %s' "${builds[$b]}"; done
  echo
  for i in "${!cases[@]}"; do
    read -r path proto conns n users clients kind <<<"${cases[$i]}"
    printf '  %-15s %-5s %5s %5s |' "$(label "$path" "$kind")" "$proto" "$conns" "$users"
    for ((b = 1; b < ${#builds[@]}; b++)); do
      printf ' %.2f' "$(paste -d' ' "$dir/ours.0.$i" "$dir/ours.$b.$i" | awk '{print $4 / $2}' | median)"
    done
    echo
  done
fi

# waiting: see above. The peak is the server's own (VmHWM), reset once it is idle.
echo "waiting: 5000 logged-in GET /status (25 users of 2 HTTP/2 connections of 100 streams) on a check" \
  "the token service holds, a fresh server per build and round $(load)"
for ((round = 1; round <= rounds; round++)); do
  for b in "${!builds[@]}"; do
    start_server "$dir/$b-held" "${builds[$b]}/bench/bench_api_serve" 10000 "$token_service" held
    idle=$(rss_kb "$server_pid")
    echo 5 >"/proc/$server_pid/clear_refs"
    start=$EPOCHREALTIME
    clients=()
    for ((c = 0; c < 25; c++)); do
      h2load_as "$dir/$b-held/api.sock" 2 200 "-m 100" /status $((first_of_many + c)) >/dev/null &
      clients+=($!)
    done
    for c in "${clients[@]}"; do wait "$c" || exit 1; done
    peak=$(awk '/^VmHWM/ {print $2}' "/proc/$server_pid/status")
    echo "$idle $peak $((peak - idle)) $(echo "$EPOCHREALTIME - $start" | bc -l)" >>"$dir/waiting.$b"
    stop_server
  done
done
# waited FIELD: the median of that field of the build $b's rounds.
waited() { cut -d' ' -f"$1" "$dir/waiting.$b" | median; }
for b in "${!builds[@]}"; do
  build_line "$b"
  printf '  resident memory, medians of %d: idle %d kB, peak %d kB (%d kB above idle); all answered in %.1f s\n' \
    "$rounds" "$(waited 1)" "$(waited 2)" "$(waited 3)" "$(waited 4)"
done
[ "$logged_in_only" = 0 ] || exit 0

echo "logger socket (writers and the event reader on cores $client_cpus, the plain reader on cores $server_cpus) $(load)"
for b in "${!builds[@]}"; do
  build_line "$b"
  for writers in "1 1000000" "10 200000"; do
    taskset -c "$client_cpus" "${builds[0]}/bench/bench_logger_feed" "$dir/$b/api.sock" "$dir/$b/log.sock" $writers \
      "$rounds" "$server_cpus"
  done
done

echo "SSE fan-out (subscribers and sender on cores $client_cpus, the plain relay on cores $server_cpus) $(load)"
for b in "${!builds[@]}"; do
  build_line "$b"
  taskset -c "$client_cpus" "${builds[0]}/bench/bench_sse_fanout" "$dir/$b/api.sock" "$dir/$b/log.sock" 100 10000 5 \
    "$server_cpus"
done

for b in "${!builds[@]}"; do
  build_line "$b"
  echo "resident memory: idle ${idle_rss[$b]} kB, with 10000 remembered events ${full_rss[$b]} kB"
done
