#!/usr/bin/env bash
# Runs one current-nix whole-program test: outside the sandbox, where the network is, it
# makes or waits for the Debian unstable root that holds the current Nix; then it runs the
# test inside the sandbox with QV_CURRENT_NIX_ROOT naming that root. When the root cannot be
# had, the test is skipped (exit 77) with the reason, and nothing else depends on it.
#
#   tests/e2e/current_nix/run.sh [sandbox options] -- command [args...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
set +e
root=$(bash "$here/../../../scripts/current-nix-root.sh" path)
status=$?
set -e
if [ "$status" -eq 2 ]; then
  echo "SKIP: $root"
  exit 77
fi
[ "$status" -eq 0 ] || exit "$status"
export QV_CURRENT_NIX_ROOT=$root
exec bash "$here/../sandbox.sh" "$@"
