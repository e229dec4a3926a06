# What the benches of hostile clients share, sourced with the first binary they measure,
# inside the whole-program sandbox (tests/e2e/sandbox.sh):
#
#   source "$(dirname "$0")/hostile_lib.sh" "${1:?quorveld binary}"
#
# It sources the whole-program tests' library, makes a work folder, sets Nix offline, and
# leaves the sockets' paths in $api and $logger, the machine's Nix in $nix_bin, and in
# $client a copy of tests/api/http/hostile_client.py that ordinary users may run. The
# sockets' directories are made open to those users (umask 022). The daemon under test is
# in $qv_pid for the figures below; the helpers the benches share follow.
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export QUORVELD=$1 QV_SOURCE_DIR=$src
source "$src/tests/e2e/lib.sh"
umask 022
use_work_dir
nix_bin=$(dirname "$(command -v nix-daemon)")
offline_nix
api=/nix/var/quorvel/quorveld.socket
logger=/nix/var/quorvel/quorveld-logger.socket
client=$(ordinary_user_copy "$src/tests/api/http/hostile_client.py")

# wanted MEASUREMENT...: whether any of them is to be measured, the script's --only
# MEASUREMENT being in $only (empty: every one).
wanted() {
  local m
  for m in "$@"; do
    if [ -z "$only" ] || [ "$only" = "$m" ]; then return 0; fi
  done
  return 1
}

# token_service TOKEN...: the token service of bench/token_service.py (what the arguments
# say is told there) on 127.0.0.1, its address left in $token_addr and its record of the
# requests in $work/token-asked (asked, answered).
token_service() {
  : >"$work/token-asked"
  /usr/bin/python3 "$src/bench/token_service.py" "$work/token-asked" "$@" >"$work/token-port" &
  pids+=($!)
  wait_for '[ -s "$work/token-port" ]'
  token_addr=http://127.0.0.1:$(cat "$work/token-port")
}
# asked TOKEN, answered TOKEN: how many of TOKEN's requests the token service has had, and
# answered.
asked() { grep -cxF -- "$1 asked" "$work/token-asked" || true; }
answered() { grep -cxF -- "$1 answered" "$work/token-asked" || true; }

# feed COUNT [FIRST [NAME]]: COUNT build results on the logger socket, numbered from FIRST
# (0) on, their derivations named "…-<padding>NAME<number>.drv" (NAME "x"), padded so that
# the memory's 10000 make a GET /events/recent answer of about 3 MB.
feed() {
  /usr/bin/python3 - "$logger" "$1" "${2:-0}" "${3:-x}" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
count, first, name = int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
line = '{"action":"result","id":1,"type":110,"payload":{"path":{"drvPath":"4w7rq5ap4lg4gy45ic7hhwpi444akw3q-%s%s%d.drv","outputs":["out"]},"success":false,"status":"Seq%d"}}\n'
for start in range(first, first + count, 1000):
    # A store path's name is 211 bytes at most.
    s.sendall("".join(line % ("x" * (204 - len(name) - len(str(i))), name, i, i)
                      for i in range(start, min(start + 1000, first + count))).encode())
s.close()
PY
}

# The daemon's resident memory (kB) and open descriptors (the tests' library counts the
# sockets among them). (Each lane the
# API server starts, one a core at most, keeps three descriptors of its own: its event loop's.)
rss() { awk '/^VmRSS/ {print $2}' "/proc/$qv_pid/status"; }
fds() { ls "/proc/$qv_pid/fd" | wc -l; }

# A root client's GET /status, in seconds; "none" when it got no answer within 20 s (curl
# says its time even then).
answer() {
  local took
  if took=$(curl -s -o /dev/null -w '%{time_total}' --max-time 20 --unix-socket "$api" http://l/status); then
    echo "$took"
  else
    echo none
  fi
}

# watch_root SECONDS PAUSE: for SECONDS, a root GET /status every PAUSE s and the daemon's
# memory around each: raises $peak (kB) and $slowest (s; 20 for no answer) and counts the
# requests in $asked, all three set by the caller.
watch_root() {
  local end=$((SECONDS + $1)) r took
  while [ $SECONDS -lt "$end" ]; do
    r=$(rss)
    [ "$r" -gt "$peak" ] && peak=$r
    took=$(answer)
    asked=$((asked + 1))
    [ "$took" = none ] && took=20
    slowest=$(awk -v a="$slowest" -v b="$took" 'BEGIN { print (b > a) ? b : a }')
    r=$(rss)
    [ "$r" -gt "$peak" ] && peak=$r
    sleep "$2"
  done
}

# shellcheck source=bench/proc_lib.sh
source "$src/bench/proc_lib.sh"
