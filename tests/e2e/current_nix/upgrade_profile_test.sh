# `quorveld upgrade` as root with a default profile that the current Nix's `nix profile`
# manages: the profile is migrated to root's per-user profile, the new Nix release is fetched
# from the installer service's binary cache (served on 127.0.0.1 under the installer's own
# name, signed with a test key), and installed through a scratch profile with the profile's
# own nix: `nix profile list --json`, `nix profile remove` of the colliding old release,
# `nix profile install`, then the switch with `nix-env --set`. systemctl stays a stand-in that
# records its arguments: no service manager runs here.
source "$QV_SOURCE_DIR/tests/e2e/lib.sh"
source "$QV_SOURCE_DIR/tests/e2e/current_nix/lib.sh"

use_work_dir /tmp/qv-upgrade-profile.XXXXXX
use_current_nix
err=$work/err

trust_test_cache_key

# Two Nix releases as store paths sharing their files; each one's bin/nix is the current Nix.
make_release() {
  local dir=$work/$1
  mkdir -p "$dir/bin"
  ln -s "$nix_bin/nix" "$dir/bin/nix"
  ln -s "$nix_bin/nix-env" "$dir/bin/nix-env"
  echo "$1" >"$dir/release"
  "$nix_bin/nix-store" --add "$dir"
}
old=$(make_release nix-old)
new=$(make_release nix-new)
profiles=/nix/var/nix/profiles
"$nix_bin/nix" profile install --profile $profiles/default "$old" 2>"$work/install.err" ||
  fail "nix profile install: $(cat "$work/install.err")"
expect_eq "$(readlink $profiles/default)" "default-1-link" "the default profile before"
[ -e $profiles/default/manifest.json ] || fail "the default profile is not one of nix profile"

# The installer: the new quorveld (a static, non-PIE executable), the expression, and a binary
# cache holding the new release, which then leaves the local store.
printf 'int main(void) { return 0; }\n' >"$work/tiny.c"
gcc -static -no-pie -o "$work/tiny" "$work/tiny.c"
site=$work/site
mkdir -p "$site/quorveld/stable" "$site/quorvel-nix/stable"
cp "$work/tiny" "$site/quorveld/stable/x86_64-linux"
printf '{ x86_64-linux = "%s"; aarch64-linux = "/nix/store/00000000000000000000000000000000-x"; }\n' "$new" \
  >"$site/quorvel-nix/stable/fallback-paths.nix"
"$nix_bin/nix" copy --to "file://$site?secret-key=$cache_key" "$new" 2>"$work/copy.err" ||
  fail "nix copy to the cache: $(cat "$work/copy.err")"
"$nix_bin/nix-store" --delete "$new" >/dev/null 2>&1
"$nix_bin/nix-store" --check-validity "$new" 2>/dev/null && fail "the new release is still in the store"
# The installer on 127.0.0.1 under its own name, which only the unstable root's Nix resolves
# (quorveld is pointed at it by address). The test CA is trusted in this mount namespace:
# by quorveld through the system bundle, by the root's Nix through NIX_SSL_CERT_FILE.
installer_host=install.quorvelhaus.com
printf '127.0.0.1 localhost %s\n' "$installer_host" >"$work/hosts"
mount --bind "$work/hosts" "$QV_CURRENT_NIX_ROOT/etc/hosts"
serve_files_over_tls "$site" "$installer_host" 443
export NIX_SSL_CERT_FILE=$tls_bundle
upgrade_surroundings
export UVQ_HOST=127.0.0.1:$tls_port

upgrade_migrating_to "$new" QUORVEL_NIX_LOG=quorveld=debug
cmp -s /usr/local/bin/quorveld "$work/tiny" || fail "the executable differs from the download"

# The release came from the installer's cache, verified against the test key.
"$nix_bin/nix-store" --check-validity "$new" || fail "the new release is not in the store"
expect_contains "$(cat "$work/tls-server.log")" "GET /$(basename "$new" | cut -c1-32).narinfo" "narinfo fetched"
# The old release collided and was removed from the scratch profile before the new one went in.
expect_contains "$(cat "$err")" "Uninstalling element from the scratch profile due to conflicts" "conflict log"
expect_contains "$(grep 'Uninstalling element' "$err")" 'element: "nix-old"' "the colliding element"
# The switch: default goes through root's per-user profile to a new generation holding only
# the new release, as `nix profile` lists it.
expect_eq "$(readlink $profiles/default)" "$profiles/per-user/root/profile" "default after"
expect_eq "$(readlink "$HOME/.nix-profile")" "$profiles/per-user/root/profile" ".nix-profile after"
expect_eq "$(cat $profiles/default/release)" nix-new "release in the profile"
listed=$("$nix_bin/nix" profile list --profile $profiles/default --json | /usr/bin/python3 -c '
import json, sys
elements = json.load(sys.stdin)["elements"]
print(" ".join(name + "=" + ",".join(e["storePaths"]) for name, e in sorted(elements.items())))')
expect_eq "$listed" "nix-new=$new" "elements of the switched profile"
expect_eq "$(cat "$work/systemctl.log")" "restart nix-daemon.service" "systemctl arguments"
echo PASS
