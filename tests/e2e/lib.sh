# Helpers for whole-program tests; sourced by each *_test.sh inside the sandbox.
# Python is Debian's, named by its path (scripts/setup.sh installs it): an ordinary user
# may run it, and a version manager's shim earlier on PATH would start a dozen processes
# for each call.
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

# The limit of a wait, in seconds: that of eventually (tests/support/eventually.hpp). It only
# ends a test that fails, so it is as generous, and it is time, not a count of checks: on a
# loaded machine each check takes longer.
wait_limit=90

# within SECONDS COMMAND: whether COMMAND (evaluated) succeeds within SECONDS, checked every
# 0.1 s (each check may start processes: a tighter pace costs the tests' CPU more than it
# saves of their time). The one loop by which these tests wait for something nothing tells
# them of; its own names start with _, so that COMMAND sees the caller's.
within() {
  local _end=$((SECONDS + $1))
  until eval "$2"; do
    [ "$SECONDS" -lt "$_end" ] || return 1
    sleep 0.1
  done
}

# wait_for COMMAND [LOG]: waits until COMMAND succeeds; when it has not within $wait_limit
# seconds, fails naming it, with the last lines of LOG when given.
wait_for() {
  within "$wait_limit" "$1" || fail "waited ${wait_limit} s for: $1${2:+ ($(tail -n 5 "$2"))}"
}

# use_work_dir [TEMPLATE]: a scratch directory in $work, removed at exit once the daemon in
# $qv_pid (end_process) and the helpers in pids (TERM) are gone.
use_work_dir() {
  work=$(mktemp -d ${1:+"$1"})
  qv_pid=
  pids=()
  trap 'cleanup_work' EXIT
}
cleanup_work() {
  if [ -n "$qv_pid" ]; then end_process "$qv_pid"; fi
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}

