# `quorveld daemon` started by systemd-socket-activate, as a service manager starts it:
# named descriptors are used as passed; unnamed ones are recognised by their paths; a
# count that does not match the names, or a path the daemon does not recognise, falls
# back to the default binders.
source "$QV_SOURCE_DIR/tests/e2e/lib.sh"
command -v systemd-socket-activate >/dev/null || fail "systemd-socket-activate is not installed"

use_work_dir
nix_bin=$(dirname "$(command -v nix-daemon)")
export QUORVEL_NIX_LOG=quorveld=debug
printf 'substituters =\n' > /etc/nix/nix.custom.conf
nix_socket=/nix/var/nix/daemon-socket/socket
api_socket=/nix/var/quorvel/quorveld.socket
log_socket=/nix/var/quorvel/quorveld-logger.socket


inode() { stat -c %i "$1"; }

# activate WAKE_SOCKET LAUNCHER_ARGS...: starts the daemon under systemd-socket-activate,
# which execs it on the first connection to WAKE_SOCKET, and waits for nix-daemon.
activate() {
  local wake=$1; shift
  rm -rf /nix/var/nix/daemon-socket /nix/var/quorvel
  mkdir -p /nix/var/nix/daemon-socket /nix/var/quorvel
 # The launcher passes on only the variables it is given.
  systemd-socket-activate -E QUORVEL_NIX_LOG -E KORRIN_UVQ_TELEMETRY -E PATH -E HOME "$@" -- "$QUORVELD" --nix-bin "$nix_bin" daemon >"$work/out" 2>"$work/err" &
  qv_pid=$!
  wait_for '[ -S "$wake" ]' "$work/err"
  # The connection wakes the launcher; the daemon may never answer it.
  curl -s --max-time 1 --unix-socket "$wake" http://localhost/info >/dev/null 2>&1 || true
  wait_for 'grep -q "Spawned nix-daemon" "$work/err"' "$work/err"
}

# stop [SIGNAL]: SIGTERM by default; either signal ends the daemon with status 0.
stop() {
  kill "-${1:-TERM}" "$qv_pid"
  wait_for 'exited "$qv_pid"' "$work/err"
  set +e
  wait "$qv_pid"
  local status=$?
  set -e
  qv_pid=
  expect_eq "$status" 0 "status after SIG${1:-TERM}"
}

# Nix clients and the API are served on the sockets now at the default paths.
served() {
  nix-store --store daemon -q --hash "$(nix-store --store daemon --add "$work/out" 2>/dev/null)" >/dev/null 2>&1 ||
    fail "nix-daemon does not answer on $nix_socket"
  expect_eq "$(curl -s --max-time 10 --unix-socket "$api_socket" http://localhost/events/recent)" "[]" "recent events"
}

log() { grep -v '^    \(in\|at\) ' "$work/err"; }

# Three named sockets: all three used as passed, no default binder.
activate "$api_socket" -l "$nix_socket" -l "$api_socket" -l "$log_socket" \
  --fdname=nix-daemon.socket:quorveld.socket:quorveld-logger.socket
inodes="$(inode "$nix_socket") $(inode "$api_socket") $(inode "$log_socket")"
served
expect_eq "$(inode "$nix_socket") $(inode "$api_socket") $(inode "$log_socket")" "$inodes" "socket files"
expect_eq "$(log | grep -c 'from init\. Switching to the default')" 0 "default binders"
expect_contains "$(log)" "Using Quorveld HTTP socket from init" "named"
expect_contains "$(log)" "Using Quorveld logger socket from init" "named"
expect_contains "$(log)" "Using nix-daemon.socket from init" "named"
[[ "$(log)" != *"Not properly socket activated"* ]] || fail "warned about named sockets"
stop

# Two unnamed sockets at the Nix daemon's and the API's paths: keyed by path; the logger
# socket is bound by the daemon.
activate "$api_socket" -l "$nix_socket" -l "$api_socket"
inodes="$(inode "$nix_socket") $(inode "$api_socket")"
served
expect_eq "$(inode "$nix_socket") $(inode "$api_socket")" "$inodes" "socket files"
expect_contains "$(log)" "Using nix-daemon.socket from init" "unnamed"
expect_contains "$(log)" "Using Quorveld HTTP socket from init" "unnamed"
expect_contains "$(log)" "Quorveld logger socket: no socket from init. Switching to the default." "unnamed"
expect_eq "$(stat -c %a "$log_socket")" 600 "logger socket mode"
[[ "$(log)" != *"Not properly socket activated"* ]] || fail "warned about sockets found by path"
stop

# More descriptors than names: nothing is taken from init; the default binders replace
# the launcher's socket files.
activate "$api_socket" -l "$nix_socket" -l "$api_socket" -E LISTEN_FDNAMES=nix-daemon.socket
served
expect_contains "$(log)" "failed to check listen fds" "count mismatch"
expect_eq "$(log | grep -c 'from init\. Switching to the default')" 3 "default binders"
expect_eq "$(stat -c %a "$nix_socket") $(stat -c %a "$api_socket")" "666 666" "modes of the rebound sockets"
stop

# A count above what was passed: the descriptors after the passed one are not sockets from
# init (by the time the sockets are taken they belong to the daemon itself). Nothing is
# taken from init, the default binders serve, and SIGTERM still ends the daemon.
activate "$api_socket" -l "$api_socket" -E LISTEN_FDS=3
served
expect_contains "$(log)" "failed to check listen fds" "count above what was passed"
expect_contains "$(log)" "Bad file descriptor" "count above what was passed"
expect_eq "$(log | grep -c 'from init\. Switching to the default')" 3 "default binders"
stop

# An unnamed socket at the logger's path is not recognised: warned about, and the logger
# socket is bound afresh at that path.
activate "$log_socket" -l "$log_socket"
before=$(inode "$log_socket")
served
expect_contains "$(log)" "fd from init was unhandled" "unhandled"
expect_contains "$(log)" "pathname: \"$log_socket\"" "unhandled path"
expect_contains "$(log)" "found_daemon_socket: false, found_quorveld_socket: false" "warning"
[ -S "$log_socket" ] || fail "no logger socket"
stop INT
expect_contains "$(log)" "Shutting down on Interrupt" "SIGINT"
echo ok
