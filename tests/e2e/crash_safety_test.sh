# A managed file is never torn: `quorveld init` killed with SIGKILL at many points while it
# writes leaves /etc/nix/nix.conf and the identity file each either as it was or complete
# in its new form, and the temporaries of killed runs do not pile up. On a full and
# on a read-only file system the old file stays and the error names the path and the cause.
source "$QV_SOURCE_DIR/tests/e2e/lib.sh"

use_work_dir
conf=/etc/nix/nix.conf
identity=/nix/var/quorvel/identity.json
mkdir -p /nix/var/quorvel
# Telemetry kept in a local file, so that runs keep an identity file.
export KORRIN_UVQ_TELEMETRY=
export KORRIN_UVQ_TRANSPORT=$work/events.jsonl

# Two configurations whose nix.conf differ.
use_config() {
  printf '{"edgeCacheSubstituters": ["https://edge-%s.example/"]}\n' "$1" >/etc/quorvel/config.json
}

# check_identity: absent, or a complete identity file.
check_identity() {
  [ -e "$identity" ] || return 0
  /usr/bin/python3 -c 'import json,sys
d = json.load(open(sys.argv[1]))
assert d["anonymous_distinct_id"] and d["device_id"], d' "$identity" ||
    fail "torn identity file: $(od -c "$identity" | head -5)"
}

for side in b a; do
  use_config "$side"
  run_qv "$work/out" "$work/err" init
  expect_eq "$status" 0 "init with configuration $side: $(cat "$work/err")"
  cp "$conf" "$work/conf-$side"
done
cmp -s "$work/conf-a" "$work/conf-b" && fail "the two nix.conf files do not differ"
check_identity

# How long one run takes here, to spread the kills over it.
start=$(date +%s%N)
use_config b
run_qv "$work/out" "$work/err" init
run_ns=$(( $(date +%s%N) - start ))
expect_eq "$status" 0 "timed init"

rounds=40
for round in $(seq 0 $((rounds - 1))); do
  # Back to configuration a's files; every other round also without an identity file.
  cp "$work/conf-a" "$conf.restore" && mv "$conf.restore" "$conf"
  if [ $((round % 2)) -eq 0 ]; then rm -f "$identity"; fi
  use_config b
  delay_ns=$(( run_ns * round / rounds ))
  "$QUORVELD" init >"$work/out" 2>"$work/err" &
  pid=$!
  sleep "$(printf '0.%09d' "$delay_ns")"
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  [ -f "$conf" ] || fail "round $round: $conf is missing"
  cmp -s "$conf" "$work/conf-a" || cmp -s "$conf" "$work/conf-b" ||
    fail "round $round: $conf is neither the old nor the new file: $(od -c "$conf" | head -5)"
  check_identity
done

# A later complete run clears what killed runs left behind.
sleep 2.5
rm -f "$identity"
use_config a
run_qv "$work/out" "$work/err" init
expect_eq "$status" 0 "init after the kills: $(cat "$work/err")"
leftovers=$(ls -A /etc/nix /nix/var/quorvel | grep -E '\.(tmp|new|next|restore)$' || true)
expect_eq "$leftovers" "" "temporaries left after the kills"
cmp -s "$conf" "$work/conf-a" || fail "nix.conf after the kills"

# refused_write KIND DIR FILE SAVED CAUSE: in a private mount namespace, DIR gets a file
# system of its own (KIND full or read-only) holding FILE as it is now; init, asked to
# write the other configuration, must fail with status 1 naming FILE's directory and
# CAUSE, and FILE must keep its contents.
refused_write() {
  local kind=$1 dir=$2 file=$3 cause=$4
  unshare -m --propagation private -- bash -s "$kind" "$dir" "$file" "$cause" "$work" "$QUORVELD" <<'INNER'
set -euo pipefail
kind=$1 dir=$2 file=$3 cause=$4 work=$5 quorveld=$6
keep=$(mktemp -d "$work/keep.XXXXXX")
cp -a "$dir/." "$keep/"
mount -t tmpfs -o size=64k,mode=0755 tmpfs "$dir"
cp -a "$keep/." "$dir/"
cp "$file" "$work/before"
if [ "$kind" = full ]; then
  dd if=/dev/zero of="$dir/filler" bs=4k 2>/dev/null || true
else
  mount -o remount,ro "$dir"
fi
printf '{"edgeCacheSubstituters": ["https://edge-b.example/"]}\n' >/etc/quorvel/config.json
set +e
"$quorveld" init >"$work/out" 2>"$work/err"
status=$?
set -e
echo "status=$status"
cmp -s "$file" "$work/before" && echo "kept" || echo "changed"
cat "$work/err"
INNER
}

for kind in full read-only; do
  cause="No space left on device"
  [ "$kind" = read-only ] && cause="Read-only file system"
  for target in "/etc/nix:$conf"; do
    dir=${target%%:*} file=${target#*:}
    use_config a
    run_qv "$work/out" "$work/err" init
    expect_eq "$status" 0 "init before the $kind test"
    result=$(refused_write "$kind" "$dir" "$file" "$cause")
    expect_contains "$result" "status=1" "$kind $dir: exit status"
    expect_contains "$result" "kept" "$kind $dir: the old $file stays"
    expect_contains "$result" "$dir/" "$kind $dir: the error names the path"
    expect_contains "$result" "$cause" "$kind $dir: the error names the cause"
  done
done
echo "crash and disk-full safety: ok"
