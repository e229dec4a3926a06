#!/usr/bin/env bash
# Writes bench/startup_order/startup.order: the functions that a settled, idle
# `quorveld daemon` runs again and again (its timers and watchers, 30 s after its start),
# then the rest of what it ran since its start, in the order of their first calls, then
# those a `quorveld status` adds on both sides. The linker places them first and together
# in optimised builds (see qv_program_layout in cmake/quorveld.cmake), so that the
# daemon's resident code is the few pages it runs rather than most of the program: the
# kernel maps code in blocks of 64 KiB around each page that faults, and functions placed
# by source file alone spread those faults over the whole text. The recurring work comes
# first so that what an idle daemon keeps touching shares as few blocks as it can: start-up's
# pages are left alone afterwards, and the kernel reclaims them first when memory is short.
# The list is generated build data, so it lives here beside its generator, not among the
# sources.
#
#   bash bench/startup_order/generate.sh [LOG_BUILD_DIR [BUILD_DIR]]
#       (default: build-call-log and build-release, the build of scripts/run.sh; the
#       unity-batched build goes in BUILD_DIR-unity)
#
# Builds quorveld with every function instrumented (QV_CALL_LOG), runs it in
# tests/e2e/sandbox.sh against the machine's Nix and names the recorded functions with nm.
# The instrumented program makes other copies of some functions than the ordinary one
# (without the calls, g++ clones or splits different functions: foo.isra.0, foo.part.0,
# and a coroutine's frame destroyer), so each recorded function is listed with every
# variant of its name in the ordinary build of BUILD_DIR; the parts g++ moved out as cold
# follow each run's functions (the linker keeps them in a section of their own, where this
# order still puts them first and together). The variants of both ordinary builds are
# listed: a file at a time and in unity batches. The compiler's static initialisers are not
# instrumented, so never listed: the linker keeps them apart on a page of their own.
# Run it again after large changes or another compiler: names that no longer exist are
# skipped by the linker, and functions missing from the list only cost resident pages,
# never correctness.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-call-log}
plain_build=${2:-build-release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF \
  -DQV_CALL_LOG=ON >/dev/null
ninja -C "$build" quorveld
# The ordinary program is built two ways, whose copies of functions g++ names differently:
# a file at a time (scripts/run.sh) and in unity batches (the optimised preset).
for unity in OFF ON; do
  dir=$plain_build
  [ "$unity" = OFF ] || dir=$plain_build-unity
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF \
    -DQV_CALL_LOG=OFF -DQV_UNITY_BUILD=$unity >/dev/null
  ninja -C "$dir" quorveld
done
bin=$PWD/$build/src/main/quorveld
plain_bin=$PWD/$plain_build/src/main/quorveld
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
nix_bin=$(dirname "$(command -v nix-daemon)")

tests/e2e/sandbox.sh -- bash -c '
  set -euo pipefail
  qv=$0 nix_bin=$1 work=$2
  printf "substituters =\nsandbox = false\nbuild-users-group =\n" > /etc/nix/nix.custom.conf
  # The log splits 30 s after the start: the log-in retries are over by then and the
  # start-up threads of the runtime have ended after their keep-alive (10 s).
  QV_CALL_LOG=$work/calls QV_CALL_LOG_SPLIT=30 "$qv" --nix-bin "$nix_bin" daemon 2> "$work/daemon.log" &
  pid=$!
  trap "kill -TERM $pid 2>/dev/null || true" EXIT
  for _ in $(seq 1 300); do grep -q "Spawned nix-daemon" "$work/daemon.log" && break; sleep 0.1; done
  grep -q "Spawned nix-daemon" "$work/daemon.log" || { cat "$work/daemon.log" >&2; exit 1; }
  # Settled for 50 s: the once-a-second watchers and the 30 s ticks have run.
  sleep 80
  grep -qx -- - "$work/calls" || { echo "the call log was not split" >&2; exit 1; }
  cp "$work/calls" "$work/daemon"
  QV_CALL_LOG=$work/calls "$qv" --nix-bin "$nix_bin" status > /dev/null 2>&1 || true
  kill -TERM $pid
  wait $pid || true
  trap - EXIT
  tail -n +$(($(wc -l < "$work/daemon") + 1)) "$work/calls" > "$work/after"
  sed "/^-$/,\$d" "$work/daemon" > "$work/start"
  sed "1,/^-$/d" "$work/daemon" > "$work/settled"
' "$bin" "$nix_bin" "$work"

# Offsets to names: the program is linked at address 0, so an offset is the symbol value.
nm --defined-only "$bin" > "$work/symbols"
nm --defined-only "$plain_bin" "$PWD/$plain_build-unity/src/main/quorveld" | grep -v -e '^$' -e ':$' > "$work/plain_symbols"
python3 - "$work/symbols" "$work/plain_symbols" "$work/settled" "$work/start" "$work/after" \
  > bench/startup_order/startup.order <<'PY'
import collections, sys

def functions(path):
    for line in open(path):
        parts = line.split()
        if len(parts) == 3 and parts[1] in "tTwW":
            yield int(parts[0], 16), parts[2]

# A mangled name has no dot: what follows the first one is the suffix of a copy.
def base(name):
    return name.split(".", 1)[0]

# Every name of a function (a constructor or destructor has two at one address).
names = collections.defaultdict(list)
for address, name in functions(sys.argv[1]):
    names[address].append(name)
hot = collections.defaultdict(list)
cold = collections.defaultdict(list)
for _, name in functions(sys.argv[2]):
    kind = cold if name.endswith(".cold") else hot
    if name not in kind[base(name)]:
        kind[base(name)].append(name)
# Names the ordinary build lacks (functions it inlines everywhere) would only lengthen the list.
plain = {name for _, name in functions(sys.argv[2])}
seen = set()
def emit(listed):
    for name in listed:
        if name in plain and name not in seen:
            seen.add(name)
            print(name)
# The C runtime's entry point is not instrumented either, but runs at every start.
emit(["_start"])
# Each run's functions, then the parts of them that g++ moved out as cold: error paths
# (a failed log-in retried, an exception) run now and then, and together they take a few
# pages instead of one in each of many blocks.
for path in sys.argv[3:]:
    recorded = []
    for line in open(path):
        for name in names.get(int(line, 16), []):
            recorded.append(name)
            emit([name] + hot[base(name)])
    for name in recorded:
        emit(cold[base(name)])
PY
echo "bench/startup_order/startup.order: $(wc -l < bench/startup_order/startup.order) functions"
