# The authentication files are never torn: their real writers (the token file, the
# organisation binding, auth_state.json), killed with SIGKILL at points spread over their
# writes, leave each file as it was or complete in its new form (a binding, which is
# unbound before it is bound again, may also be absent), and a later complete write
# leaves no temporaries. On a full and on a read-only file system the old file stays
# and the error names the cause, and the path (but for the binding, whose error is the
# system's text alone, as the API answers it).
source "$QV_SOURCE_DIR/tests/e2e/lib.sh"

use_work_dir
driver=$QV_BUILD_DIR/tests/auth/auth_files_driver
[ -x "$driver" ] || fail "$driver is not built"

file_of() {
  case "$1" in
    token) echo token ;;
    binding) echo binding ;;
    state) echo auth_state.json ;;
  esac
}

for kind in token binding state; do
  # Each kind in a directory of its own: a binding is checked against a stored token.
  dir=/nix/var/quorvel/crash-$kind
  mkdir -p "$dir"
  file=$dir/$(file_of "$kind")
  "$driver" "$kind" "$dir" text a >"$work/$kind-a"
  "$driver" "$kind" "$dir" text b >"$work/$kind-b"
  cmp -s "$work/$kind-a" "$work/$kind-b" && fail "$kind: the two versions do not differ"
  "$driver" "$kind" "$dir" write a 2>"$work/err" || fail "$kind: first write: $(cat "$work/err")"
  cmp -s "$file" "$work/$kind-a" || fail "$kind: the first write"
  if [ "$kind" = binding ]; then "$driver" binding "$dir" remove; fi

  # Twenty rounds of the loop, each killed at a point spread over its writes: 0 to 19 ms
  # after its first write is complete, the loop is among its writes. The last round is
  # killed as its second write ends.
  for round in $(seq 0 20); do
    delay=$round writes=1
    [ "$round" -eq 20 ] && delay=0 writes=2
    # It kills itself (status 137); one that never gets to its writes is ended by timeout (124).
    # Waited for as a background job, so that the shell does not report the kill on stderr.
    status=0
    timeout 60 "$driver" "$kind" "$dir" loop "$delay" "$writes" >"$work/progress" 2>"$work/err" &
    wait "$!" 2>/dev/null || status=$?
    [ "$status" -eq 137 ] || fail "round $round: the loop ended with status $status: $(cat "$work/err")"
    [ "$(wc -l <"$work/progress")" -ge "$writes" ] || fail "round $round: killed before write $writes"
    if [ ! -e "$file" ]; then
      [ "$kind" = binding ] || fail "round $round: $file is missing"
      continue
    fi
    cmp -s "$file" "$work/$kind-b" || cmp -s "$file" "$work/$kind-a" ||
      fail "round $round: $file is neither the old nor the new file: $(od -c "$file" | head -5)"
  done

  if [ "$kind" = binding ]; then "$driver" binding "$dir" remove; fi
  "$driver" "$kind" "$dir" write b 2>"$work/err" || fail "$kind: write after the kills: $(cat "$work/err")"
  cmp -s "$file" "$work/$kind-b" || fail "$kind: the write after the kills"
  leftovers=$(ls -A "$dir" | grep -v "^$(file_of "$kind")\$" || true)
  expect_eq "$leftovers" "" "$kind: files left beside $file after the kills"
done

# refused KIND FS VERB SIDE: in a private mount namespace a fresh 64 KiB tmpfs holds the
# kind's file as version a; it is then filled (FS full) or made read-only (FS read-only)
# and the driver runs VERB (write or remove) with SIDE. Prints the status, whether the
# file kept its contents, and the error.
refused() {
  local kind=$1 fs=$2 verb=$3 side=$4
  unshare -m --propagation private -- bash -s "$kind" "$fs" "$verb" "$side" "$work" "$driver" "$(file_of "$kind")" <<'INNER'
set -euo pipefail
kind=$1 fs=$2 verb=$3 side=$4 work=$5 driver=$6 name=$7
dir=$(mktemp -d "$work/fs.XXXXXX")
mount -t tmpfs -o size=64k,mode=0755 tmpfs "$dir"
if [ "$kind" != binding ] || [ "$verb" = remove ]; then "$driver" "$kind" "$dir" write a; fi
[ -e "$dir/$name" ] && cp "$dir/$name" "$work/before" || rm -f "$work/before"
if [ "$fs" = full ]; then
  dd if=/dev/zero of="$dir/filler" bs=4k 2>/dev/null || true
else
  mount -o remount,ro "$dir"
fi
set +e
"$driver" "$kind" "$dir" "$verb" "$side" 2>"$work/err"
status=$?
set -e
echo "status=$status"
if [ -e "$work/before" ]; then
  cmp -s "$dir/$name" "$work/before" && echo "kept" || echo "changed"
else
  [ -e "$dir/$name" ] && echo "changed" || echo "kept"
fi
echo "left: $(ls -A "$dir" | grep -v -e "^$name\$" -e '^filler$' | tr '\n' ' ')"
echo "dir=$dir"
cat "$work/err"
INNER
}

for fs in full read-only; do
  cause="No space left on device"
  [ "$fs" = read-only ] && cause="Read-only file system"
  # The binding is written only where there is none; on a read-only file system it is
  # also kept when asked to go.
  cases="token:write state:write binding:write"
  [ "$fs" = read-only ] && cases="$cases binding:remove"
  for c in $cases; do
    kind=${c%%:*} verb=${c#*:}
    result=$(refused "$kind" "$fs" "$verb" b)
    dir=$(sed -n 's/^dir=//p' <<<"$result")
    what="$kind $verb on a $fs file system"
    expect_contains "$result" "status=1" "$what: exit status"
    expect_contains "$result" "kept" "$what: the old file stays"
    expect_contains "$result" "left: 
" "$what: no temporary left"
    if [ "$kind" != binding ]; then expect_contains "$result" "$dir/" "$what: the error names the path"; fi
    expect_contains "$result" "$cause" "$what: the error names the cause"
  done
done
echo "auth files crash and disk-full safety: ok"
