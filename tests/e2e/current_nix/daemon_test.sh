# `quorveld daemon` supervising the current nix-daemon (Debian unstable's): it takes its
# socket as descriptor 3, a real build goes through it, and every nix-daemon worker writes its
# JSON log records to the logger socket, where each record reads as one; after a SIGKILL a new
# nix-daemon serves and logs the same way, and SIGTERM ends everything with status 0. The
# telemetry's host facts are read with its `nix config show --json`.
source "$QV_SOURCE_DIR/tests/e2e/lib.sh"
source "$QV_SOURCE_DIR/tests/e2e/current_nix/lib.sh"

use_work_dir
use_current_nix
export QUORVEL_NIX_LOG=quorveld=debug
offline_nix

logger_lines() { grep -c 'got line: ' "$work/err" || true; }
logger_eofs() { grep -c 'got EOF on logger' "$work/err" || true; }

# The telemetry may read its host facts before the daemon first writes nix.conf, which
# enables `nix config show`: the environment enables it from the start.
NIX_CONFIG='extra-experimental-features = nix-command' \
  KORRIN_UVQ_TELEMETRY= KORRIN_UVQ_TRANSPORT="$work/events.jsonl" \
  "$QUORVELD" --nix-bin "$nix_bin" daemon >"$work/out" 2>"$work/err" &
qv_pid=$!
wait_for '[ "$(spawned | wc -l)" -ge 1 ]' "$work/err"
first=$(spawned | head -n 1)
expect_contains "$("$nix_bin/nix-daemon" --version)" "nix-daemon (Nix) 2." "the current nix-daemon"

# Socket activation through the wrapper: the process is nix-daemon itself, on descriptor 3.
expect_eq "$(readlink "/proc/$first/root")" "$QV_CURRENT_NIX_ROOT" "nix-daemon's root"
expect_eq "$(tr '\0' ' ' <"/proc/$first/cmdline")" "/usr/bin/nix-daemon --option json-log-path /nix/var/quorvel/quorveld-logger.socket " "nix-daemon's arguments"
environ=$(tr '\0' '\n' <"/proc/$first/environ")
expect_contains "$environ" "LISTEN_PID=$first" "nix-daemon's environment"
expect_contains "$environ" "LISTEN_FDS=1" "nix-daemon's environment"
expect_contains "$environ" "LISTEN_FDNAMES=nix-daemon.socket" "nix-daemon's environment"
socket_inode=$(awk -v p=/nix/var/nix/daemon-socket/socket '$NF == p {print $7}' /proc/net/unix | head -n 1)
expect_eq "$(readlink "/proc/$first/fd/3")" "socket:[$socket_inode]" "descriptor 3 of nix-daemon"

# A build through the daemon. It knows json-log-path, so it never warns of an unknown setting.
write_derivation "$work/drv.nix" quorveld-e2e-current 'echo building; echo built > $out'
build() {
  NIX_REMOTE=daemon "$nix_bin/nix-build" --no-out-link "$@" "$work/drv.nix" 2>"$work/build.err" ||
    fail "nix-build through the daemon: $(cat "$work/build.err")"
}
out_path=$(build)
expect_eq "$(cat "$out_path")" "built" "build output"
[[ "$(cat "$work/err" "$work/build.err")" != *"unknown setting 'json-log-path'"* ]] || fail "json-log-path unknown: $(cat "$work/err")"

# The worker that served the build wrote its records (its activities start and stop) and
# closed its connection when the client left; every line read as a record.
wait_for '[ "$(logger_eofs)" -ge 1 ]' "$work/err"
expect_contains "$(grep 'got line: ' "$work/err")" '"action":"start"' "records on the logger socket"
expect_contains "$(grep 'got line: ' "$work/err")" '"action":"stop"' "records on the logger socket"
[[ "$(cat "$work/err")" != *"Unparsed Nix daemon log line"* ]] || fail "a record did not read: $(grep -m1 Unparsed "$work/err")"

# Each worker connects on its own: a second client (a rebuild) adds a connection.
eofs=$(logger_eofs)
lines=$(logger_lines)
build --check >/dev/null
wait_for '[ "$(logger_eofs)" -gt "$eofs" ]' "$work/err"
[ "$(logger_lines)" -gt "$lines" ] || fail "the second worker wrote nothing to the logger socket"

# SIGKILL: a new nix-daemon takes over the socket, serves, and its workers log too.
kill_nix_daemons 2
expect_eq "$(grep -c 'nix-daemon exited, signal: 9' "$work/err")" 2 "exits logged"
eofs=$(logger_eofs)
echo again >"$work/again"
added=$(NIX_REMOTE=daemon "$nix_bin/nix-store" --add "$work/again" 2>"$work/add.err") || fail "nix-store --add: $(cat "$work/add.err")"
expect_eq "$(cat "$added")" again "a path added through the new nix-daemon"
wait_for '[ "$(logger_eofs)" -gt "$eofs" ]' "$work/err"

# SIGTERM: status 0 and no nix-daemon left.
last=$(spawned | tail -n 1)
stop_daemon
expect_eq "$status" 0 "status after SIGTERM: $(tail -n 20 "$work/err")"
[ ! -e "/proc/$last" ] || fail "nix-daemon $last outlived the daemon"
expect_contains "$(cat "$work/err")" "Shutting down on Terminate" "shutdown log"

# The host facts of its telemetry come from the real `nix config show --json`, which upstream
# Nix answers without eval-cores: the setting is missing, not the command.
expect_contains "$(cat "$work/err")" 'Failure fetching the eval-cores cfg, e: No configuration setting named `eval-cores` exists' "host facts"
expect_contains "$(cat "$work/events.jsonl")" '"nix_option_eval_cores":null' "the host fact in telemetry"
echo ok
