#!/usr/bin/env bash
# The memory an idle `quorveld daemon` against the machine's Nix owns, beside two do-nothing
# programs linked against quorveld's shared libraries (the floor: one idle, one that has made
# a SHA-256 hash, which brings OpenSSL's provider in), and again as a burst of 60,000
# `GET /status` requests at 64 connections (HTTP/1.1, h2load, as the ordinary user
# QV_BENCH_UID, 65534, as the daemon's users send them) ends and 30 s after it: all in one
# run, the programs taking turns, so that a change in the machine's load reaches all of them
# alike. The last lines are the medians of the rounds, and the daemon's anonymous
# memory above the idle floor's, and 30 s after the burst above its own idle.
#
#   bash bench/idle_rss.sh [RUNS] QUORVELD [QUORVELD...]   (as root; default 3 runs)
#
# Each run starts the daemon in tests/e2e/sandbox.sh, waits until it has spawned nix-daemon
# and lets it settle for 15 s, past the 10 s after which idle threads of its runtime end (the
# start-up's blocking threads among them); then it reads, in kB:
#   RssAnon, Private_Dirty  the memory the process itself wrote: its own, whatever the load;
#   RssFile                 resident pages of files (its program and the libraries): clean
#                           copies the kernel takes back when memory runs short;
#   Pss                     the resident total, with pages other processes map too shared
#                           out among them;
#   Own                     of RssFile, the pages of the program's own file;
# and Threads. "burst" is read as the burst ends, "after" 30 s later.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=3
if [[ ${1:-} =~ ^[0-9]+$ ]]; then runs=$1; shift; fi
(($# > 0)) || { echo "usage: $0 [RUNS] QUORVELD..." >&2; exit 2; }
command -v h2load >/dev/null || { echo "$0: h2load is not installed (scripts/setup.sh)" >&2; exit 2; }
programs=()
for qv in "$@"; do programs+=("$(realpath "$qv")"); done
client_uid=${QV_BENCH_UID:-65534}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mapfile -t needed < <(readelf -d "${programs[0]}" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p')
link=()
for lib in "${needed[@]}"; do link+=("-l:$lib"); done
cat > "$work/floor.cpp" <<'CPP'
#include <openssl/evp.h>
#include <unistd.h>
#include <cstring>
int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "hash") == 0) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest("", 0, digest, &size, EVP_sha256(), nullptr);
  }
  pause();
}
CPP
g++ -O2 -o "$work/floor" "$work/floor.cpp" -Wl,--no-as-needed "${link[@]}"

nix_bin=$(dirname "$(command -v nix-daemon)")
# report LABEL PID PROGRAM: one line of "key: value" pairs, also kept for the medians.
cat > "$work/report.sh" <<'SH'
status=$(grep -E "^(RssAnon|RssFile|Threads):" /proc/$2/status | tr -s " \t" " " | sed 's/ kB//' | tr "\n" " ")
rollup=$(grep -E "^(Private_Dirty|Pss):" /proc/$2/smaps_rollup | tr -s " \t" " " | sed 's/ kB//' | tr "\n" " ")
own=$(awk -v f="$3" '/^[0-9a-f]+-[0-9a-f]+ /{on = ($6 == f)} on && /^Rss:/{s += $2} END{print s}' /proc/$2/smaps)
echo "$1: ${status}${rollup}Own: $own" | tee -a "$4/figures"
SH
for ((run = 1; run <= runs; run++)); do
  for arg in idle hash; do
    "$work/floor" $arg & pid=$!
    sleep 1
    bash "$work/report.sh" "floor ($arg)" $pid "$work/floor" "$work"
    kill $pid; wait $pid 2>/dev/null || true
  done
  # Each daemon in a sandbox of its own: fresh state, as on a new machine.
  for qv in "${programs[@]}"; do
    tests/e2e/sandbox.sh -- bash -c '
      set -euo pipefail
      work=$0 nix_bin=$1 qv=$2 client_uid=$3
      QUORVELD=$qv
      source tests/e2e/lib.sh
      source bench/proc_lib.sh
      # The socket is for every user: its folder too.
      umask 022
      printf "substituters =\nsandbox = false\nbuild-users-group =\n" > /etc/nix/nix.custom.conf
      "$qv" --nix-bin "$nix_bin" daemon 2> "$work/daemon.log" & pid=$!
      wait_for "grep -q \"Spawned nix-daemon\" \"\$work/daemon.log\"" "$work/daemon.log"
      sleep 15
      bash "$work/report.sh" "$qv idle" $pid "$qv" "$work"
      as_user "$client_uid" h2load --h1 -B unix:/nix/var/quorvel/quorveld.socket -n 60000 -c 64 -t 4 \
        http://localhost/status > "$work/h2load.log" 2>&1 || { cat "$work/h2load.log" >&2; exit 1; }
      grep -q "60000 succeeded" "$work/h2load.log" || { cat "$work/h2load.log" >&2; exit 1; }
      bash "$work/report.sh" "$qv burst" $pid "$qv" "$work"
      sleep 30
      bash "$work/report.sh" "$qv after" $pid "$qv" "$work"
      kill -TERM $pid; wait $pid 2>/dev/null || true
    ' "$work" "$nix_bin" "$qv" "$client_uid"
  done
done

echo "medians of $runs runs (kB):"
/usr/bin/python3 - "$work/figures" <<'PY'
import sys
sys.path.insert(0, "bench")
from medians import medians
medians = medians(sys.argv[1])
floor = medians["floor (idle)"]
print("anonymous memory (kB, RssAnon / Private_Dirty): idle above the idle floor, after above idle:")
def above(a, b):
    return f"{a['RssAnon'] - b['RssAnon']:+g} / {a['Private_Dirty'] - b['Private_Dirty']:+g}"
for label in medians:
    if label.endswith(" idle") and not label.startswith("floor"):
        qv = label[:-len(" idle")]
        print(f"{qv}: idle {above(medians[label], floor)}, after {above(medians[qv + ' after'], medians[label])}")
PY
