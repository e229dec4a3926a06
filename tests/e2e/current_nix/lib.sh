# Helpers for the current-nix whole-program tests, sourced inside the sandbox after
# tests/e2e/lib.sh: the Nix of the Debian unstable root that current_nix/run.sh prepared,
# run against this sandbox's /nix, /etc/nix and /tmp.
: "${QV_CURRENT_NIX_ROOT:?run through tests/e2e/current_nix/run.sh}"

# use_current_nix: binds this sandbox's /nix, /etc/nix and /tmp into the unstable root, with
# /proc and /dev, and leaves in $nix_bin a directory of wrappers that run the root's nix,
# nix-daemon, nix-build, nix-store and nix-env. The mounts belong to this sandbox's private
# mount namespace (lib.sh has checked that it is one) and end with it.
use_current_nix() {
  local root=$QV_CURRENT_NIX_ROOT program
  mount --bind /nix "$root/nix"
  mount --bind /etc/nix "$root/etc/nix"
  mount --bind /tmp "$root/tmp"
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  nix_bin=$work/current-nix/bin
  mkdir -p "$nix_bin"
  for program in nix nix-daemon nix-build nix-store nix-env; do
    # exec all the way down: nix-daemon must keep the wrapper's process identifier
    # (LISTEN_PID) and its descriptor 3. chroot starts in /, so the caller's directory is
    # entered again where the root sees it.
    cat >"$nix_bin/$program" <<WRAPPER
#!/bin/sh
export PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin
exec /usr/sbin/chroot '$root' /bin/sh -c 'cd "\$0" 2>/dev/null || cd /; exec "\$@"' "\$PWD" /usr/bin/$program "\$@"
WRAPPER
    chmod +x "$nix_bin/$program"
  done
}

# trust_test_cache_key: a signing key pair for binary caches the test makes ($cache_key, the
# secret one, for `nix copy --to 'file://DIR?secret-key=…'`), and a nix.conf for root builds
# without build users, offline, with the nix command on and only that key trusted.
trust_test_cache_key() {
  cache_key=$work/cache.sk
  "$nix_bin/nix" --extra-experimental-features nix-command key generate-secret --key-name qv-test-cache-1 >"$cache_key"
  cat >/etc/nix/nix.conf <<CONF
build-users-group =
sandbox = false
substituters =
experimental-features = nix-command
trusted-public-keys = $("$nix_bin/nix" --extra-experimental-features nix-command key convert-secret-to-public <"$cache_key")
CONF
}
