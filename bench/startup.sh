#!/usr/bin/env bash
# Start-up cost of the short commands, `--help`, `completion bash` and `version` (no daemon,
# no network), beside a do-nothing program that loads the same shared libraries as
# quorveld, `nix --version` and /bin/true, all in one run so that the figures compare.
#
#   bash bench/startup.sh [QUORVELD] [RUNS] [BASELINE]
#       (default: build/src/main/quorveld, 40 runs; BASELINE, another quorveld, is measured
#        beside it, its lines marked "(base)")
#
# Each command is started directly by hyperfine (-N: no shell between it and the
# command, whose fork and exec would otherwise sit in every figure). The runs are spread
# over rounds that take every command in turn, so that a change in the machine's load
# reaches all of them alike. Each line gives the mean wall time and CPU time (user +
# system) of one run, and the CPU time against the do-nothing program's. Telemetry is
# switched off and the installer address points at a closed port on 127.0.0.1; as root
# the runs also get a network namespace of their own, so nothing leaves the machine.
# Needs hyperfine: scripts/setup.sh bench installs it.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v hyperfine >/dev/null; then
  if [ "$(id -u)" -eq 0 ]; then bash scripts/setup.sh bench >&2; else
    echo "startup.sh: hyperfine is missing (scripts/setup.sh bench)" >&2
    exit 1
  fi
fi
qv=$(realpath "${1:-${QUORVELD:-build/src/main/quorveld}}")
runs=${2:-40}
base=${3:+$(realpath "$3")}
rounds=5
if ((runs < rounds)); then rounds=$runs; fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The do-nothing program: an empty main linked against quorveld's shared libraries, in
# quorveld's order, so that only the dynamic loading is left to compare with.
mapfile -t needed < <(readelf -d "$qv" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p')
link=()
for lib in "${needed[@]}"; do link+=("-l:$lib"); done
echo 'int main(void) { return 0; }' >"$work/nothing.c"
cc -o "$work/nothing" "$work/nothing.c" -Wl,--no-as-needed "${link[@]}"

# name and command line of each command, one a line, in the order they are run
commands=("nothing|$work/nothing" "true|/bin/true")
if command -v nix >/dev/null; then commands+=("nix-version|$(command -v nix) --version"); fi
add_quorveld() {  # suffix, executable
  commands+=("help$1|$2 --help" "completion-bash$1|$2 completion bash"
    "version$1|$2 --install-quorvelhaus-addr http://127.0.0.1:9/ version")
}
if [ -n "$base" ]; then add_quorveld "(base)" "$base"; fi
add_quorveld "" "$qv"

export KORRIN_UVQ_TELEMETRY=disabled
isolate=()
if [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null; then isolate=(unshare -n); fi
for ((round = 0; round < rounds; round++)); do
  # The last round takes what the division leaves.
  n=$((runs / rounds))
  if ((round == rounds - 1)); then n=$((runs - n * (rounds - 1))); fi
  args=()
  for c in "${commands[@]}"; do args+=(--command-name "${c%%|*}" "${c#*|}"); done
  # Any exit status counts: `version` reports the closed installer address and fails.
  # hyperfine's advice on outliers is left out; its errors are shown.
  if ! "${isolate[@]}" hyperfine -N --style none --ignore-failure --warmup 3 --runs "$n" \
    --export-json "$work/round.$round.json" "${args[@]}" >/dev/null 2>"$work/hyperfine.err"; then
    cat "$work/hyperfine.err" >&2
    exit 1
  fi
done

echo "$runs runs each of $qv${base:+ (base: $base)}, started by hyperfine -N"
python3 - "$work" "$rounds" <<'PY'
import json, sys
work, rounds = sys.argv[1], int(sys.argv[2])
order, runs, wall, cpu = [], {}, {}, {}
for r in range(rounds):
    for res in json.load(open(f"{work}/round.{r}.json"))["results"]:
        name, n = res["command"], len(res["times"])
        if name not in runs:
            order.append(name)
            runs[name] = wall[name] = cpu[name] = 0
        runs[name] += n
        wall[name] += sum(res["times"])
        cpu[name] += (res["user"] + res["system"]) * n
base = cpu["nothing"] / runs["nothing"]
print(f"{'command':<22} {'wall ms':>10} {'cpu ms':>10} {'cpu/nothing':>12}")
for name in order:
    c = cpu[name] / runs[name]
    print(f"{name:<22} {wall[name] * 1000 / runs[name]:>10.1f} {c * 1000:>10.1f} {c / base if base > 0 else 0:>12.2f}")
PY
