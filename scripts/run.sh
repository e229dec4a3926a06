#!/usr/bin/env bash
# Installs what is missing, builds quorveld and runs `quorveld daemon` in private mount,
# network and PID namespaces against the machine's Nix: it supervises nix-daemon, a build
# goes through it, its API answers, and SIGTERM stops it. With arguments, runs
# `quorveld ARGS...` in the sandbox instead.
# The run's own files (the daemon's log, the derivation it builds, Nix's build directories)
# go in a folder of their own made by mktemp -d (under $TMPDIR, else /tmp), removed at the
# end; QV_KEEP_RUN_DIR=1 keeps it. Beyond it and the build tree, the run writes only
# inside the sandbox's own mounts.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${QV_BUILD_DIR:-build-release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF
source scripts/hugepages.sh
mapfile -t build_env < <(hugepage_env "$build/hugepages")
# One compiler per core (scripts/test.sh says why).
env "${build_env[@]}" ninja -C "$build" -j "$(nproc)" quorveld
bin=$(cd "$build" && pwd)/src/main/quorveld

# Made here, not in the sandbox: names fixed in the host's /tmp would collide between two
# runs at once, and a file left behind would be read by the next.
run_dir=$(mktemp -d "${TMPDIR:-/tmp}/quorveld-run.XXXXXX")
if [ "${QV_KEEP_RUN_DIR:-}" = 1 ]; then
  echo "run.sh: the run's files are kept in $run_dir" >&2
else
  trap 'rm -rf "$run_dir"' EXIT
fi
# Whatever runs in the sandbox keeps its temporary files in the run's folder too.
export TMPDIR=$run_dir

if [ $# -gt 0 ]; then
  tests/e2e/sandbox.sh -- "$bin" "$@"
  exit
fi
nix_bin=$(dirname "$(command -v nix-daemon)")
tests/e2e/sandbox.sh -- bash -c '
  set -e
  qv=$0 nix_bin=$1 run_dir=$2
  log=$run_dir/quorveld-daemon.log
  # Offline and without build users: no binary cache, builds as root.
  printf "substituters =\nsandbox = false\nbuild-users-group =\n" > /etc/nix/nix.custom.conf
  "$qv" --nix-bin "$nix_bin" daemon 2> "$log" &
  pid=$!
  trap "kill -TERM $pid 2>/dev/null || true" EXIT
  for _ in $(seq 1 300); do grep -q "Spawned nix-daemon" "$log" && break; sleep 0.1; done
  if ! grep -q "Spawned nix-daemon" "$log"; then
    echo "quorveld daemon did not start nix-daemon within 30 s; its log:" >&2
    cat "$log" >&2
    exit 1
  fi
  echo "--- quorveld daemon (pid $pid) supervises nix-daemon:"
  grep -o "Spawned nix-daemon, pid: [0-9]*" "$log"
  echo "--- a build through it:"
  printf "derivation { name = \"hello\"; system = builtins.currentSystem; builder = \"/bin/sh\"; args = [ \"-c\" \"echo hello from nix-daemon > \$out\" ]; }\n" > "$run_dir/hello.nix"
  out=$(NIX_REMOTE=daemon nix-build --no-out-link "$run_dir/hello.nix" 2>/dev/null)
  echo "$out: $(cat "$out")"
  echo "--- GET /events/recent:"
  curl -s --unix-socket /nix/var/quorvel/quorveld.socket http://localhost/events/recent; echo
  echo "--- quorveld status (its GET /status):"
  "$qv" --nix-bin "$nix_bin" status || echo "(quorveld status exited with status $?)"
  echo "--- SIGTERM:"
  kill -TERM $pid
  set +e; wait $pid; status=$?; set -e
  trap - EXIT
  echo "quorveld daemon exited with status $status"
  child=$(grep -o "Spawned nix-daemon, pid: [0-9]*" "$log" | tail -n 1 | grep -o "[0-9]*$")
  [ -e /proc/$child ] && echo "nix-daemon $child is still running" || echo "nix-daemon $child is gone"
' "$bin" "$nix_bin" "$run_dir"
