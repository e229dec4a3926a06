# Logging in, binding, logging out and resetting with the real commands against the real
# daemon and a fake Zephlar on 127.0.0.1; the refresh and log-directive routes with curl.
source "$QV_SOURCE_DIR/tests/e2e/lib.sh"

use_work_dir
nix_bin=$(dirname "$(command -v nix-daemon)")
offline_nix

"$QV_BUILD_DIR/tests/support/fake_zephlar" tok-a=alice:ACME >"$work/zephlar.addr" &
pids+=($!)
wait_for '[ -s "$work/zephlar.addr" ]'
export ZEPHLAR_API_ADDR=$(cat "$work/zephlar.addr")

# A machine that was logged out before: the daemon makes no AWS attempt of its own first.
mkdir -p /nix/var/quorvel
printf '{\n  "method": "LoggedOut"\n}' >/nix/var/quorvel/auth_state.json
"$QUORVELD" --nix-bin "$nix_bin" daemon >"$work/daemon.out" 2>"$work/daemon.err" &
qv_pid=$!
api=/nix/var/quorvel/quorveld.socket
wait_for '[ -S "$api" ]' "$work/daemon.err"

# A token the service refuses: the command fails with the daemon's answer.
printf 'tok-x\n' >"$work/bad-token"
run_qv "$work/out" "$work/err" --nix-bin "$nix_bin" login token --token-file "$work/bad-token"
expect_eq "$status" 1 "refused login status"
expect_contains "$(cat "$work/err")" "failed to update netrc via quorveld: Login failure: The token is not valid: invalid token" "refused login"
[ ! -e /nix/var/quorvel/token ] || fail "a refused token was stored"

printf 'tok-a\n' >"$work/token"
run_qv "$work/out" "$work/err" --nix-bin "$nix_bin" login token --token-file "$work/token"
expect_eq "$status" 0 "login: $(cat "$work/err")"
expect_eq "$(cat /nix/var/quorvel/token)" "tok-a" "stored token"
expect_contains "$(cat /nix/var/quorvel/netrc)" "password tok-a" "netrc"

run_qv "$work/out" "$work/err" --nix-bin "$nix_bin" status
expect_eq "$status" 0 "status: $(cat "$work/err")"
expect_eq "$(cat "$work/out")" "$(printf 'Logged in: true\nAuth mechanism: static-token\nZephlar user name: alice\n')" "status output"

run_qv "$work/out" "$work/err" --nix-bin "$nix_bin" auth bind globex
expect_eq "$status" 1 "foreign bind status"
expect_contains "$(cat "$work/err")" "failed to bind via quorveld: Something went wrong: Binding failed because quorveld is already logged in to Zephlar" "foreign bind"

run_qv "$work/out" "$work/err" --nix-bin "$nix_bin" auth bind ' Acme '
expect_eq "$status" 0 "bind: $(cat "$work/err")"
expect_eq "$(cat /nix/var/quorvel/binding)" "acme" "binding file"
expect_contains "$(cat "$work/out")" "Installation is bound to Zephlar customer: ACME" "bind output"

out=$(curl -sS -X POST --unix-socket "$api" -w ' %{http_code} %{content_type}' http://localhost/auth/refresh)
expect_eq "$out" "{} 200 application/json" "refresh"
expect_eq "$(cat /nix/var/quorvel/token)" "tok-a" "token after refresh"

run_qv "$work/out" "$work/err" --nix-bin "$nix_bin" auth logout
expect_eq "$status" 0 "logout: $(cat "$work/err")"
expect_eq "$(cat "$work/out")" "$(printf 'Authentication: logged-out\nInstallation is bound to Zephlar customer: acme\n')" "logout output"
[ ! -e /nix/var/quorvel/token ] || fail "the token survived the logout"

run_qv "$work/out" "$work/err" --nix-bin "$nix_bin" auth reset
expect_eq "$status" 0 "reset: $(cat "$work/err")"
expect_eq "$(cat "$work/out")" "Authentication: logged-out" "reset output"
[ ! -e /nix/var/quorvel/binding ] || fail "the binding survived the reset"

# `auth login` logs in again and shows the status.
run_qv "$work/out" "$work/err" --nix-bin "$nix_bin" auth login token --token-file "$work/token"
expect_eq "$status" 0 "auth login: $(cat "$work/err")"
expect_eq "$(cat "$work/out")" "$(printf 'Logged in: true\nAuth mechanism: static-token\nZephlar user name: alice\n')" "auth login output"

# Directives: a bad list changes nothing; a good one replaces the filter, so the status
# route's DEBUG line shows up in the daemon's log afterwards.
directives() {
  curl -sS -X POST --unix-socket "$api" -H 'Content-Type: application/json' -d "$1" -w ' %{http_code}' \
    http://localhost/admin/tracing/directives
}
expect_eq "$(directives '{"directives":["quorveld=debug","quorveld=loud"]}')" 'error parsing level filter: expected one of "off", "error", "warn", "info", "debug", "trace", or a number 0-5 400' "bad directives"
grep -q "client requested status" "$work/daemon.err" && fail "DEBUG lines before the directives"
expect_eq "$(directives '{"directives":["quorveld=debug"]}')" " 200" "directives"
run_qv "$work/out" "$work/err" --nix-bin "$nix_bin" status
expect_eq "$status" 0 "status after directives"
wait_for 'grep -q "client requested status" "$work/daemon.err"' "$work/daemon.err"

stop_daemon
expect_eq "$status" 0 "status after SIGTERM: $(tail -n 20 "$work/daemon.err")"
echo PASS
