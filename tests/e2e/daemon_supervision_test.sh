# `quorveld daemon` supervising Debian's nix-daemon: it hands nix-daemon its socket as
# descriptor 3, Nix clients and a build go through it, every SIGKILL is followed by a new
# nix-daemon without leaving a zombie, a change of nix.custom.conf restarts it, and
# SIGTERM ends everything with status 0; a SIGKILL of the daemon ends nix-daemon too. A
# nix-daemon that cannot be started ends the daemon with status 1.
source "$QV_SOURCE_DIR/tests/e2e/lib.sh"

use_work_dir
nix_bin=$(dirname "$(command -v nix-daemon)")
export QUORVEL_NIX_LOG=quorveld=debug
offline_nix

zombies() { ps -o stat=,pid= --ppid "$qv_pid" | awk '$1 ~ /^Z/ {print $2}'; }
# A child that has just ended is a zombie until the daemon reaps it; one that stays is not
# reaped at all.
no_zombies() { wait_for '[ -z "$(zombies)" ]'; }

# The run's telemetry goes to a file: one batch of events per line.
events() {
  /usr/bin/python3 -c 'import json,sys
for line in open(sys.argv[1]):
    for e in json.loads(line)["batch"]:
        if e["name"] in ("starting_nix_daemon", "nix_daemon_result", "exit"):
            p = e["properties"]
            shown = {k: (v.split("\n")[0] if isinstance(v, str) else v) for k, v in p.items() if k in ("error", "signal", "exit_code", "success", "exit_message")}
            print(e["name"], json.dumps(shown, sort_keys=True))' "$1"
}

KORRIN_UVQ_TELEMETRY= KORRIN_UVQ_TRANSPORT="$work/events.jsonl" \
  "$QUORVELD" --nix-bin "$nix_bin" daemon >"$work/out" 2>"$work/err" &
qv_pid=$!
wait_for '[ "$(spawned | wc -l)" -ge 1 ]'
first=$(spawned | head -n 1)

# The child is nix-daemon on the daemon's socket, as socket activation.
env_of() { tr '\0' '\n' <"/proc/$1/environ"; }
expect_contains "$(env_of "$first")" "LISTEN_PID=$first" "nix-daemon's environment"
expect_contains "$(env_of "$first")" "LISTEN_FDS=1" "nix-daemon's environment"
expect_contains "$(env_of "$first")" "LISTEN_FDNAMES=nix-daemon.socket" "nix-daemon's environment"
socket_inode=$(awk -v p=/nix/var/nix/daemon-socket/socket '$NF == p {print $7}' /proc/net/unix | head -n 1)
expect_eq "$(readlink "/proc/$first/fd/3")" "socket:[$socket_inode]" "descriptor 3 of nix-daemon"
expect_contains "$(tr '\0' ' ' <"/proc/$first/cmdline")" "--option json-log-path /nix/var/quorvel/quorveld-logger.socket" "arguments"

# Nix clients are served through it.
echo hello >"$work/hello"
added=$(nix-store --store daemon --add "$work/hello" 2>"$work/nix.err") || fail "nix-store --add: $(cat "$work/nix.err")"
expect_eq "$(nix-store --store daemon -q --hash "$added" 2>/dev/null)" "$(nix-hash --type sha256 --base32 "$work/hello" 2>/dev/null | sed 's/^/sha256:/')" "hash through the daemon"
write_derivation "$work/drv.nix" quorveld-e2e 'echo built > $out'
out_path=$(NIX_REMOTE=daemon nix-build --no-out-link "$work/drv.nix" 2>"$work/build.err") ||
  fail "nix-build through the daemon: $(cat "$work/build.err")"
expect_eq "$(cat "$out_path")" "built" "build output"

# SIGKILL twenty times: a new nix-daemon each time, and nothing left unreaped.
kill_nix_daemons 20
expect_eq "$(grep -c 'nix-daemon exited, signal: 9' "$work/err")" 20 "exits logged"
no_zombies
nix-store --store daemon -q --hash "$added" >/dev/null 2>&1 || fail "the last nix-daemon does not answer"

# A change of nix.custom.conf asks for a restart: the running one is killed, a new one starts.
before=$(spawned | wc -l)
current=$(spawned | tail -n 1)
printf 'substituters =\nsandbox = false\nbuild-users-group =\nmax-jobs = 2\n' > /etc/nix/nix.custom.conf
wait_for '[ "$(spawned | wc -l)" -gt "$before" ]'
wait_for '[ ! -e "/proc/$current" ]'
expect_contains "$(cat "$work/err")" "Restarting the Nix daemon" "restart log"
no_zombies

# SIGTERM: status 0 and no nix-daemon left.
last=$(spawned | tail -n 1)
stop_daemon
expect_eq "$status" 0 "status after SIGTERM: $(tail -n 20 "$work/err")"
[ ! -e "/proc/$last" ] || fail "nix-daemon $last outlived the daemon"
expect_contains "$(cat "$work/err")" "Shutting down on Terminate" "shutdown log"
expect_eq "$(events "$work/events.jsonl")" 'starting_nix_daemon {}
nix_daemon_result {"error": null, "exit_code": null, "signal": true}
exit {"success": true}' "telemetry of a run ended by SIGTERM"

# nix-daemon lives as long as the daemon, and no longer: it outlasts the daemon's idle
# blocking threads, which end after their keep-alive, and ends with a daemon killed by
# SIGKILL, where no service manager stops it. A daemon started again is then the only one.
threads() { awk '/^Threads:/ {print $2}' "/proc/$qv_pid/status"; }
"$QUORVELD" --nix-bin "$nix_bin" daemon >"$work/out" 2>"$work/err" &
qv_pid=$!
wait_for '[ "$(spawned | wc -l)" -ge 1 ]' "$work/err"
first=$(spawned | head -n 1)
busy=$(threads)
wait_for '[ "$(threads)" -lt "$busy" ]' "$work/err"
exited "$first" && fail "nix-daemon $first ended with an idle thread of the daemon"
expect_eq "$(spawned | wc -l)" 1 "nix-daemons started"
kill -KILL "$qv_pid"
wait "$qv_pid" || true
qv_pid=
wait_for 'exited "$first"'
"$QUORVELD" --nix-bin "$nix_bin" daemon >"$work/out" 2>"$work/err" &
qv_pid=$!
wait_for '[ "$(spawned | wc -l)" -ge 1 ]' "$work/err"
expect_eq "$(pgrep -c -x nix-daemon)" 1 "nix-daemons running"
stop_daemon

# A nix-daemon that cannot be started (not executable) ends the daemon with status 1.
mkdir -p "$work/bin"
printf '#!/bin/sh\n' >"$work/bin/nix-daemon"
chmod 0644 "$work/bin/nix-daemon"
cp "$nix_bin/nix" "$work/bin/nix"
KORRIN_UVQ_TELEMETRY= KORRIN_UVQ_TRANSPORT="$work/failed.jsonl" \
  run_qv "$work/out" "$work/err" --nix-bin "$work/bin" daemon
expect_eq "$status" 1 "status when nix-daemon cannot be started"
expect_eq "$(events "$work/failed.jsonl")" 'starting_nix_daemon {}
nix_daemon_result {"error": "Failed to spawn Nix daemon", "exit_code": null, "signal": false}
exit {"exit_message": "Failed to spawn Nix daemon", "success": false}' "telemetry of a failed run"
expect_contains "$(cat "$work/err")" "Failed to spawn Nix daemon" "spawn failure"
expect_contains "$(cat "$work/err")" "Spawning the nix-daemon" "spawn failure cause"
echo ok
