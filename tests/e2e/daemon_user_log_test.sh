# How much of the daemon's log an ordinary user's requests write: the first hundred or so of
# its lines whole, then about one a second, the rest counted; root's lines all; and the
# count of what was left out is written when the daemon stops, before the minute it would
# otherwise wait.
source "$QV_SOURCE_DIR/tests/e2e/lib.sh"

use_work_dir
nix_bin=$(dirname "$(command -v nix-daemon)")
offline_nix
api=/nix/var/quorvel/quorveld.socket

"$QUORVELD" --nix-bin "$nix_bin" daemon >"$work/out" 2>"$work/err" &
qv_pid=$!
wait_for '[ -S "$api" ] && [ "$(spawned | wc -l)" -ge 1 ]' "$work/err"
chmod 0755 /nix/var/quorvel

# N binds of a name that is no name, one connection, as UID: each answer a 500 and its ERROR.
binds() {
  setpriv --reuid "$2" --regid "$2" --clear-groups curl -s -o /dev/null -w '%{http_code}\n' --unix-socket "$api" \
    -H 'Content-Type: application/json' -d '{"customer_name":"\u00e9"}' "http://l/auth/bind?n=[1-$1]"
}
errors() { grep -c 'ERROR quorveld::api::http: Request handler failed' "$work/err" || true; }

start=$SECONDS
expect_eq "$(binds 300 65534 | sort | uniq -c | awk '{print $1, $2}')" "300 500" "an ordinary user's answers"
took=$((SECONDS - start))
by_user=$(errors)
# A hundred at once, then one for each second the 300 took (and one for a second begun).
[ "$by_user" -ge 100 ] && [ "$by_user" -le $((100 + took + 1)) ] ||
  fail "an ordinary user's 300 requests wrote $by_user lines in $took s"
expect_eq "$(binds 50 0 | sort | uniq -c | awk '{print $1, $2}')" "50 500" "root's answers"
expect_eq "$(errors)" $((by_user + 50)) "root's lines"
expect_eq "$(grep -c 'left out for' "$work/err" || true)" 0 "counts before the minute"

stop_daemon
expect_eq "$status" 0 "the daemon's exit status"
left_out=$((300 - by_user))
expect_eq "$(grep -c 'left out for' "$work/err")" 1 "counts at shutdown"
expect_contains "$(cat "$work/err")" "WARN quorveld::api::http: $left_out log lines about requests left out for uid 65534" \
  "the count at shutdown"
