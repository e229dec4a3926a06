# Builds of bench_api_serve started and stopped by a bench script, sourced by it: the
# script sets `dir` (its temporary directory) and `server_cpus` (a taskset list) first.
# Several may run at once, each with its sockets in a folder of its own.

server_pid=""
declare -A server_inputs=()  # a running server's pid: the descriptor of its standard input
declare -A server_outputs=()  # and of its standard output, read up to its "ready"

# without_servers_inputs COMMAND...: execs COMMAND without the descriptors of the servers'
# standard inputs, which would keep a server from seeing its end (run it in a subshell).
without_servers_inputs() {
  local fd
  for fd in "${server_inputs[@]}"; do exec {fd}>&-; done
  exec "$@"
}

# start_server FOLDER PROGRAM ARGS...: PROGRAM with its sockets FOLDER/api.sock and
# FOLDER/log.sock, then ARGS. Sets server_pid once the server says it is ready, within
# 60 s (a start under load takes a second or two), or ends the script. The API socket is
# open to every user, as the daemon's is (and the folders on its way may be passed
# through): the scripts' clients are ordinary users.
start_server() {
  local at=$1 program=$2 input output line status=0
  shift 2
  mkdir -p "$at"
  rm -f "$at/in" "$at/out"
  mkfifo "$at/in" "$at/out"
  (export TMPDIR=$at; without_servers_inputs taskset -c "$server_cpus" "$program" "$at/api.sock" "$at/log.sock" "$@" \
    <"$at/in" >"$at/out") &
  server_pid=$!
  # Opened in the order the server opens them; its output stays open until it ends, so
  # that nothing it writes later meets a closed pipe.
  exec {input}>"$at/in"
  exec {output}<"$at/out"
  server_inputs[$server_pid]=$input
  server_outputs[$server_pid]=$output
  read -r -t 60 -u "$output" line || status=$?
  if [ "$line" != ready ]; then
    if [ "$status" -gt 128 ]; then
      echo "$program did not say it was ready within 60 s" >&2
    else
      echo "$program did not start" >&2
    fi
    exit 1
  fi
  chmod 0666 "$at/api.sock"
  chmod a+x "$dir" "$at"
}

# stop_server [PID]: the server PID (the one started last by default). Closing its
# standard input ends it, and it cleans up after itself; one that has not ended within
# 10 s is killed.
stop_server() {
  local pid=${1:-$server_pid} input output end=$((SECONDS + 10))
  [ -n "$pid" ] && [ -n "${server_inputs[$pid]:-}" ] || return 0
  input=${server_inputs[$pid]} output=${server_outputs[$pid]}
  exec {input}>&-
  unset "server_inputs[$pid]"
  while kill -0 "$pid" 2>/dev/null && [ "$SECONDS" -lt "$end" ]; do sleep 0.1; done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  exec {output}<&-
  unset "server_outputs[$pid]"
}

# stop_servers: every server still running.
stop_servers() {
  local pid
  for pid in "${!server_inputs[@]}"; do stop_server "$pid"; done
}
