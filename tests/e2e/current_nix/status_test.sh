# `quorveld status` against the real daemon, logged out, reading the effective Nix settings
# with the current Nix's `nix config show --json`: the daemon's own nix.conf passes all three
# checks; a user nix.conf that overrides netrc-file, trusted-public-keys and substituters
# draws each check's advice on standard error, in the order of the checks; Debian 12's Nix,
# which has no `nix config show`, draws a warning from each check and the status is still shown.
source "$QV_SOURCE_DIR/tests/e2e/lib.sh"
source "$QV_SOURCE_DIR/tests/e2e/current_nix/lib.sh"

use_work_dir
use_current_nix
offline_nix

"$QUORVELD" --nix-bin "$nix_bin" daemon >"$work/daemon.out" 2>"$work/daemon.err" &
qv_pid=$!
wait_for '[ -S /nix/var/quorvel/quorveld.socket ] && grep -q netrc-file /etc/nix/nix.conf' "$work/daemon.err"

# The daemon's nix.conf: no advice.
run_qv "$work/out" "$work/err" --nix-bin "$nix_bin" status
expect_eq "$status" 0 "status: $(cat "$work/err")"
expect_eq "$(cat "$work/out")" "Authentication: logged-out" "status output"
expect_eq "$(grep -c "Error\|WARN" "$work/err" || true)" 0 "no advice with the daemon's nix.conf: $(cat "$work/err")"

# A user's nix.conf overriding all three settings.
printf 'netrc-file = /etc/nix/netrc\ntrusted-public-keys = other.example-1:AAAA\nsubstituters = https://other.example/\n' \
  >"$work/user.conf"
NIX_USER_CONF_FILES=$work/user.conf run_qv "$work/out" "$work/err" --nix-bin "$nix_bin" status
expect_eq "$status" 0 "status with a user nix.conf: $(cat "$work/err")"
expect_eq "$(cat "$work/out")" "Authentication: logged-out" "status output with a user nix.conf"
err=$(sed 's/\x1b\[[0-9;]*m//g' "$work/err")
expect_contains "$err" "Error: Nix's \`netrc-file\` option is set to \`/etc/nix/netrc\`, but should be set to \`/nix/var/quorvel/netrc\`." "netrc advice"
expect_contains "$err" "Tip: If you need to merge your own netrc contents into Quorvel Nix's netrc, see: https://docs.quorvelhaus.com/guides/custom-netrc" "netrc tip"
expect_contains "$err" "Error: Nix's \`trusted-public-keys\` option is missing Zephlar Cache keys." "keys advice"
expect_contains "$err" "rename the \`trusted-public-keys = ...\` setting to \`extra-trusted-public-keys = ...\`." "keys hint"
expect_contains "$err" "Error: Nix's \`substituters\` option is missing Zephlar Cache servers." "substituters advice"
expect_contains "$err" "rename the \`substituters = ...\` setting to \`extra-substituters = ...\`." "substituters hint"
order=$(grep -o "netrc-file\` option\|trusted-public-keys\` option\|substituters\` option" <<<"$err" | tr '\n' ' ')
expect_eq "$order" "netrc-file\` option trusted-public-keys\` option substituters\` option " "order of the advice"

# Debian 12's Nix cannot answer: each check warns and the status is still shown.
run_qv "$work/out" "$work/err" --nix-bin "$(dirname "$(command -v nix)")" status
expect_eq "$status" 0 "status with Nix 2.8: $(cat "$work/err")"
expect_eq "$(cat "$work/out")" "Authentication: logged-out" "status output with Nix 2.8"
for option in netrc-file trusted-public-keys substituters; do
  expect_contains "$(cat "$work/err")" "Failure testing the $option option, please report this as a bug." "$option warning"
done
expect_eq "$(grep -c "Error" "$work/err" || true)" 0 "no advice when Nix cannot answer"

stop_daemon
expect_eq "$status" 0 "daemon status"
echo PASS
