# The builder's guest-image fetch (the daemon's set-up route refuses on Linux, so the small
# driver guest_fetch runs it) with the current Nix: both files are copied at once from a
# signed local file cache by `nix copy --out-link`, each leaves its out-link, the answer names
# the files inside the store paths, a second fetch finds everything present and copies
# nothing, and a path the cache lacks fails with nix copy's own output.
source "$QV_SOURCE_DIR/tests/e2e/lib.sh"
source "$QV_SOURCE_DIR/tests/e2e/current_nix/lib.sh"
: "${QV_GUEST_FETCH:?QV_GUEST_FETCH names the driver}"

use_work_dir
use_current_nix
trust_test_cache_key

# The guest image in the cache, and no longer in the local store.
mkdir -p "$work/kernel" "$work/initrd"
echo kernel >"$work/kernel/Image"
echo initrd >"$work/initrd/initrd"
kernel=$("$nix_bin/nix-store" --add "$work/kernel")
initrd=$("$nix_bin/nix-store" --add "$work/initrd")
"$nix_bin/nix" copy --to "file://$work/cache?secret-key=$cache_key" "$kernel" "$initrd" 2>"$work/copy.err" ||
  fail "nix copy to the cache: $(cat "$work/copy.err")"
"$nix_bin/nix-store" --delete "$kernel" "$initrd" >/dev/null 2>&1
! "$nix_bin/nix-store" --check-validity "$kernel" 2>/dev/null || fail "the kernel is still in the store"

# The outputs route, over HTTPS.
serve_outputs() {
  mkdir -p "$work/api/f/Quorvelhaus/tovren-image/0"
  printf '{"packages": {"x86_64-linux": {"kernel": "%s", "initrd": "%s"}}}\n' "$1" "$initrd" \
    >"$work/api/f/Quorvelhaus/tovren-image/0/outputs"
}
serve_outputs "$kernel"
serve_files_over_tls "$work/api"
echo 'machine cache.example login x password y' >"$work/netrc"
echo secret >"$work/token"
state=$work/darwin-builder

fetch() {
  set +e
  "$QV_GUEST_FETCH" "https://127.0.0.1:$tls_port/" "file://$work/cache" "$work/token" "$state" \
    "$nix_bin" "$work/netrc" >"$work/out" 2>"$work/err"
  status=$?
  set -e
}

fetch
expect_eq "$status" 0 "fetch status: $(cat "$work/err")"
expect_eq "$(cat "$work/out")" "{\"initrd\":\"$initrd/initrd\",\"kernel\":\"$kernel/Image\"}" "the guest files"
expect_eq "$(readlink "$state/kernel")" "$kernel" "the kernel's out-link"
expect_eq "$(readlink "$state/initrd")" "$initrd" "the initrd's out-link"
expect_eq "$(cat "$state/kernel/Image") $(cat "$state/initrd/initrd")" "kernel initrd" "the copied files"
[ ! -e "$state/fetch.lock" ] || fail "fetch.lock left after a successful fetch"

# Everything present: nothing is copied, so the cache is not needed.
mv "$work/cache" "$work/cache.away"
fetch
expect_eq "$status" 0 "second fetch status: $(cat "$work/err")"
expect_eq "$(cat "$work/out")" "{\"initrd\":\"$initrd/initrd\",\"kernel\":\"$kernel/Image\"}" "the guest files again"
mv "$work/cache.away" "$work/cache"

# A kernel the cache does not have: nix copy's failure, with its output, and the lock file stays.
missing=/nix/store/$(printf '%032d' 0 | tr 0 a)-missing-kernel
serve_outputs "$missing"
fetch
expect_eq "$status" 1 "status of a missing kernel"
expect_contains "$(cat "$work/err")" "failed to copy \"$missing\" from Zephlar Cache:
stdout: 
stderr: " "the copy's failure"
expect_contains "$(cat "$work/err")" "missing-kernel" "nix copy's own message"
[ -e "$state/fetch.lock" ] || fail "fetch.lock removed after a failed copy"
echo PASS
