# `quorveld status` against the real daemon, logged out, with the Nix configuration read
# through a stand-in `nix` on PATH that answers `nix config show --json` (missing in Nix
# 2.8) from the real `nix show-config --json`: the daemon's own nix.conf passes all three
# checks; a user nix.conf that overrides netrc-file, trusted-public-keys and substituters
# draws each check's advice on standard error; a Nix that cannot answer draws warnings.
source "$QV_SOURCE_DIR/tests/e2e/lib.sh"

use_work_dir
real_bin=$(dirname "$(command -v nix-daemon)")
offline_nix

"$QUORVELD" --nix-bin "$real_bin" daemon >"$work/daemon.out" 2>"$work/daemon.err" &
qv_pid=$!
wait_for '[ -S /nix/var/quorvel/quorveld.socket ] && grep -q netrc-file /etc/nix/nix.conf' "$work/daemon.err"

stand_in=$work/bin
mkdir -p "$stand_in"
cat >"$stand_in/nix" <<STANDIN
#!/bin/bash
if [ -e "$work/broken" ]; then echo "nix: broken on purpose" >&2; exit 1; fi
if [ "\$*" = "config show --json" ]; then
  exec "$real_bin/nix" --extra-experimental-features nix-command show-config --json
fi
exec "$real_bin/nix" "\$@"
STANDIN
chmod +x "$stand_in/nix"
export PATH=$stand_in:$PATH
nix_bin=$(dirname "$(command -v nix)")
expect_eq "$nix_bin" "$stand_in" "the stand-in comes first on PATH"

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
# In the order of the checks.
order=$(grep -o "netrc-file\` option\|trusted-public-keys\` option\|substituters\` option" <<<"$err" | tr '\n' ' ')
expect_eq "$order" "netrc-file\` option trusted-public-keys\` option substituters\` option " "order of the advice"

# A Nix that cannot answer: each check warns and the status is still shown.
touch "$work/broken"
run_qv "$work/out" "$work/err" --nix-bin "$nix_bin" status
expect_eq "$status" 0 "status with a broken nix: $(cat "$work/err")"
expect_eq "$(cat "$work/out")" "Authentication: logged-out" "status output with a broken nix"
for option in netrc-file trusted-public-keys substituters; do
  expect_contains "$(cat "$work/err")" "Failure testing the $option option, please report this as a bug." "$option warning"
done
expect_eq "$(grep -c "Error" "$work/err" || true)" 0 "no advice when Nix cannot answer"

kill -TERM "$qv_pid"
wait "$qv_pid" || fail "daemon status $?"
qv_pid=
echo PASS
