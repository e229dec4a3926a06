# `quorveld upgrade` as root against Debian's Nix 2.8: the default profile made with
# nix-env is migrated to root's per-user profile, the quorveld executable comes from an
# installer on 127.0.0.1 over HTTPS (a test CA trusted only inside this sandbox), and the
# profile's own nix evaluates the downloaded expression and installs the new Nix through a
# scratch profile (nix build, nix-env --set, --query --json, --uninstall, --install). Nix
# 2.8 has no `nix profile list --json`: profiles of `nix profile` are upgraded with the
# current Nix in current_nix/upgrade_profile_test.sh. systemctl is a stand-in that records
# its arguments.
source "$QV_SOURCE_DIR/tests/e2e/lib.sh"

use_work_dir /tmp/qv-upgrade.XXXXXX
out=$work/out
err=$work/err

# The sandbox's own Nix: offline, root builds without build users, the nix command on.
cat >/etc/nix/nix.conf <<'CONF'
build-users-group =
sandbox = false
substituters =
experimental-features = nix-command
CONF

# Two Nix releases as store paths; each one's bin/nix is Debian's.
make_release() {
  local dir=$work/$1
  mkdir -p "$dir/bin"
  ln -s /usr/bin/nix "$dir/bin/nix"
  ln -s /usr/bin/nix-env "$dir/bin/nix-env"
  echo "$1" >"$dir/release"
  nix-store --add "$dir"
}
old=$(make_release nix-old)
new=$(make_release nix-new)
profiles=/nix/var/nix/profiles
nix-env --profile $profiles/default -i "$old" >/dev/null 2>&1
expect_eq "$(readlink $profiles/default)" "default-1-link" "the default profile before"

# The installer: the new quorveld (a static, non-PIE executable) and the expression.
printf 'int main(void) { return 0; }\n' >"$work/tiny.c"
gcc -static -no-pie -o "$work/tiny" "$work/tiny.c"
mkdir -p "$work/site/quorveld/stable" "$work/site/quorvel-nix/stable"
cp "$work/tiny" "$work/site/quorveld/stable/x86_64-linux"
printf '{ x86_64-linux = "%s"; aarch64-linux = "/nix/store/00000000000000000000000000000000-x"; }\n' "$new" \
  >"$work/site/quorvel-nix/stable/fallback-paths.nix"
serve_files_over_tls "$work/site"
upgrade_surroundings
export UVQ_HOST=127.0.0.1:$tls_port

upgrade_migrating_to "$new"

# The executable.
expect_eq "$(stat -c %a /usr/local/bin/quorveld)" 555 "executable mode"
cmp -s /usr/local/bin/quorveld "$work/tiny" || fail "the executable differs from the download"
expect_eq "$(ls -A /usr/local/bin)" quorveld "nothing else in /usr/local/bin"
# The migration: default and root's .nix-profile go through root's per-user profile.
expect_eq "$(readlink $profiles/default)" "$profiles/per-user/root/profile" "default after"
expect_eq "$(readlink "$HOME/.nix-profile")" "$profiles/per-user/root/profile" ".nix-profile after"
[ -L $profiles/per-user/root/profile-1-link ] || fail "the old generation did not move"
[ ! -e $profiles/default-1-link ] || fail "a default generation stayed"
# The new Nix replaced the old one in the switched profile.
expect_eq "$(cat $profiles/default/release)" nix-new "release in the profile"
installed=$(nix-env --profile $profiles/per-user/root/profile -q --out-path --json | /usr/bin/python3 -c '
import json, sys
print(" ".join(sorted(o for p in json.load(sys.stdin).values() for o in p["outputs"].values())))')
expect_eq "$installed" "$new" "installed packages"
expect_eq "$(cat "$work/systemctl.log")" "restart nix-daemon.service" "systemctl arguments"

# Run again: the default profile is linear already, so no migration line.
PATH=$work/bin:$PATH run_qv "$out" "$err" upgrade --version 3.22.5
expect_eq "$status" 1 "unknown tag status"
expect_contains "$(cat "$err")" "404 Not Found" "unknown tag"
[[ "$(cat "$out")" != *Normalizing* ]] || fail "migrated twice"

# Plain HTTP for the expression is refused before anything changes.
PATH=$work/bin:$PATH run_qv "$out" "$err" upgrade --tool-url "http://127.0.0.1:1/fallback-paths.nix"
expect_eq "$status" 1 "plain http status"
expect_contains "$(cat "$err")" "only https addresses are allowed" "plain http"
