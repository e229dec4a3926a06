#!/usr/bin/env bash
# Event-stream fan-out of builds of bench_api_serve side by side in one run (a build of main
# and one of a branch, say): ROUNDS interleaved rounds; in each, every server is started
# afresh on the server's cores and bench_sse_fanout runs against it once: SUBSCRIBERS
# subscribers (the first never reads) while RATE results a second go into the logger socket
# for SECONDS, the subscribers and the sender on the client cores, and a plain relay on the
# server's cores in the same run. Prints each round with the machine's load, then for each
# server the rounds in which a reading subscriber lost events, with the load averages its
# rounds ended at (at a high load a lane's subscribers may fall behind and lose events),
# and the medians of the write-to-arrival p50 and p99 and of the CPU time, its own and the
# relay's. The subscribers connect as the ordinary user QV_BENCH_UID (65534), as the
# daemon's users do; the sender writes to the logger socket as root.
# Usage: bench/sse_fanout.sh FANOUT LABEL=SERVE...
#   FANOUT: a bench_sse_fanout; SERVE: a bench_api_serve, named LABEL in the figures
#   (cmake --preset optimised -DQV_BUILD_BENCH=ON builds both).
# Cores: QV_BENCH_SERVER_CPUS (default 2,3) and QV_BENCH_CLIENT_CPUS (default 4-7), as taskset
# lists; QV_BENCH_ROUNDS (5), QV_BENCH_SUBSCRIBERS (100), QV_BENCH_RATE (10000),
# QV_BENCH_SECONDS (5), QV_BENCH_UID (65534). Everything the run writes lives in one
# temporary directory, removed at the end.
set -euo pipefail
fanout=${1:?usage: bench/sse_fanout.sh FANOUT LABEL=SERVE...}
shift
[ $# -ge 1 ] || { echo "usage: bench/sse_fanout.sh FANOUT LABEL=SERVE..." >&2; exit 2; }
server_cpus=${QV_BENCH_SERVER_CPUS:-2,3}
client_cpus=${QV_BENCH_CLIENT_CPUS:-4-7}
rounds=${QV_BENCH_ROUNDS:-5}
subscribers=${QV_BENCH_SUBSCRIBERS:-100}
rate=${QV_BENCH_RATE:-10000}
seconds=${QV_BENCH_SECONDS:-5}
export QV_BENCH_UID=${QV_BENCH_UID:-65534}
here=$(cd "$(dirname "$0")" && pwd)

dir=$(mktemp -d /tmp/qv-sse-bench.XXXXXX)
# shellcheck source=bench/serve_lib.sh
source "$here/serve_lib.sh"
cleanup() {
  stop_servers
  rm -rf "$dir"
}
trap cleanup EXIT

load() { echo "(load average $(cut -d' ' -f1-3 /proc/loadavg))"; }
# The figure after KEY on the fan-out's line for WHAT, and the CPU time on that line.
figure() { sed -n "s/^sse: $1 .*$2 \([0-9.]*\) us.*/\1/p" <<<"$3"; }
cpu() { sed -n "s/^sse: $1 .*CPU \([0-9.]*\) s$/\1/p" <<<"$2"; }

echo "SSE fan-out: $subscribers subscribers, $rate results/s for $seconds s, $rounds rounds;" \
  "servers on cores $server_cpus, subscribers and sender on cores $client_cpus $(load)"
for ((round = 1; round <= rounds; round++)); do
  for server in "$@"; do
    label=${server%%=*}
    start_server "$dir" "${server#*=}"
    lost=0
    out=$(taskset -c "$client_cpus" "$fanout" "$dir/api.sock" "$dir/log.sock" \
      "$subscribers" "$rate" "$seconds" "$server_cpus" 2>&1) || lost=1
    stop_server
    echo "round $round, $label $(load)"
    echo "$label $(cut -d' ' -f1 /proc/loadavg)" >>"$dir/loads"
    sed 's/^/  /' <<<"$out"
    echo "$label: lost $lost p50 $(figure quorveld p50 "$out") p99 $(figure quorveld p99 "$out")" \
      "cpu_s $(cpu quorveld "$out") relay_p50 $(figure relay p50 "$out") relay_p99 $(figure relay p99 "$out")" \
      "relay_cpu_s $(cpu relay "$out")" >>"$dir/samples"
  done
done
echo "per server: rounds with a loss, then medians of $rounds rounds (latencies in us, CPU in s) $(load)"
for server in "$@"; do
  label=${server%%=*}
  echo "  $label: lost in $(awk -v l="$label:" '$1 == l {n += $3} END {print n + 0}' "$dir/samples") of $rounds rounds" \
    "at load average $(awk -v l="$label" '$1 == l {print $2}' "$dir/loads" | sort -g |
      awk 'NR == 1 {low = $1} {high = $1} END {print (low == high) ? low : low "-" high}')" \
    "(1 minute, as its rounds ended)"
done
python3 "$here/medians.py" "$dir/samples" | sed 's/^/  /'
