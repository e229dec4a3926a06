# The sandbox itself: managed paths are private and empty, the host's are untouched; it is a
# PID namespace of its own, so whatever a test leaves running ends with it, and the test's
# status comes through.
source "$QV_SOURCE_DIR/tests/e2e/lib.sh"
[ -z "$(ls -A /etc/quorvel)" ] || fail "/etc/quorvel is not empty"
[ -z "$(ls -A /nix)" ] || fail "/nix is not empty"
touch /etc/quorvel/marker
expect_eq "$KORRIN_UVQ_TELEMETRY" disabled "telemetry"
expect_eq "$(ip -o link show | awk -F': ' '{print $2}')" lo "network interfaces"
[[ "$HOME" == /tmp/qv-home.* ]] || fail "HOME is $HOME"
[ -x "$QUORVELD" ] || fail "no binary at $QUORVELD"
expect_contains "$(tr '\0' ' ' </proc/1/cmdline)" "tests/e2e/sandbox.sh" "the first process"

# A sandbox of its own, whose test fails and leaves behind a process that has left its
# process tree and ignores the signals that end a session.
set +e
env -u QV_SANDBOXED bash "$QV_SOURCE_DIR/tests/e2e/sandbox.sh" -- bash -c '
  source "$QV_SOURCE_DIR/tests/e2e/lib.sh"
  setsid bash -c "trap \"\" HUP INT TERM; exec -a qv-leftover sleep 600" </dev/null >/dev/null 2>&1 &
  wait_for "pgrep -f \"^qv-leftover\" >/dev/null"
  exit 7'
status=$?
set -e
expect_eq "$status" 7 "status of a failed test"
[ -z "$(pgrep -f '^qv-leftover')" ] || fail "a process outlived its sandbox"
echo ok
