#!/usr/bin/env bash
# Load figures of the daemon's local API against nginx, side by side in one run, on equal
# cores: the server under test and nginx share the same SERVER_CPUS (the daemon's runtime
# takes one worker per core it may use, nginx gets one worker per core), and the clients
# run on CLIENT_CPUS, apart from them, so that neither side's load takes the other's time.
#  - GET /status, GET /info and GET /events/recent (a full event memory: 10,000 events)
#    with h2load over HTTP/1.1 and HTTP/2, at 1 and 64 connections, against nginx serving
#    the same bytes from a Unix socket; ROUNDS interleaved rounds (default 3), medians and
#    their ratio. h2load gets one thread per client core (one for a single connection), at
#    least as many as the server has cores, so the client is not what limits either server;
#  - logger socket lines per second from 1 and 10 writers, against a plain line reader on
#    the server's cores;
#  - SSE fan-out: 100 subscribers while events are sent at 10,000/s; a lost event fails;
#  - resident memory of the server idle and with 10,000 remembered events.
# Usage: bench/api_bench.sh BUILD_DIR [ROUNDS] (an optimised build with bench_api_serve,
# bench_logger_feed and bench_sse_fanout built: cmake --preset optimised -DQV_BUILD_BENCH=ON).
# Cores: QV_BENCH_SERVER_CPUS (default 2,3) and QV_BENCH_CLIENT_CPUS (default 4-7), as
# taskset lists. Needs h2load and nginx: scripts/setup.sh bench installs them.
# Everything the run writes lives in one temporary directory, removed at the end.
set -euo pipefail
build=${1:?build dir}
rounds=${2:-3}
server_cpus=${QV_BENCH_SERVER_CPUS:-2,3}
client_cpus=${QV_BENCH_CLIENT_CPUS:-4-7}
for tool in h2load nginx taskset curl bc; do
  command -v "$tool" >/dev/null || { echo "api_bench.sh: $tool is missing (scripts/setup.sh bench)" >&2; exit 1; }
done
cpu_count() { taskset -c "$1" nproc; }
server_cores=$(cpu_count "$server_cpus")
client_cores=$(cpu_count "$client_cpus")

dir=$(mktemp -d /tmp/qv-api-bench.XXXXXX)
chmod 755 "$dir"  # nginx's workers read the recent events from here
pids=()
server_in=""
stop_server() {  # closing its standard input ends the server, which cleans up after itself
  if [ -n "$server_in" ]; then
    exec {server_in}>&-
    server_in=""
    for ((tries = 0; tries < 100; tries++)); do
      kill -0 "$server_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
}
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  stop_server
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

start_server() {  # $1: events to remember; sets server_pid
  mkfifo "$dir/in.$1"
  TMPDIR=$dir taskset -c "$server_cpus" "$build/bench/bench_api_serve" "$dir/api.sock" "$dir/log.sock" "$1" \
    <"$dir/in.$1" >"$dir/out.$1" &
  server_pid=$!
  exec {server_in}>"$dir/in.$1"
  until grep -q ready "$dir/out.$1" 2>/dev/null; do
    kill -0 "$server_pid" 2>/dev/null || { echo "bench_api_serve did not start" >&2; exit 1; }
    sleep 0.05
  done
}
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

start_server 0
sleep 0.5
idle_rss=$(rss_kb "$server_pid")
stop_server
start_server 10000
sleep 0.5
full_rss=$(rss_kb "$server_pid")
threads=$(ls "/proc/$server_pid/task" | wc -l)

curl -sf --unix-socket "$dir/api.sock" http://l/info >"$dir/info.json"
curl -sf --unix-socket "$dir/api.sock" http://l/status >"$dir/status.json"
curl -sf --unix-socket "$dir/api.sock" http://l/events/recent >"$dir/recent.json"
echo "answers: /info $(wc -c <"$dir/info.json") bytes, /status $(wc -c <"$dir/status.json") bytes," \
  "/events/recent $(wc -c <"$dir/recent.json") bytes"
locations="
    location = /info { default_type application/json; return 200 '$(cat "$dir/info.json")'; }
    location = /status { default_type application/json; return 200 '$(cat "$dir/status.json")'; }
    location = /events/recent { default_type application/json; alias $dir/recent.json; }"
