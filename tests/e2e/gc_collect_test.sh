# Store collection against Debian's Nix: a small store volume filled with unreachable
# paths is seen as low, and `nix store gc` run by the collector frees it.
source "$QV_SOURCE_DIR/tests/e2e/lib.sh"

driver=$QV_BUILD_DIR/tests/gc/gc_e2e_driver
[ -x "$driver" ] || fail "no driver at $driver"
command -v nix-store >/dev/null || fail "nix-store is not installed"
nix_bin=$(dirname "$(command -v nix)")

# A store volume of its own, small enough to fill.
mount -t tmpfs -o mode=0755,size=48m tmpfs /nix
cat >/etc/nix/nix.conf <<'CONF'
experimental-features = nix-command
substituters =
sandbox = false
CONF

use_work_dir

avail() { df --output=avail -B1 /nix | tail -n 1 | tr -d ' '; }
total=$(df --output=size -B1 /nix | tail -n 1 | tr -d ' ')

# One rooted path that must survive.
echo keep >"$work/keep"
kept=$(nix-store --add "$work/keep")
ln -s "$kept" /nix/var/nix/gcroots/keep

# Unreachable paths until at most 12 % of the volume is free (a plan that collects).
garbage=()
i=0
while [ $(( $(avail) * 100 / total )) -gt 12 ]; do
  head -c 1048576 /dev/urandom >"$work/garbage-$i"
  garbage+=("$(nix-store --add "$work/garbage-$i")")
  rm "$work/garbage-$i"
  i=$((i + 1))
  [ "$i" -lt 100 ] || fail "the store volume does not fill up"
done
before=$(avail)

"$driver" "$nix_bin" "$work/events" 2>"$work/log" || { cat "$work/log" >&2; fail "driver failed"; }
after=$(avail)
log=$(cat "$work/log")
events=$(cat "$work/events")

# Real Nix freed the garbage and kept the root.
[ "$after" -gt $((before + 30 * 1048576)) ] || fail "free space went from $before to $after bytes"
for path in "${garbage[@]}"; do
  [ ! -e "$path" ] || fail "$path is still in the store"
done
nix-store --check-validity "$kept" || fail "the rooted path was collected"

# One plan acted on (not urgent: more than 5 % was free), one pass of 1 GB that completed;
# having freed less than a pass, the collector relaxed its rubric and ended the tick.
expect_eq "$(grep -c . <<<"$events")" 2 "recorded events: $events"
expect_contains "$(sed -n 1p <<<"$events")" '"event":"garbage_collection","properties":{"bytes_to_free":' "first event"
expect_contains "$(sed -n 1p <<<"$events")" '"urgent":false}}' "first event"
expect_eq "$(sed -n 2p <<<"$events")" '{"event":"garbage_collect_complete"}' "second event"
expect_contains "$log" "Identified the volume to measure for garbage collection" "log"
expect_contains "$log" "Garbage collected 1000000000 bytes" "log"
expect_contains "$log" "Relaxing the rubric." "log"
echo ok
