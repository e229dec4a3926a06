#!/usr/bin/env bash
# Resident memory and threads of an idle `quorveld daemon` against the machine's Nix, beside
# two do-nothing programs linked against quorveld's shared libraries (the floor: one idle,
# one that has made a SHA-256 hash, which brings OpenSSL's provider in), and again 30 s after
# a burst of 60,000 `GET /status` requests at 64 connections (HTTP/1.1, h2load): all in one
# run, the programs taking turns, so that a change in the machine's load reaches all of them
# alike. The last lines are the medians of the rounds.
#
#   bash bench/idle_rss.sh [RUNS] QUORVELD [QUORVELD...]   (as root; default 3 runs)
#
# Each run starts the daemon in tests/e2e/sandbox.sh, waits until it has spawned nix-daemon
# and lets it settle for 15 s, past the 10 s after which idle threads of its runtime end (the
# start-up's blocking threads among them); then it reads /proc/PID/status and smaps: VmRSS,
# RssAnon, RssFile, Threads, and the resident kB of the program's own file (its code and
# read-only data). "settled" is read 60 s later, past the minute after its start at which
# the daemon hands its start-up pages back to the kernel; "burst" as the burst ends, "after"
# 30 s later.
#
# "working set": what a program keeps resident by its own doing once nothing of its past is
# left. After "after" (after the hash, for the floor), gdb drops from the process every
# clean page of its read-only file mappings (madvise MADV_DONTNEED: the pages stay in the
# page cache, and only a mapping without written pages is touched), and the figures are
# read 30 s later: an idle daemon has by then brought back what its recurring work runs.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=3
if [[ ${1:-} =~ ^[0-9]+$ ]]; then runs=$1; shift; fi
(($# > 0)) || { echo "usage: $0 [RUNS] QUORVELD..." >&2; exit 2; }
command -v h2load >/dev/null || { echo "$0: h2load is not installed (scripts/setup.sh)" >&2; exit 2; }
command -v gdb >/dev/null || { echo "$0: gdb is not installed" >&2; exit 2; }
programs=()
for qv in "$@"; do programs+=("$(realpath "$qv")"); done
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
status=$(grep -E "^(VmRSS|RssAnon|RssFile|Threads):" /proc/$2/status | tr -s " \t" " " | sed 's/ kB//' | tr "\n" " ")
own=$(awk -v f="$3" '/^[0-9a-f]+-[0-9a-f]+ /{on = ($6 == f)} on && /^Rss:/{s += $2} END{print s}' /proc/$2/smaps)
echo "$1: ${status}Own: $own" | tee -a "$4/figures"
SH
# drop.sh PID: drops the clean pages of PID's read-only private file mappings.
cat > "$work/drop.sh" <<'SH'
/usr/bin/python3 - "$1" > "$2/drop.gdb" <<'PY'
import re, sys
mappings = []
for line in open(f"/proc/{sys.argv[1]}/smaps"):
    m = re.match(r"([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \S+\s*(.*)", line)
    if m:
        mappings.append({"start": int(m[1], 16), "end": int(m[2], 16), "perm": m[3],
                         "path": m[4].strip(), "anon": 0})
    elif line.startswith("Anonymous:"):
        mappings[-1]["anon"] = int(line.split()[1])
for m in mappings:
    if m["path"].startswith("/") and "w" not in m["perm"] and m["perm"][3] == "p" and not m["anon"]:
        print(f"call (int) madvise({m['start']:#x}, {m['end'] - m['start']}, 4)")
PY
gdb -q -batch -p "$1" -x "$2/drop.gdb" > "$2/drop.log" 2>&1
# gdb ends with 0 even when it could not attach: count the calls that returned 0.
calls=$(grep -c "^call" "$2/drop.gdb" || true)
dropped=$(grep -c "^\$[0-9]* = 0$" "$2/drop.log" || true)
if ((calls == 0 || dropped != calls)); then
  echo "drop.sh: $dropped of $calls mappings of process $1 dropped" >&2
  cat "$2/drop.log" >&2
  exit 1
fi
SH
for ((run = 1; run <= runs; run++)); do
  for arg in idle hash; do
    "$work/floor" $arg & pid=$!
    sleep 1
    bash "$work/report.sh" "floor ($arg)" $pid "$work/floor" "$work"
    if [[ $arg == hash ]]; then
      bash "$work/drop.sh" $pid "$work"
      sleep 30
      bash "$work/report.sh" "floor ($arg) working set" $pid "$work/floor" "$work"
    fi
    kill $pid; wait $pid 2>/dev/null || true
  done
  # Each daemon in a sandbox of its own: fresh state, as on a new machine.
  for qv in "${programs[@]}"; do
    tests/e2e/sandbox.sh -- bash -c '
      set -euo pipefail
      work=$0 nix_bin=$1 qv=$2
      printf "substituters =\nsandbox = false\nbuild-users-group =\n" > /etc/nix/nix.custom.conf
      "$qv" --nix-bin "$nix_bin" daemon 2> "$work/daemon.log" & pid=$!
      for _ in $(seq 1 300); do grep -q "Spawned nix-daemon" "$work/daemon.log" && break; sleep 0.1; done
      sleep 15
      bash "$work/report.sh" "$qv idle" $pid "$qv" "$work"
      sleep 60
      bash "$work/report.sh" "$qv settled" $pid "$qv" "$work"
      h2load --h1 -B unix:/nix/var/quorvel/quorveld.socket -n 60000 -c 64 -t 4 http://localhost/status \
        > "$work/h2load.log" 2>&1 || { cat "$work/h2load.log" >&2; exit 1; }
      grep -q "60000 succeeded" "$work/h2load.log" || { cat "$work/h2load.log" >&2; exit 1; }
      bash "$work/report.sh" "$qv burst" $pid "$qv" "$work"
      sleep 30
      bash "$work/report.sh" "$qv after" $pid "$qv" "$work"
      bash "$work/drop.sh" $pid "$work"
      sleep 30
      bash "$work/report.sh" "$qv working set" $pid "$qv" "$work"
      kill -TERM $pid; wait $pid 2>/dev/null || true
    ' "$work" "$nix_bin" "$qv"
  done
done

echo "medians of $runs runs (kB):"
/usr/bin/python3 - "$work/figures" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    label, _, rest = line.partition(": ")
    words = rest.split()
    values = {words[i].rstrip(":"): int(words[i + 1]) for i in range(0, len(words) - 1, 2)}
    rows.setdefault(label, []).append(values)
for label, samples in rows.items():
    keys = samples[0].keys()
    print(label + ": " + " ".join(f"{k} {statistics.median(s[k] for s in samples):g}" for k in keys))
PY
