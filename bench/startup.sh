#!/usr/bin/env bash
# Start-up cost of the short commands, `--help`, `completion bash` and `version` (no daemon,
# no network), beside a do-nothing program that loads the same shared libraries as
# quorveld, `nix --version` and /bin/true, all in one run so that the figures compare.
#
#   bash bench/startup.sh [QUORVELD] [RUNS]     (default: build/src/main/quorveld, 40 runs)
#
# Each line gives the mean wall time and CPU time (user + system) of one run, and the CPU
# time against the do-nothing program's. Telemetry is switched off and the installer
# address points at a closed port on 127.0.0.1; as root the runs also get a network
# namespace of their own, so nothing leaves the machine.
set -euo pipefail
cd "$(dirname "$0")/.."
qv=$(realpath "${1:-${QUORVELD:-build/src/main/quorveld}}")
runs=${2:-40}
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
shift
export KORRIN_UVQ_TELEMETRY=disabled
measure() {
  local name=$1
  shift
  local times
  times=$( { /usr/bin/time -f '%e %U %S' bash -c \
    'for ((i = 0; i < $0; i++)); do "$@" >/dev/null 2>&1; done' "$runs" "$@"; } 2>&1 >/dev/null | tail -n 1)
  echo "$name $times"
}
measure nothing "$NOTHING"
measure true /bin/true
if command -v nix >/dev/null; then measure nix-version nix --version; fi
measure help "$QV" --help
measure completion-bash "$QV" completion bash
measure version "$QV" --install-quorvelhaus-addr http://127.0.0.1:9/ version
INNER

export QV=$qv NOTHING=$work/nothing
if [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null; then
  results=$(unshare -n bash "$work/measure.sh" "$runs")
else
  results=$(bash "$work/measure.sh" "$runs")
fi

echo "$runs runs each of $qv"
echo "$results" | awk -v runs="$runs" '
  { wall[NR] = $2 * 1000 / runs; cpu[NR] = ($3 + $4) * 1000 / runs; name[NR] = $1
    if ($1 == "nothing") base = cpu[NR] }
  END {
    printf "%-16s %10s %10s %12s\n", "command", "wall ms", "cpu ms", "cpu/nothing"
    for (i = 1; i <= NR; i++)
      printf "%-16s %10.1f %10.1f %12.2f\n", name[i], wall[i], cpu[i], (base > 0 ? cpu[i] / base : 0)
  }'
