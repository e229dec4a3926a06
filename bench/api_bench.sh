#!/usr/bin/env bash
# Load figures of the daemon's local API against nginx, side by side in one run, on equal
# cores: the server under test and nginx share the same SERVER_CPUS (the daemon's runtime
# takes one worker per core it may use, nginx gets one worker per core), and the clients
# run on CLIENT_CPUS, apart from them, so that neither side's load takes the other's time.
#  - GET /status, GET /info and GET /events/recent (a full event memory: 10,000 events)
#    with h2load over HTTP/1.1 and HTTP/2, at 1 and 64 connections, against nginx serving
#    the same bytes from a Unix socket, configured as its users configure it for large
#    bodies (HTTP/2 frames of 256 KiB rather than 8, buffers of 512 KiB for a file); ROUNDS
#    interleaved rounds (default 3). For each server, requests per second and the CPU time
#    it spent per request (user + system, from /proc/PID/stat of the server and of nginx's
#    master and workers, read around each run): medians and their ratios. On a busy
#    machine the requests per second say how much of its cores a server got, the CPU per
#    request what it did with them. h2load gets one thread per client core (one for a single
#    connection), at least as many as the server has cores, so the client is not what
#    limits either server;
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
# shellcheck source=bench/serve_lib.sh
source "$(dirname "$0")/serve_lib.sh"
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  stop_server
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

start_server "$build/bench/bench_api_serve" 0
sleep 0.5
idle_rss=$(rss_kb "$server_pid")
stop_server
start_server "$build/bench/bench_api_serve" 10000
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
}
CONF
# nginx must not hold the server's standard input open.
taskset -c "$server_cpus" nginx -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;' {server_in}>&- &
nginx_pid=$!
pids+=($nginx_pid)
until [ -S "$dir/nginx2.sock" ] && [ "$(nginx_pids | wc -w)" -gt "$server_cores" ]; do
  kill -0 "$nginx_pid" 2>/dev/null || { echo "nginx did not start" >&2; cat "$dir/nginx-error.log" >&2; exit 1; }
  sleep 0.05
done
echo "placement: quorveld (${threads} threads) and nginx ($server_cores workers) on cores $server_cpus;" \
  "clients on cores $client_cpus"
# Pinning keeps the two sides apart, not other work off their cores: the load says how much
# else ran.
load() { echo "(load average $(cut -d' ' -f1-3 /proc/loadavg))"; }
echo "start $(load)"

reqs() {  # socket, connections, requests, extra h2load flags, path, server pids: prints req/s and CPU µs per request
  local out threads=$client_cores before after
  [ "$threads" -gt "$2" ] && threads=$2
  before=$(cpu_ticks "${@:6}")
  out=$(taskset -c "$client_cpus" h2load -B "unix:$1" -n "$3" -c "$2" -t "$threads" $4 "http://localhost$5" 2>&1)
  after=$(cpu_ticks "${@:6}")
  if ! grep -q "succeeded, 0 failed, 0 errored" <<<"$out" || ! grep -q "^status codes: $3 2xx" <<<"$out"; then
    echo "h2load against $1 $5 failed:" >&2
    echo "$out" >&2
    exit 1
  fi
  awk -v cpu=$((after - before)) -v hz="$ticks_per_second" -v n="$3" \
    '/^finished in/ {gsub(",", "", $4); print $4, cpu * 1e6 / hz / n}' <<<"$out"
}

# path connections requests; each over HTTP/1.1 and HTTP/2. A run lasts a second or more,
# long beside the 10 ms ticks the CPU times are counted in.
routes=(
  "/status 1 20000" "/status 64 100000"
  "/info 1 20000" "/info 64 100000"
  "/events/recent 1 1000" "/events/recent 64 2560"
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
    reqs "$dir/api.sock" "$conns" "$n" "$flags" "$path" "$server_pid" >>"$dir/ours.$i"
    reqs "$nsock" "$conns" "$n" "$flags" "$path" $(nginx_pids) >>"$dir/theirs.$i"
  done
done
echo "medians of $rounds interleaved rounds (quorveld with 10,000 remembered events) $(load):"
echo "requests per second (ratio quorveld/nginx: above 1, quorveld served more) and the server's"
echo "CPU time per request in µs (ratio quorveld/nginx: below 1, quorveld spent less)"
printf '  %-15s %-5s %5s | %9s %9s %6s | %9s %9s %6s\n' path proto conns \
  "quorveld" nginx ratio "quorveld" nginx ratio
for i in "${!cases[@]}"; do
  read -r path proto conns n <<<"${cases[$i]}"
  o=$(cut -d' ' -f1 "$dir/ours.$i" | median)
  t=$(cut -d' ' -f1 "$dir/theirs.$i" | median)
  oc=$(cut -d' ' -f2 "$dir/ours.$i" | median)
  tc=$(cut -d' ' -f2 "$dir/theirs.$i" | median)
  printf '  %-15s %-5s %5s | %9.0f %9.0f %6.2f | %9.1f %9.1f %6.2f\n' "$path" "$proto" "$conns" \
    "$o" "$t" "$(echo "$o / $t" | bc -l)" "$oc" "$tc" "$(echo "$oc / $tc" | bc -l)"
done

echo "logger socket (writers and the event reader on cores $client_cpus, the plain reader on cores $server_cpus) $(load)"
taskset -c "$client_cpus" "$build/bench/bench_logger_feed" "$dir/api.sock" "$dir/log.sock" 1 1000000 "$rounds" "$server_cpus"
taskset -c "$client_cpus" "$build/bench/bench_logger_feed" "$dir/api.sock" "$dir/log.sock" 10 200000 "$rounds" "$server_cpus"

echo "SSE fan-out (subscribers and sender on cores $client_cpus, the plain relay on cores $server_cpus) $(load)"
taskset -c "$client_cpus" "$build/bench/bench_sse_fanout" "$dir/api.sock" "$dir/log.sock" 100 10000 5 "$server_cpus"

echo "resident memory: idle ${idle_rss} kB, with 10000 remembered events ${full_rss} kB"
