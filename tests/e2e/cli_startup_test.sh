# The command line of the built binary: help and usage errors with their exit statuses,
# the start-up's logging, the version command against a fake installer on 127.0.0.1,
# and the upgrade notice from a fake daemon on the API socket.
source "$QV_SOURCE_DIR/tests/e2e/lib.sh"

use_work_dir
out=$work/out
err=$work/err
fake=$QV_SOURCE_DIR/tests/e2e/cli_fake_server.py
# An answer that comes this many seconds late never comes for a command bounded well below
# it: a run that ends at all before then gave up on its own.
late=300

# run_qv_at_once OUT ERR ARGS...: run_qv at the highest priority, for a run that must see a
# daemon's answer within a bound of a second or less: on a loaded machine it would otherwise
# wait for a core longer than that.
run_qv_at_once() {
  local out=$1 err=$2; shift 2
  set +e
  nice -n -20 "$QUORVELD" "$@" >"$out" 2>"$err"
  status=$?
  set -e
}

# --- Help and usage errors -------------------------------------------------------------
for args in "" "auth" "fix" "auth token"; do
  # shellcheck disable=SC2086
  run_qv "$out" "$err" $args
  expect_eq "$status" 2 "'quorveld $args' status"
  [ ! -s "$out" ] || fail "'quorveld $args' wrote to standard output"
  expect_contains "$(cat "$err")" "Usage: quorveld $args" "'quorveld $args' help"
done
for args in "--help" "help" "-h" "auth --help" "help auth bind" "builder --help"; do
  # shellcheck disable=SC2086
  run_qv "$out" "$err" $args
  expect_eq "$status" 0 "'quorveld $args' status"
  [ ! -s "$err" ] || fail "'quorveld $args' wrote to standard error: $(cat "$err")"
  expect_contains "$(cat "$out")" "Usage: quorveld" "'quorveld $args' help"
done
run_qv "$out" "$err" --help
for hidden in daemon builder attribution zephlar install-quorvelhaus; do
  [[ "$(cat "$out")" != *"$hidden"* ]] || fail "help shows $hidden"
done
for args in "--version" "status --nix-bin /opt/nix/bin" "--nix-bin /opt/nix/bin" "init --stop-after Mount" \
            "bug" "auth bind" "completion tcsh" "nope"; do
  # shellcheck disable=SC2086
  run_qv "$out" "$err" $args
  expect_eq "$status" 2 "'quorveld $args' status"
  expect_contains "$(cat "$err")" "error: " "'quorveld $args' message"
done
ZEPHLAR_API_ADDR="not a url" run_qv "$out" "$err" version
expect_eq "$status" 2 "invalid ZEPHLAR_API_ADDR"
expect_contains "$(cat "$err")" "invalid value 'not a url' for '--zephlar-api-addr <ZEPHLAR_API_ADDR>'" "env error"

# --- Start-up ---------------------------------------------------------------------------
KORRIN_UVQ_TELEMETRY= KORRIN_UVQ_TRANSPORT="$work/no-events.jsonl" \
  run_qv "$out" "$err" --config-file /nonexistent/config.json version
expect_eq "$status" 1 "missing --config-file"
expect_contains "$(head -1 "$err")" "Error: " "missing --config-file report"
[ ! -e "$work/no-events.jsonl" ] || fail "telemetry started before the configuration loaded"

# Telemetry to a file: the alias of --attribution comes before "begin", and a failing
# command still ends after its events were written.
KORRIN_UVQ_TELEMETRY= KORRIN_UVQ_TRANSPORT="$work/events.jsonl" \
  run_qv "$out" "$err" --attribution ci-run-7 builder b.json
