#!/usr/bin/env bash
# The fix hashes benchmark: installs ripgrep when it is missing (scripts/setup.sh bench;
# the sandbox has no network), then runs bench/fix_hashes_bench.py in the sandbox. Use an
# optimised build:
#
#   bench/fix_hashes.sh build-optimised/src/main/quorveld [FILES [SIZE]]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
command -v rg >/dev/null || bash "$here/../scripts/setup.sh" bench >&2
exec "$here/../tests/e2e/sandbox.sh" -- python3 "$here/fix_hashes_bench.py" "$@"
