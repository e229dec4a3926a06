#!/usr/bin/env bash
# Installs what is missing, builds quorveld and runs it in private mount and network
# namespaces against the machine's Nix, leaving the host untouched: `init` writes
# the managed nix.conf, Nix reads it back, and `version` reports.
# With arguments, runs `quorveld ARGS...` in the sandbox instead.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${QV_BUILD_DIR:-build-release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF
ninja -C "$build" quorveld
bin=$PWD/$build/src/main/quorveld
if [ $# -gt 0 ]; then
  exec tests/e2e/sandbox.sh -- "$bin" "$@"
fi
nix_bin=$(dirname "$(command -v nix)")
exec tests/e2e/sandbox.sh -- bash -c '
  set -e
  "$0" --nix-bin "$1" init --stop-after nix-configuration
  echo "--- /etc/nix/nix.conf as written:"
  cat /etc/nix/nix.conf
  echo "--- Nix reads it back:"
  nix show-config 2>&1 | grep -E "^(substituters|trusted-public-keys|netrc-file) " || true
  "$0" --nix-bin "$1" version
' "$bin" "$nix_bin"