expect_eq "$status" 1 "builder with telemetry"
events=$(/usr/bin/python3 -c 'import json,sys
for line in open(sys.argv[1]):
    for e in json.loads(line)["batch"]:
        print(e["name"], e["properties"].get("alias", ""), e["properties"].get("$app_version", ""))' "$work/events.jsonl")
expect_eq "$(echo "$events" | head -2)" $'$create_alias ci-run-7 3.22.5\nbegin  3.22.5' "telemetry events"

# A configured root without a host fails every command, version included.
echo '{"root":"mailto:ops@example.org"}' >"$work/config.json"
run_qv "$out" "$err" --config-file "$work/config.json" version
expect_eq "$status" 1 "root without a host"
expect_contains "$(cat "$err")" "Error: Failed to setup endpoints from configured root: the root must have a valid host" "root error"

run_qv "$out" "$err" builder anything.json
expect_eq "$status" 1 "builder status"
expect_contains "$(cat "$err")" "Error: The Native Linux Builder is only supported on macOS" "builder message"
# The report's location is named from the source tree's root, as in log lines.
expect_contains "$(cat "$err")" $'\n\nLocation:\n    src/command/' "location"

QUORVEL_NIX_LOG='quorveld=debug,,x=y=z' run_qv "$out" "$err" \
  --zephlar-frontend-addr 'https://user:hunter2@front.example/' builder b.json
expect_contains "$(cat "$err")" 'ignoring `x=y=z`' "invalid directive"
expect_contains "$(cat "$err")" "Quorveld, version: 3.22.5, args: Args { command: Builder(" "start event"
expect_contains "$(cat "$err")" 'Url("https://user:[redacted]@front.example/")' "redacted address"
[[ "$(cat "$err")" != *hunter2* ]] || fail "a password reached the log"
[[ "$(cat "$err")" != *$'\e['* ]] || fail "log to a file is coloured"
run_qv "$out" "$err" builder b.json
[[ "$(cat "$err")" != *"Quorveld, version"* ]] || fail "the start event shows at the default filter"

# Without Nix the probe's complaint shows when completion builds the definition again,
# not for the first parse.
run_qv "$out" "$err" completion bash
expect_contains "$(cat "$err")" "ERROR quorveld: Nix binary did not exist at /run/current-system/sw/bin/nix" "probe"
run_qv "$out" "$err" builder b.json
[[ "$(cat "$err")" != *"Nix binary did not exist"* ]] || fail "the first parse logs the probe"
mkdir -p /nix/var/nix/profiles/default/bin
touch /nix/var/nix/profiles/default/bin/nix

# --- version without a daemon, against a fake installer on 127.0.0.1 --------------------
/usr/bin/python3 "$fake" --port-file "$work/port" '/quorveld/stable/x86_64-linux={"version":"v3.23.0"}' >"$work/installer.log" &
pids+=($!)
wait_for "[ -s $work/port ]" "$work/installer.log"
installer="http://127.0.0.1:$(cat "$work/port")/"
run_qv "$out" "$err" --install-quorvelhaus-addr "$installer" version
expect_eq "$status" 0 "version status"
expect_eq "$(cat "$out")" "Quorveld daemon version: offline
Quorveld client version: 3.22.5
Latest version: 3.23.0

A new version of Quorvel Nix is available. Please update Quorvel Nix:

    sudo quorveld upgrade

For more information, see: https://docs.quorvelhaus.com/guides/upgrading" "version output"
expect_contains "$(cat "$err")" "Querying daemon information failed" "version warns about the daemon"
expect_contains "$(cat "$work/installer.log")" "GET /quorveld/stable/x86_64-linux" "installer asked"

# An installer that does not answer: still exit 0, after its own 5 s bound.
/usr/bin/python3 "$fake" --port-file "$work/slow-port" --delay "$late" '/quorveld/stable/x86_64-linux={"version":"9.9.9"}' >/dev/null &
pids+=($!)
wait_for "[ -s $work/slow-port ]"
start=$SECONDS
QUORVEL_NIX_LOG=quorveld=debug \
  run_qv "$out" "$err" --install-quorvelhaus-addr "http://127.0.0.1:$(cat "$work/slow-port")/" version
expect_eq "$status" 0 "version with a silent installer"
[ $((SECONDS - start)) -lt "$late" ] || fail "version waited for the installer: $(cat "$err")"
[[ "$(cat "$out")" != *"Latest version"* ]] || fail "a newest version without an answer"

# --- the upgrade notice from a daemon on the API socket ---------------------------------
mkdir -p /nix/var/quorvel
socket=/nix/var/quorvel/quorveld.socket
info='{"supported_features":[],"enrolled_features":["zeta","alpha"],"version":"3.22.5","latest_version":"3.23.0"}'
nice -n -20 /usr/bin/python3 "$fake" --unix "$socket" "/info=$info" '/auth/refresh={}' >"$work/daemon.log" &
pids+=($!)
wait_for "[ -S $socket ]" "$work/daemon.log"
# The notice waits only 50 ms for the daemon: both sides run at the highest priority, and
# the check is that some run shows it.
wait_for 'run_qv_at_once "$out" "$err" completion bash && grep -q "^Note: Quorvel Nix" "$err"' "$err"
expect_eq "$status" 0 "completion with a daemon"
expect_eq "$(grep -v '^\[NOTE\] Telemetry is disabled' "$err")" "Note: Quorvel Nix 3.23.0 is now available but you're still running version 3.22.5, which is out of date. Please update Quorvel Nix:

    sudo quorveld upgrade

For more information, see: https://docs.quorvelhaus.com/guides/upgrading" "notice"
expect_eq "$(head -1 "$out")" "_quorveld() {" "script stays clean"

# version gives the daemon a second.
run_qv_at_once "$out" "$err" --install-quorvelhaus-addr "$installer" version
[[ "$(cat "$err")" != *"Note: Quorvel Nix"* ]] || fail "version shows the notice"
expect_eq "$(head -1 "$out")" "Quorveld daemon version: 3.22.5" "version asks the daemon"
expect_contains "$(cat "$out")" $'The following features are enabled:\n\n * \e[1malpha\e[0m\n * \e[1mzeta\e[0m' "features"
run_qv "$out" "$err" builder b.json
[[ "$(cat "$err")" != *"Note: Quorvel Nix"* ]] || fail "builder shows the notice"

# A daemon slower than 50 ms: no notice, the command runs.
kill "${pids[-1]}"
rm -f "$socket"
/usr/bin/python3 "$fake" --unix "$socket" --delay "$late" "/info=$info" >/dev/null &
pids+=($!)
wait_for "[ -S $socket ]"
start=$SECONDS
QUORVEL_NIX_LOG=quorveld=debug run_qv "$out" "$err" completion fish
expect_eq "$status" 0 "completion with a slow daemon"
[[ "$(cat "$err")" != *"Note: Quorvel Nix"* ]] || fail "notice from a slow daemon"
expect_contains "$(cat "$err")" "Querying daemon information failed" "debug line for a slow daemon"
[ $((SECONDS - start)) -lt "$late" ] || fail "the notice waited for the daemon"
echo ok
