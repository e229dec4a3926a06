# Helpers for whole-program tests; sourced by each *_test.sh inside the sandbox.
set -euo pipefail

: "${QUORVELD:?QUORVELD names the binary under test}"

fail() { echo "FAIL: $*" >&2; exit 1; }

# expect_eq ACTUAL EXPECTED WHAT
expect_eq() { [ "$1" == "$2" ] || fail "$3: expected [$2], got [$1]"; }

# expect_contains HAYSTACK NEEDLE WHAT
expect_contains() { [[ "$1" == *"$2"* ]] || fail "$3: [$1] lacks [$2]"; }

# run_qv OUT ERR ARGS...: runs quorveld, keeps its status in $status.
run_qv() {
  local out=$1 err=$2; shift 2
  set +e
  "$QUORVELD" "$@" >"$out" 2>"$err"
  status=$?
  set -e
}
