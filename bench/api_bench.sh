#!/usr/bin/env bash
# Load figures of the daemon's local API, side by side in one run:
#  - GET /info with h2load over HTTP/1.1 and HTTP/2, 1 and 64 connections, against
#    nginx serving the same bytes from a Unix socket;
#  - logger socket lines per second from 1 and 10 writers;
#  - SSE fan-out: 100 subscribers while events are sent at 10,000/s;
#  - resident memory of the server idle and with 10,000 remembered events.
# Usage: bench/api_bench.sh BUILD_DIR (a Release build with bench_api_serve,
# bench_logger_feed and bench_sse_fanout built). Needs h2load and nginx (scripts/setup.sh).
set -euo pipefail
build=${1:?build dir}
dir=$(mktemp -d /tmp/qv-api-bench.XXXXXX)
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

start_server 0
sleep 0.5
idle_rss=$(rss_kb "$server_pid")

body=$(curl -s --unix-socket "$dir/api.sock" http://l/info)
cat >"$dir/nginx.conf" <<CONF
worker_processes auto;
error_log $dir/nginx-error.log;
pid $dir/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  server {
    listen unix:$dir/nginx1.sock;
    location = /info { default_type application/json; return 200 '$body'; }
    location = /events/recent { default_type application/json; return 200 '[]'; }
  }
  server {
    listen unix:$dir/nginx2.sock http2;
    location = /info { default_type application/json; return 200 '$body'; }
    location = /events/recent { default_type application/json; return 200 '[]'; }
  }
}
CONF
nginx -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;' &
pids+=($!)
until [ -S "$dir/nginx2.sock" ]; do sleep 0.05; done

reqs() {  # socket, connections, extra h2load flags, path: prints "req/s (request time ...)"
  local out threads=2 p99
  [ "$2" -lt 2 ] && threads=1
  out=$(h2load -B "unix:$1" -n 100000 -c "$2" -t "$threads" --log-file="$dir/h2load.log" $3 "http://localhost$4" 2>&1)
  # The third column of h2load's log is each request's time in microseconds.
  p99=$(cut -f3 "$dir/h2load.log" | sort -n | awk '{v[NR] = $1} END {i = int(NR * 0.99); if (i < 1) i = 1; printf "%.2fms", v[i] / 1000}')
  echo "$(awk '/^finished in/ {gsub(",", "", $4); print $4}' <<<"$out") req/s" \
    "(request time $(awk '/^time for request:/ && $4 ~ /[0-9]/ {print "min " $4 ", max " $5 ", mean " $6}' <<<"$out"), p99 $p99)"
}

# /info makes three feature-flag lookups per request;
# /events/recent with an empty memory shows the server's own cost.
for path in /info /events/recent; do
  echo "GET $path, 100000 requests"
  for proto in h1 h2; do
    for conns in 1 64; do
      flags=""
      nsock="$dir/nginx2.sock"
      if [ "$proto" = h1 ]; then flags="--h1"; nsock="$dir/nginx1.sock"; fi
      ours=$(reqs "$dir/api.sock" "$conns" "$flags" "$path")
      theirs=$(reqs "$nsock" "$conns" "$flags" "$path")
      o=${ours%% *}; t=${theirs%% *}
      printf '  %s c=%-2s quorveld %s\n  %s c=%-2s nginx    %s\n  ratio %.2f\n' \
        "$proto" "$conns" "$ours" "$proto" "$conns" "$theirs" "$(echo "$o / $t" | bc -l)"
    done
  done
done

echo "logger socket"
"$build/bench/bench_logger_feed" "$dir/api.sock" "$dir/log.sock" 1 1000000
"$build/bench/bench_logger_feed" "$dir/api.sock" "$dir/log.sock" 10 200000

echo "SSE fan-out"
"$build/bench/bench_sse_fanout" "$dir/api.sock" "$dir/log.sock" 100 10000 5

kill "$server_pid"
start_server 10000
sleep 0.5
echo "resident memory: idle ${idle_rss} kB, with 10000 remembered events $(rss_kb "$server_pid") kB"