cat >"$dir/nginx.conf" <<CONF
worker_processes $server_cores;
error_log $dir/nginx-error.log;
pid $dir/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  server {
    listen unix:$dir/nginx1.sock;
    $locations
  }
  server {
    listen unix:$dir/nginx2.sock http2;
    $locations
  }
}
CONF
# nginx must not hold the server's standard input open.
taskset -c "$server_cpus" nginx -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;' {server_in}>&- &
pids+=($!)
until [ -S "$dir/nginx2.sock" ]; do sleep 0.05; done
echo "placement: quorveld (${threads} threads) and nginx ($server_cores workers) on cores $server_cpus;" \
  "clients on cores $client_cpus"
# Pinning keeps the two sides apart, not other work off their cores: the load says how much
# else ran.
load() { echo "(load average $(cut -d' ' -f1-3 /proc/loadavg))"; }
echo "start $(load)"

reqs() {  # socket, connections, requests, extra h2load flags, path: prints req/s
  local out threads=$client_cores
  [ "$threads" -gt "$2" ] && threads=$2
  out=$(taskset -c "$client_cpus" h2load -B "unix:$1" -n "$3" -c "$2" -t "$threads" $4 "http://localhost$5" 2>&1)
  if ! grep -q "succeeded, 0 failed, 0 errored" <<<"$out" || ! grep -q "^status codes: $3 2xx" <<<"$out"; then
    echo "h2load against $1 $5 failed:" >&2
    echo "$out" >&2
    exit 1
  fi
  awk '/^finished in/ {gsub(",", "", $4); print $4}' <<<"$out"
}

# path connections requests; each over HTTP/1.1 and HTTP/2
routes=(
  "/status 1 20000" "/status 64 100000"
  "/info 1 20000" "/info 64 100000"
  "/events/recent 1 300" "/events/recent 64 1280"
)
cases=()
for r in "${routes[@]}"; do
  read -r path conns n <<<"$r"
  cases+=("$path h1 $conns $n" "$path h2 $conns $n")
done
for ((round = 1; round <= rounds; round++)); do
  for i in "${!cases[@]}"; do
    read -r path proto conns n <<<"${cases[$i]}"
    flags=""
    nsock="$dir/nginx2.sock"
    if [ "$proto" = h1 ]; then flags="--h1"; nsock="$dir/nginx1.sock"; fi
    reqs "$dir/api.sock" "$conns" "$n" "$flags" "$path" >>"$dir/ours.$i"
    reqs "$nsock" "$conns" "$n" "$flags" "$path" >>"$dir/theirs.$i"
  done
done
echo "requests per second, medians of $rounds interleaved rounds (quorveld with 10,000 remembered events) $(load)"
printf '  %-15s %-5s %4s %12s %12s %6s\n' path proto conns quorveld nginx ratio
for i in "${!cases[@]}"; do
  read -r path proto conns n <<<"${cases[$i]}"
  o=$(median <"$dir/ours.$i")
  t=$(median <"$dir/theirs.$i")
  printf '  %-15s %-5s %4s %12.0f %12.0f %6.2f\n' "$path" "$proto" "$conns" "$o" "$t" "$(echo "$o / $t" | bc -l)"
done

echo "logger socket (writers and the event reader on cores $client_cpus, the plain reader on cores $server_cpus) $(load)"
taskset -c "$client_cpus" "$build/bench/bench_logger_feed" "$dir/api.sock" "$dir/log.sock" 1 1000000 "$rounds" "$server_cpus"
taskset -c "$client_cpus" "$build/bench/bench_logger_feed" "$dir/api.sock" "$dir/log.sock" 10 200000 "$rounds" "$server_cpus"

echo "SSE fan-out (subscribers and sender on cores $client_cpus, the plain relay on cores $server_cpus) $(load)"
taskset -c "$client_cpus" "$build/bench/bench_sse_fanout" "$dir/api.sock" "$dir/log.sock" 100 10000 5 "$server_cpus"

echo "resident memory: idle ${idle_rss} kB, with 10000 remembered events ${full_rss} kB"
