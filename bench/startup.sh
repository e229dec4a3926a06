#!/usr/bin/env bash
# Start-up cost of the short commands, `--help`, `completion bash` and `version` (no daemon,
# no network), beside a do-nothing program that loads the same shared libraries as
# quorveld, `nix --version` and /bin/true, all in one run so that the figures compare.
#
#   bash bench/startup.sh [QUORVELD] [RUNS] [BASELINE]
#       (default: build/src/main/quorveld, 40 runs; BASELINE, another quorveld, is measured
#        beside it, its lines marked "(base)")
#
# The runs are spread over rounds that take every command in turn, so that a change in
# the machine's load reaches all of them alike. Each line gives the mean wall time and CPU
# time (user + system) of one run, and the CPU time against the do-nothing program's.
# Telemetry is switched off and the installer address points at a closed port on
# 127.0.0.1; as root the runs also get a network namespace of their own, so nothing leaves
# the machine.
set -euo pipefail
cd "$(dirname "$0")/.."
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

cat >"$work/measure.sh" <<'INNER'
set -uo pipefail
runs=$1
rounds=$2
export KORRIN_UVQ_TELEMETRY=disabled
measure() {
  local name=$1 n=$2
  shift 2
  local times
  times=$( { /usr/bin/time -f '%e %U %S' bash -c \
    'for ((i = 0; i < $0; i++)); do "$@" >/dev/null 2>&1; done' "$n" "$@"; } 2>&1 >/dev/null | tail -n 1)
  echo "$name $n $times"
}
quorveld() {
  local suffix=$1 qv=$2 n=$3
  measure "help$suffix" "$n" "$qv" --help
  measure "completion-bash$suffix" "$n" "$qv" completion bash
  measure "version$suffix" "$n" "$qv" --install-quorvelhaus-addr http://127.0.0.1:9/ version
}
for ((round = 0; round < rounds; round++)); do
  # The last round takes what the division leaves.
  n=$((runs / rounds))
  if ((round == rounds - 1)); then n=$((runs - n * (rounds - 1))); fi
  measure nothing "$n" "$NOTHING"
  measure true "$n" /bin/true
  if command -v nix >/dev/null; then measure nix-version "$n" nix --version; fi
  if [ -n "$BASE" ]; then quorveld "(base)" "$BASE" "$n"; fi
  quorveld "" "$QV" "$n"
done
INNER

export QV=$qv BASE=$base NOTHING=$work/nothing
if [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null; then
  results=$(unshare -n bash "$work/measure.sh" "$runs" "$rounds")
else
  results=$(bash "$work/measure.sh" "$runs" "$rounds")
fi

echo "$runs runs each of $qv${base:+ (base: $base)}"
echo "$results" | awk '
  { if (!($1 in runs)) order[++count] = $1
    runs[$1] += $2; wall[$1] += $3; cpu[$1] += $4 + $5 }
  END {
    base = cpu["nothing"] / runs["nothing"]
    printf "%-22s %10s %10s %12s\n", "command", "wall ms", "cpu ms", "cpu/nothing"
    for (i = 1; i <= count; i++) {
      name = order[i]
      c = cpu[name] * 1000 / runs[name]
      printf "%-22s %10.1f %10.1f %12.2f\n", name, wall[name] * 1000 / runs[name], c, (base > 0 ? c / (base * 1000) : 0)
    }
  }'
