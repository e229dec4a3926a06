#!/usr/bin/env bash
# Runs a command as root in private mount, network (loopback only) and PID namespaces with
# fresh tmpfs over the paths quorveld manages, HOME in a temporary directory and
# telemetry kept local, so a whole-program test never touches the host or the network.
# The command's status is the script's. Nothing it starts outlives it, however it ends:
# the PID namespace ends with the script (its first process), and the kernel then kills
# whatever is left in it, a daemon's children that a failing test never stopped included.
#
#   tests/e2e/sandbox.sh [--keep-etc-nix] [--nix-size SIZE] -- command [args...]
set -euo pipefail

# The script unshares unless it runs in a mount namespace other than the one
# it was started from, so a stray or inherited variable can never make it mount
# over or write to the host's paths.
here=$(readlink /proc/self/ns/mnt)
if [ "${QV_SANDBOXED:-}" = "$here" ]; then
  # Already inside a sandbox: run the command as it is.
  while [ $# -gt 0 ] && [ "$1" != -- ]; do shift; done
  shift
  exec "$@"
fi
if [ -z "${QV_OUTER_MNT_NS:-}" ] || [ "$QV_OUTER_MNT_NS" = "$here" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "sandbox.sh: whole-program tests run as root" >&2
    exit 1
  fi
  export QV_OUTER_MNT_NS=$here
  # --kill-child: the namespace also ends when unshare itself is killed (a test's time-out).
  exec unshare -m -n -p --fork --kill-child --mount-proc --propagation private -- "$0" "$@"
fi
unset QV_OUTER_MNT_NS

keep_etc_nix=0
nix_size=2g
while [ $# -gt 0 ]; do
  case "$1" in
    --keep-etc-nix) keep_etc_nix=1; shift ;;
    --nix-size) nix_size=$2; shift 2 ;;
    --) shift; break ;;
    *) break ;;
  esac
done

for dir in /etc/quorvel /var/lib/quorvel; do
  mkdir -p "$dir"
  mount -t tmpfs -o mode=0755 tmpfs "$dir"
done
if [ "$keep_etc_nix" -eq 0 ]; then
  mkdir -p /etc/nix
  mount -t tmpfs -o mode=0755 tmpfs /etc/nix
fi
mkdir -p /nix
mount -t tmpfs -o "mode=0755,size=$nix_size" tmpfs /nix

ip link set lo up

# Under the caller's TMPDIR when it has one: scripts/run.sh keeps all its files in one folder.
sandbox_home=$(mktemp -d "${TMPDIR:-/tmp}/qv-home.XXXXXX")
trap 'rm -rf "$sandbox_home"' EXIT
export HOME=$sandbox_home
export KORRIN_UVQ_TELEMETRY=${KORRIN_UVQ_TELEMETRY:-disabled}
export TMPDIR=${TMPDIR:-/tmp}
export QV_SANDBOXED=$(readlink /proc/self/ns/mnt)
"$@"