# ordinary_user_copy FILE [NAME]: prints the path of a copy of FILE (named NAME, or as FILE)
# that an ordinary user may read, and run when FILE is a program, for what a test runs as one
# (setpriv --reuid 65534 …): the checkout and its build trees may sit in a 0700 folder (as
# `mktemp -d` makes), and $work is 0700 too, so the copy goes in a folder of $work opened for it.
ordinary_user_copy() {
  local name=${2:-${1##*/}} mode=0644
  if [ -x "$1" ]; then mode=0755; fi
  chmod 0711 "$work"
  mkdir -p -m 0755 "$work/ordinary-user"
  install -m "$mode" "$1" "$work/ordinary-user/$name"
  echo "$work/ordinary-user/$name"
}

# exited PID: the process is gone or waits to be reaped.
exited() {
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 0
  [ -z "$state" ] || [ "$state" = Z ]
}

# end_process PID: SIGTERM, so that a daemon stops what it started; SIGKILL when it has not
# ended within 10 s. Reaps it when it is this shell's child.
end_process() {
  local pid=$1
  kill -TERM "$pid" 2>/dev/null || true
  within 10 'exited "$pid"' || kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# offline_nix: no binary cache, and builds as root without build users or a sandbox.
offline_nix() { printf 'substituters =\nsandbox = false\nbuild-users-group =\n' > /etc/nix/nix.custom.conf; }

# The daemon's sockets now. A descriptor that closes while find walks the folder makes it
# fail, which must not end the test.
sockets() { { find "/proc/$qv_pid/fd" -lname 'socket:*' 2>/dev/null || true; } | wc -l; }

# stop_daemon: SIGTERM to the daemon in $qv_pid, waits for it and leaves its exit status in $status.
stop_daemon() {
  kill -TERM "$qv_pid"
  within "$wait_limit" "exited $qv_pid" || fail "the daemon did not end within $wait_limit s of SIGTERM"
  set +e
  wait "$qv_pid"
  status=$?
  set -e
  qv_pid=
}

# spawned: the pids of the nix-daemons that the daemon logging to $work/err started so far.
spawned() { grep -o 'Spawned nix-daemon, pid: [0-9]*' "$work/err" | awk '{print $NF}'; }

# kill_nix_daemons N: N times, SIGKILL to the newest nix-daemon, then waits for the next one
# and for the killed one to be gone. Each lives past the quick-exit window first, so no
# restart is paced.
kill_nix_daemons() {
  local i current before
  for i in $(seq 1 "$1"); do
    current=$(spawned | tail -n 1)
    before=$(spawned | wc -l)
    sleep 2.1
    kill -KILL "$current"
    wait_for '[ "$(spawned | wc -l)" -gt "$before" ]' "$work/err"
    wait_for '[ ! -e "/proc/$current" ]'
  done
}

# silent_listener: a listener on 127.0.0.1 that takes connections and never answers, so
# that each request to it waits for its time-out; its address is left in $silent_addr.
silent_listener() {
  /usr/bin/python3 -c 'import socket, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(4096)
print(s.getsockname()[1], flush=True)
time.sleep(3600)' >"$work/silent-port" &
  pids+=($!)
  wait_for '[ -s "$work/silent-port" ]'
  silent_addr=http://127.0.0.1:$(cat "$work/silent-port")
}

# serve_files_over_tls DIR [NAME] [PORT]: serves DIR with tls_file_server.py on 127.0.0.1,
# on PORT or any free one (left in $tls_port), with a certificate for 127.0.0.1 (and NAME)
# from a test CA that only this mount namespace trusts, through the system bundle; the bundle
# is left in $tls_bundle for programs that read one of their own, the requests in
# $work/tls-server.log.
serve_files_over_tls() {
  local dir=$1 san=IP:127.0.0.1
  [ -z "${2:-}" ] || san+=,DNS:$2
  (
    cd "$work"
    openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 1 -subj /CN=qv-test-ca
    openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1
    printf 'subjectAltName=%s\n' "$san" >server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 1 -extfile server.ext
  ) >/dev/null 2>&1
  tls_bundle=$work/bundle.pem
  cat /etc/ssl/certs/ca-certificates.crt "$work/ca.pem" >"$tls_bundle"
  mount --bind "$tls_bundle" /etc/ssl/certs/ca-certificates.crt
  /usr/bin/python3 "$QV_SOURCE_DIR/tests/e2e/tls_file_server.py" --port "${3:-0}" --port-file "$work/tls-port" \
    --cert "$work/server.pem" --key "$work/server.key" --root "$dir" >"$work/tls-server.log" &
  pids+=($!)
  wait_for '[ -s "$work/tls-port" ]'
  tls_port=$(cat "$work/tls-port")
}

# upgrade_surroundings: what `quorveld upgrade` meets around it here: a daemon answering
# GET /status as logged out, a systemctl in $work/bin that records its arguments in
# $work/systemctl.log (no service manager runs here), and a private /usr/local/bin.
upgrade_surroundings() {
  mkdir -p /nix/var/quorvel "$work/bin"
  /usr/bin/python3 "$QV_SOURCE_DIR/tests/e2e/cli_fake_server.py" --unix /nix/var/quorvel/quorveld.socket \
    '/status={"authentication_status":{"state":"logged-out","token":null}}' >"$work/daemon.log" &
  pids+=($!)
  printf '#!/bin/sh\necho "$*" >>%s/systemctl.log\n' "$work" >"$work/bin/systemctl"
  chmod +x "$work/bin/systemctl"
  mount -t tmpfs -o mode=0755 tmpfs /usr/local/bin
  wait_for '[ -S /nix/var/quorvel/quorveld.socket ]'
}

# upgrade_migrating_to NEW [ENV...]: runs `quorveld upgrade` (with upgrade_surroundings, and
# the given variable assignments) on a default profile that is not yet linear, and expects
# it to migrate the profile and install the Nix release NEW; output in $work/out, $work/err.
upgrade_migrating_to() {
  local new=$1; shift
  env PATH="$work/bin:$PATH" "$@" "$QUORVELD" upgrade >"$work/out" 2>"$work/err" ||
    fail "upgrade status $?: $(cat "$work/err")"
  expect_eq "$(cat "$work/out")" "Normalizing /nix/var/nix/profiles/default profiles to be linear with /nix/var/nix/profiles/per-user/root/profile to correct \`nix profile\` and \`nix-env\` behavior
Upgrading Quorveld...
Upgrading Quorvel Nix...
Upgrading Nix to \"$new\"
Restarting Quorveld..." "upgrade output"
}

# write_derivation FILE NAME SCRIPT: a derivation NAME whose builder is /bin/sh running SCRIPT.
write_derivation() {
  printf 'derivation {\n  name = "%s";\n  system = builtins.currentSystem;\n  builder = "/bin/sh";\n  args = [ "-c" "%s" ];\n}\n' \
    "$2" "$3" >"$1"
}
