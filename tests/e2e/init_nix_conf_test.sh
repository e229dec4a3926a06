# `quorveld init` as a new machine runs it: writes /etc/nix/nix.conf, which Debian's Nix
# then reads (with the user's nix.custom.conf included); later runs leave a current file
# alone, take over foreign files, and --keep-mounted waits for a signal.
source "$QV_SOURCE_DIR/tests/e2e/lib.sh"

use_work_dir
export QUORVEL_NIX_LOG=quorveld=debug

# Settings of ours that Nix 2.8 does not know yet; it warns about each and goes on.
expected_warnings="warning: unknown setting 'always-allow-substitutes'
warning: unknown setting 'bash-prompt-prefix'
warning: unknown setting 'eval-cores'
warning: unknown setting 'lazy-trees'
warning: unknown setting 'upgrade-nix-store-path-url'"

# A fresh machine: the sandbox's /etc/nix is empty.
[ -z "$(ls -A /etc/nix)" ] || fail "/etc/nix is not empty: $(ls -A /etc/nix)"

run_qv "$work/out" "$work/err" init
expect_eq "$status" 0 "first init"
head -n 1 /etc/nix/nix.conf | grep -qx '# QUORVEL NIX CONFIG' || fail "nix.conf lacks the marker: $(cat /etc/nix/nix.conf)"
expect_contains "$(cat "$work/err")" 'Writing the Quorvel managed Nix configuration to "/etc/nix/nix.conf"' "first init log"
[ "$(stat -c %a /etc/nix/nix.conf)" = 644 ] || fail "nix.conf mode $(stat -c %a /etc/nix/nix.conf)"

# Real Nix reads the file and the included custom file without an error.
printf 'max-jobs = 3\nsubstituters =\n' > /etc/nix/nix.custom.conf
set +e
nix show-config > "$work/show" 2> "$work/show.err"
nix_status=$?
set -e
expect_eq "$nix_status" 0 "nix show-config: $(cat "$work/show.err")"
# The sandbox has no network, which Nix mentions.
expect_eq "$(grep -v "you don.t have Internet access" "$work/show.err" | sort)" "$expected_warnings" "nix show-config warnings"
grep -qx 'max-jobs = 3' "$work/show" || fail "the custom file was not included"
grep -qx 'netrc-file = /nix/var/quorvel/netrc' "$work/show" || fail "netrc-file: $(grep netrc "$work/show")"
grep -qx 'substituters = https://install.quorvelhaus.com/' "$work/show" ||
  fail "substituters: $(grep '^substituters' "$work/show")"
grep -q '^trusted-public-keys = .*cache.zephlar.com-10:' "$work/show" || fail "trusted keys missing"
grep -qx 'experimental-features = flakes nix-command' "$work/show" ||
  fail "features: $(grep '^experimental-features' "$work/show")"
grep -qx 'trusted-substituters = https://cache.zephlar.com/ https://install.quorvelhaus.com/' "$work/show" ||
  fail "trusted substituters: $(grep '^trusted-substituters' "$work/show")"

# Unchanged: no write, no temporary file, no backup.
inode=$(stat -c %i /etc/nix/nix.conf)
run_qv "$work/out" "$work/err" init
expect_eq "$status" 0 "second init"
expect_eq "$(stat -c %i /etc/nix/nix.conf)" "$inode" "nix.conf inode"
[[ "$(cat "$work/err")" != *"Writing the Quorvel managed"* ]] || fail "an unchanged file was written"
expect_eq "$(ls /etc/nix | sort | tr '\n' ' ')" "nix.conf nix.custom.conf sentry-endpoint " "files after second init"

# A foreign nix.conf is moved aside under the local time with its offset.
printf 'sandbox = false\n' > /etc/nix/nix.conf
TZ=QVT-05:30 run_qv "$work/out" "$work/err" init
expect_eq "$status" 0 "init over a foreign file"
backup=$(ls /etc/nix | grep '^nix\.conf\.2' || true)
[[ "$backup" =~ ^nix\.conf\.[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]{3,9})?\+05:30$ ]] ||
  fail "backup name [$backup]"
expect_eq "$(cat "/etc/nix/$backup")" "sandbox = false" "backup contents"
expect_contains "$(cat "$work/err")" "was not created by quorveld. Backing up" "backup log"
rm "/etc/nix/$backup"

# A link to /etc/static/nix/nix.conf is deleted, not backed up.
rm /etc/nix/nix.conf
ln -s /etc/static/nix/nix.conf /etc/nix/nix.conf
run_qv "$work/out" "$work/err" init
expect_eq "$status" 0 "init over a static link"
[ ! -L /etc/nix/nix.conf ] || fail "the static link is still there"
expect_eq "$(ls /etc/nix | sort | tr '\n' ' ')" "nix.conf nix.custom.conf sentry-endpoint " "files after the static link"

# A phase name in other letter case is refused before anything runs.
rm /etc/nix/nix.conf
run_qv "$work/out" "$work/err" init --stop-after Nix-Configuration
[ "$status" -ne 0 ] || fail "a capitalised phase was accepted"
[ ! -e /etc/nix/nix.conf ] || fail "nix.conf written despite the usage error"

# --stop-after mount returns at once even with --keep-mounted.
run_qv "$work/out" "$work/err" init --stop-after mount --keep-mounted
expect_eq "$status" 0 "init --stop-after mount --keep-mounted"
[ -e /etc/nix/nix.conf ] || fail "nix.conf not written"

# --keep-mounted waits until SIGTERM, then ends with status 0.
"$QUORVELD" init --keep-mounted >"$work/out" 2>"$work/err" &
pid=$!
# Ready once it catches SIGTERM (bit 15 of the caught-signal mask): the program, not the
# copy of this shell that starts it, which catches SIGTERM too until it has run the program.
program=$(readlink -f "$QUORVELD")
caught_term() {
  [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$program" ] &&
    (( 0x$(awk '/^SigCgt:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0) & 0x4000 ))
}
wait_for 'caught_term || ! kill -0 "$pid" 2>/dev/null' "$work/err"
kill -0 "$pid" 2>/dev/null || fail "init --keep-mounted did not keep running"
kill -TERM "$pid"
within "$wait_limit" 'exited "$pid"' ||
  fail "init --keep-mounted did not end within $wait_limit s of SIGTERM: $(tail -n 20 "$work/err")"
set +e
wait "$pid"
keep_status=$?
set -e
expect_eq "$keep_status" 0 "init --keep-mounted after SIGTERM"
expect_contains "$(cat "$work/err")" "Shutting down on Terminate" "keep-mounted log"

# A nix.conf that cannot be written ends init with status 1 and no wait.
rm /etc/nix/nix.conf
mkdir /etc/nix/nix.conf.new && mkdir /etc/nix/nix.conf.new/blocker
run_qv "$work/out" "$work/err" init --keep-mounted
expect_eq "$status" 1 "init with an unwritable nix.conf"
expect_contains "$(cat "$work/err")" "failed to update a quorvel nix.conf.new with latest config" "write error"
echo ok
