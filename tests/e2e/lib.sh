# Helpers for whole-program tests; sourced by each *_test.sh inside the sandbox.
set -euo pipefail

: "${QUORVELD:?QUORVELD names the binary under test}"

# Refuse to run anywhere but inside tests/e2e/sandbox.sh: these tests write
# /etc/nix, /etc/quorvel and /nix, which must be private tmpfs mounts.
if [ "${QV_SANDBOXED:-}" != "$(readlink /proc/self/ns/mnt)" ]; then
  echo "FAIL: whole-program tests run only inside tests/e2e/sandbox.sh" >&2
  exit 1
fi
for path in /etc/nix /etc/quorvel /nix /var/lib/quorvel; do
  if [ "$(stat -f -c %T "$path" 2>/dev/null)" != tmpfs ]; then
    echo "FAIL: $path is not a private tmpfs; run through tests/e2e/sandbox.sh" >&2
    exit 1
  fi
done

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

# wait_for COMMAND [LOG]: waits until COMMAND succeeds, for at most 30 s; on time-out fails
# with the last lines of LOG when given.
wait_for() {
  for _ in $(seq 1 300); do
    if eval "$1"; then return 0; fi
    sleep 0.1
  done
  fail "timed out waiting for: $1${2:+ ($(tail -n 5 "$2"))}"
}

# use_work_dir [TEMPLATE]: a scratch directory in $work, removed at exit once the daemon in
# $qv_pid (KILL: it must not clean up after the test) and the helpers in pids (TERM) are gone.
use_work_dir() {
  work=$(mktemp -d ${1:+"$1"})
  qv_pid=
  pids=()
  trap 'cleanup_work' EXIT
}
cleanup_work() {
  if [ -n "$qv_pid" ]; then kill -KILL "$qv_pid" 2>/dev/null || true; fi
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}

# offline_nix: no binary cache, and builds as root without build users or a sandbox.
offline_nix() { printf 'substituters =\nsandbox = false\nbuild-users-group =\n' > /etc/nix/nix.custom.conf; }
