#!/usr/bin/env bash
# Load figures of the daemon's local API, side by side in one run:
#  - GET /status and GET /info with h2load over HTTP/1.1 and HTTP/2, 1 and 64 connections,
#    and GET /events/recent with a full event memory (10,000 events) over HTTP/1.1 on one
#    connection, against nginx serving the same bytes from a Unix socket; ROUNDS interleaved
#    rounds (default 3), medians and their ratio;
#  - logger socket lines per second from 1 and 10 writers, against a plain line reader;
#  - SSE fan-out: 100 subscribers while events are sent at 10,000/s;
#  - resident memory of the server idle and with 10,000 remembered events.
# Usage: bench/api_bench.sh BUILD_DIR [ROUNDS] (a Release build with bench_api_serve,
# bench_logger_feed and bench_sse_fanout built). Needs h2load and nginx (scripts/setup.sh).
set -euo pipefail
build=${1:?build dir}
rounds=${2:-3}
dir=$(mktemp -d /tmp/qv-api-bench.XXXXXX)
chmod 755 "$dir"  # nginx's workers read the recent events from here
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

start_server() {  # $1: events to remember; sets server_pid
  mkfifo "$dir/in.$1"
  "$build/bench/bench_api_serve" "$dir/api.sock" "$dir/log.sock" "$1" <"$dir/in.$1" >"$dir/out.$1" &
  server_pid=$!
  pids+=("$server_pid")
  exec {keep}>"$dir/in.$1"
  until grep -q ready "$dir/out.$1" 2>/dev/null; do sleep 0.05; done
}
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

start_server 0
sleep 0.5
idle_rss=$(rss_kb "$server_pid")
kill "$server_pid"
start_server 10000
sleep 0.5
full_rss=$(rss_kb "$server_pid")

curl -s --unix-socket "$dir/api.sock" http://l/info >"$dir/info.json"
curl -s --unix-socket "$dir/api.sock" http://l/status >"$dir/status.json"
curl -s --unix-socket "$dir/api.sock" http://l/events/recent >"$dir/recent.json"
echo "answers: /info $(wc -c <"$dir/info.json") bytes, /status $(wc -c <"$dir/status.json") bytes," \
  "/events/recent $(wc -c <"$dir/recent.json") bytes"
locations="
    location = /info { default_type application/json; return 200 '$(cat "$dir/info.json")'; }
    location = /status { default_type application/json; return 200 '$(cat "$dir/status.json")'; }
    location = /events/recent { default_type application/json; alias $dir/recent.json; }"
cat >"$dir/nginx.conf" <<CONF
worker_processes auto;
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
nginx -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;' &
pids+=($!)
until [ -S "$dir/nginx2.sock" ]; do sleep 0.05; done

reqs() {  # socket, connections, requests, extra h2load flags, path: prints req/s
  local out threads=2
  [ "$2" -lt 2 ] && threads=1
  out=$(h2load -B "unix:$1" -n "$3" -c "$2" -t "$threads" $4 "http://localhost$5" 2>&1)
  if ! grep -q "succeeded, 0 failed, 0 errored" <<<"$out" || ! grep -q "^status codes: $3 2xx" <<<"$out"; then
    echo "h2load against $1 $5 failed:" >&2
    echo "$out" >&2
    exit 1
  fi
  awk '/^finished in/ {gsub(",", "", $4); print $4}' <<<"$out"
}

# path proto connections requests
cases=(
  "/status h1 1 20000" "/status h1 64 100000" "/status h2 1 20000" "/status h2 64 100000"
  "/info h1 1 20000" "/info h1 64 100000" "/info h2 1 20000" "/info h2 64 100000"
  "/events/recent h1 1 500"
)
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
echo "requests per second, medians of $rounds interleaved rounds (quorveld with 10,000 remembered events)"
printf '  %-15s %-5s %4s %12s %12s %6s\n' path proto conns quorveld nginx ratio
for i in "${!cases[@]}"; do
  read -r path proto conns n <<<"${cases[$i]}"
  o=$(median <"$dir/ours.$i")
  t=$(median <"$dir/theirs.$i")
  printf '  %-15s %-5s %4s %12.0f %12.0f %6.2f\n' "$path" "$proto" "$conns" "$o" "$t" "$(echo "$o / $t" | bc -l)"
done

echo "logger socket"
"$build/bench/bench_logger_feed" "$dir/api.sock" "$dir/log.sock" 1 1000000 "$rounds"
"$build/bench/bench_logger_feed" "$dir/api.sock" "$dir/log.sock" 10 200000 "$rounds"

echo "SSE fan-out"
"$build/bench/bench_sse_fanout" "$dir/api.sock" "$dir/log.sock" 100 10000 5

echo "resident memory: idle ${idle_rss} kB, with 10000 remembered events ${full_rss} kB"
