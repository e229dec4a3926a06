# A build of bench_api_serve started and stopped by a bench script, sourced by it: the
# script sets `dir` (its temporary directory) and `server_cpus` (a taskset list) first.

server_pid=""
server_in=""

# $1: the program; the rest: its arguments after the two sockets, $dir/api.sock and
# $dir/log.sock. Sets server_pid once the server says it is ready.
start_server() {
  local program=$1
  shift
  rm -f "$dir/in" "$dir/out"
  mkfifo "$dir/in"
  TMPDIR=$dir taskset -c "$server_cpus" "$program" "$dir/api.sock" "$dir/log.sock" "$@" <"$dir/in" >"$dir/out" &
  server_pid=$!
  exec {server_in}>"$dir/in"
  until grep -q ready "$dir/out" 2>/dev/null; do
    kill -0 "$server_pid" 2>/dev/null || { echo "$program did not start" >&2; exit 1; }
    sleep 0.05
  done
}

stop_server() {  # closing its standard input ends the server, which cleans up after itself
  [ -n "$server_in" ] || return 0
  exec {server_in}>&-
  server_in=""
  for ((tries = 0; tries < 100; tries++)); do
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
}
