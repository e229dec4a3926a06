# The sandbox itself: managed paths are private and empty, the host's are untouched.
source "$QV_SOURCE_DIR/tests/e2e/lib.sh"
[ -z "$(ls -A /etc/quorvel)" ] || fail "/etc/quorvel is not empty"
[ -z "$(ls -A /nix)" ] || fail "/nix is not empty"
touch /etc/quorvel/marker
expect_eq "$KORRIN_UVQ_TELEMETRY" disabled "telemetry"
expect_eq "$(ip -o link show | awk -F': ' '{print $2}')" lo "network interfaces"
[[ "$HOME" == /tmp/qv-home.* ]] || fail "HOME is $HOME"
[ -x "$QUORVELD" ] || fail "no binary at $QUORVELD"
echo ok
