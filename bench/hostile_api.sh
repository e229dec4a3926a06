#!/usr/bin/env bash
# Resident memory and open descriptors of a running `quorveld daemon` before, during (the
# peak) and after each hostile client of its API socket, the clients of
# tests/api/http/hostile_client.py run as user 65534; one daemon per binary given, side by
# side in one run. Runs inside the whole-program sandbox, against the machine's Nix:
#
#   tests/e2e/sandbox.sh -- bash bench/hostile_api.sh QUORVELD...
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
export QUORVELD=${1:?quorveld binary} QV_SOURCE_DIR=$src
source "$src/tests/e2e/lib.sh"
# The socket's directory must be open to the clients' user.
umask 022
use_work_dir
nix_bin=$(dirname "$(command -v nix-daemon)")
offline_nix
api=/nix/var/quorvel/quorveld.socket
logger=/nix/var/quorvel/quorveld-logger.socket
client=$(ordinary_user_copy "$src/tests/api/http/hostile_client.py")

# Build results on the logger socket: N of them, their derivation names padded so that the
# memory's 10000 make a GET /events/recent answer of about 3 MB.
feed() {
  /usr/bin/python3 - "$logger" "$1" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
line = '{"action":"result","id":1,"type":110,"payload":{"path":{"drvPath":"4w7rq5ap4lg4gy45ic7hhwpi444akw3q-%s.drv","outputs":["out"]},"success":false,"status":"Seq%d"}}\n'
for start in range(0, int(sys.argv[2]), 1000):
    s.sendall("".join(line % ("x" * 200, i) for i in range(start, start + 1000)).encode())
s.close()
PY
}

# Resident memory, descriptors and, of those, sockets. (Each lane the API server starts, one
# a core at most, keeps three descriptors of its own: its event loop's.)
rss() { awk '/^VmRSS/ {print $2}' "/proc/$qv_pid/status"; }
fds() { ls "/proc/$qv_pid/fd" | wc -l; }
sockets() { find "/proc/$qv_pid/fd" -lname 'socket:*' | wc -l; }
sample() { echo "$(rss) kB $(fds) fds ($(sockets) sockets)"; }

# The peak of `sample` while the client in $cpid runs, for at most 10 s.
peak() {
  local best=0 most=0 socks=0 r n k
  for _ in $(seq 1 50); do
    r=$(rss) n=$(fds) k=$(sockets)
    [ "$r" -gt "$best" ] && best=$r
    [ "$n" -gt "$most" ] && most=$n
    [ "$k" -gt "$socks" ] && socks=$k
    kill -0 "$cpid" 2>/dev/null || break
    sleep 0.2
  done
  echo "$best kB $most fds ($socks sockets)"
}

for binary in "$@"; do
  "$binary" --nix-bin "$nix_bin" daemon >"$work/daemon.out" 2>"$work/daemon.err" &
  qv_pid=$!
  wait_for '[ -S "$logger" ] && [ -S "$api" ]' "$work/daemon.err"
  feed 10000
  wait_for '[ "$(curl -s --unix-socket "$api" http://l/events/recent | grep -o Seq9999)" = Seq9999 ]'
  echo "$binary"
  for mode in h2-flood h2-events h2-recent h1-recent h2-goaway; do
    before=$(sample)
    mkfifo "$work/in"
    # Four connections of each kind at once.
    cpids=()
    for _ in 1 2 3 4; do
      setpriv --reuid 65534 --regid 65534 --clear-groups /usr/bin/python3 "$client" "$mode" "$api" \
        <"$work/in" >"$work/client.out" 2>&1 &
      cpids+=($!)
    done
    exec {hold}>"$work/in"
    cpid=${cpids[0]}
    feeder=
    if [ "$mode" = h2-events ]; then
      feed 200000 &
      feeder=$!
    fi
    during=$(peak)
    exec {hold}>&-
    for p in "${cpids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait "${cpids[@]}" $feeder 2>/dev/null || true
    rm -f "$work/in"
    sleep 3
    printf '  %-10s before %-32s during %-32s after %s\n' "$mode" "$before" "$during" "$(sample)"
  done
  kill -TERM "$qv_pid"
  wait "$qv_pid" || true
  qv_pid=
done
