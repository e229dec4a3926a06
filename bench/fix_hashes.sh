#!/usr/bin/env bash
# The fix hashes benchmark: installs ripgrep when it is missing (the sandbox has no
# network), then runs bench/fix_hashes_bench.py in the sandbox. Use a release build:
#
#   bench/fix_hashes.sh build-release/src/main/quorveld [FILES [SIZE]]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
command -v rg >/dev/null || apt-get install -y ripgrep >/dev/null
exec "$here/../tests/e2e/sandbox.sh" -- python3 "$here/fix_hashes_bench.py" "$@"
