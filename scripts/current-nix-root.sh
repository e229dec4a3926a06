#!/usr/bin/env bash
# Makes, once per machine, a minimal Debian unstable root holding the current Nix, for the
# whole-program tests labelled current-nix (Debian 12's Nix lacks commands the system runs).
# The root lives outside the repository and is never touched once made: it is made in a
# staging directory, checked, marked ready, and only then renamed into place.
#
#   scripts/current-nix-root.sh make   make the root unless it is ready: retries, and on
#                                      failure says what failed (exit 1)
#   scripts/current-nix-root.sh path   print the ready root's path, first waiting for a run
#                                      in progress (QV_CURRENT_NIX_WAIT seconds) and making it,
#                                      in one attempt, when nobody tried lately; when it
#                                      cannot be had, print why and exit 2
#
# A loaded machine makes it slowly, not wrongly: an attempt is ended only when it stops
# making progress, the packages it fetched are kept for the next attempt (and checked
# against the next index), and dpkg in the throw-away root skips its fsyncs.
#
# Unstable changes daily. A dependency of nix-bin that Nix's programs never load (on
# 2026-12-14 the Perl bindings' libdbd-sqlite3-perl) may be left unconfigured: the set-up
# is then finished with `dpkg --force-depends`, provided the Nix programs themselves run.
set -euo pipefail

cache=${QV_CURRENT_NIX_CACHE:-/var/cache/quorveld-tests}
root=$cache/nix-sid
stage=$cache/nix-sid.new
debs=$cache/nix-sid.debs
lock=$cache/nix-sid.lock
failed=$cache/nix-sid.failed
log=$cache/nix-sid.log
# Raise when the root must hold something new: a root of another layout is made again.
layout=1
marker=.quorveld-ready
# An attempt ends when the stage, the fetched packages and debootstrap's output have not
# changed for this many seconds: a stalled registry or a hung step. No single step comes
# near it on a machine at load 20; the whole of an attempt may take half an hour there.
stall_limit=${QV_CURRENT_NIX_STALL_LIMIT:-300}
poll_seconds=5
# After a failure, `path` reports it for this long instead of trying again, so one break of
# unstable costs one attempt per run, not one per test.
retry_after_minutes=60

# Also into the log, which outlives a run in the background.
say() { echo "current-nix-root: $*" >&2; [ ! -d "$cache" ] || echo "current-nix-root: $*" >>"$log"; }

ready() { [ -f "$root/$marker" ] && [ "$(head -n 1 "$root/$marker")" = "layout $layout" ]; }

# The Debian address the machine installs from: the source that serves its own release.
debian_mirror() {
  if [ -n "${QV_DEBIAN_MIRROR:-}" ]; then echo "$QV_DEBIAN_MIRROR"; return; fi
  /usr/bin/python3 - <<'PY'
import glob, re
codename = dict(l.rstrip("\n").split("=", 1) for l in open("/etc/os-release") if "=" in l)["VERSION_CODENAME"].strip('"')
def entries():
    for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
        try: lines = open(path).read().splitlines()
        except OSError: continue
        for line in lines:
            words = re.sub(r"\[[^]]*\]", "", line.split("#", 1)[0]).split()
            if len(words) >= 3 and words[0] == "deb": yield words[1], [words[2]]
    for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
        for para in re.split(r"\n\s*\n", open(path).read()):
            fields = {}
            for line in para.splitlines():
                if line.startswith("#") or ":" not in line: continue
                key, value = line.split(":", 1)
                fields[key.strip().lower()] = value.split()
            if "deb" in fields.get("types", []) and fields.get("enabled", ["yes"]) != ["no"]:
                for uri in fields.get("uris", []): yield uri, fields.get("suites", [])
for uri, suites in entries():
    if codename in suites:
        print(uri.rstrip("/")); break
else:
    raise SystemExit(f"no apt source for {codename} in /etc/apt/sources.list*")
PY
}

# Runs a command in the staging root with /proc mounted, in a private mount namespace so
# that nothing is mounted in the host's.
in_stage() {
  unshare -m --propagation private -- sh -c 'mount -t proc proc "$0/proc" && exec chroot "$0" "$@"' "$stage" "$@"
}

# Runs a step of an attempt; on failure sets $reason to the step and its output. make_once
# runs as `if make_once`, where `set -e` does not apply: every step that can fail goes
# through here or checks its own status.
step() {
  local out
  if ! out=$("$@" 2>&1); then reason="$* failed: $out"; return 1; fi
}

# Runs debootstrap in a session of its own (its wget, dpkg and maintainer scripts with it)
# and ends that whole session when the stage, the fetched packages and the attempt's log
# have not changed for $stall_limit seconds. Returns debootstrap's status, 124 for a stall.
debootstrap_watched() {
  setsid "$@" >"$log.attempt" 2>&1 &
  local pid=$! size last= still=0 status=0
  # Nor does the session outlive this script.
  trap "kill -KILL -- -$pid 2>/dev/null" EXIT
  trap "exit 143" TERM INT HUP
  while kill -0 "$pid" 2>/dev/null; do
    sleep "$poll_seconds"
    size=$(du -sbxc "$stage" "$debs" "$log.attempt" 2>/dev/null | tail -n 1 | cut -f 1)
    if [ "$size" != "$last" ]; then last=$size still=0; continue; fi
    still=$((still + poll_seconds))
    if [ "$still" -ge "$stall_limit" ]; then
      kill -KILL -- "-$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
      trap - EXIT TERM INT HUP
      return 124
    fi
  done
  wait "$pid" || status=$?
  trap - EXIT TERM INT HUP
  return "$status"
}

# One attempt; on failure leaves the reason in $reason.
make_once() {
  local mirror version
  step rm -rf --one-file-system "$stage" || return 1
  if ! mirror=$(debian_mirror 2>&1); then reason="finding the machine's Debian address: $mirror"; return 1; fi
  say "debootstrap --variant=minbase --include=nix-bin sid from $mirror (log: $log)"
  # dpkg reads the root's own configuration from its first run on: a root that is thrown
  # away on any failure needs none of its fsyncs, which cost most of an unpack on a busy disk.
  step mkdir -p "$stage/etc/dpkg/dpkg.cfg.d" "$debs" || return 1
  if ! echo force-unsafe-io >"$stage/etc/dpkg/dpkg.cfg.d/quorveld-unsafe-io"; then
    reason="writing $stage/etc/dpkg/dpkg.cfg.d/quorveld-unsafe-io"; return 1
  fi
  # debootstrap mounts /proc and /sys in the new root: keep those mounts in a private namespace.
  local status=0
  debootstrap_watched unshare -m --propagation private -- \
    debootstrap --variant=minbase --include=nix-bin --cache-dir="$debs" sid "$stage" "$mirror" || status=$?
  cat "$log.attempt" >>"$log"
  if [ "$status" -eq 124 ]; then
    reason="debootstrap made no progress for $stall_limit s: $(tail -n 1 "$log.attempt")"
    return 1
  fi
  if [ "$status" -ne 0 ]; then
    if [ ! -x "$stage/usr/bin/nix-daemon" ] || [ ! -x "$stage/usr/bin/dpkg" ]; then
      reason="debootstrap failed before nix-bin was unpacked: $(grep -E '^(E|W):' "$log.attempt" | awk '!seen[$0]++' | tail -n 3 | tr '\n' ' ')"
      return 1
    fi
    local audit
    audit=$(in_stage dpkg --audit 2>&1 | grep -E '^ [a-z0-9][^ ]* ' | awk '{print $1}' | tr '\n' ' ' || true)
    say "debootstrap failed after unpacking nix-bin; packages left unconfigured: ${audit:-none listed}"
    say "finishing with dpkg --force-depends --configure -a (Nix's programs are checked next)"
    if ! in_stage dpkg --force-depends --configure -a >>"$log" 2>&1; then
      reason="debootstrap failed and dpkg --force-depends --configure -a could not finish it (unconfigured: ${audit:-?}): $(tail -n 3 "$log" | tr '\n' ' ')"
      return 1
    fi
    if ! echo "forced: $audit" >"$stage/.quorveld-forced"; then reason="writing $stage/.quorveld-forced"; return 1; fi
  fi
  local program answer
  for program in nix nix-daemon nix-build nix-store nix-env; do
    if ! answer=$(in_stage "/usr/bin/$program" --version 2>>"$log"); then
      reason="the unstable root's $program does not run: $(tail -n 2 "$log" | tr '\n' ' ')"
      return 1
    fi
    [ "$program" != nix ] || version=$answer
  done
  if ! in_stage /usr/bin/nix --extra-experimental-features nix-command config show --json >/dev/null 2>>"$log"; then
    reason="the unstable root's nix has no \`nix config show --json\` ($version)"
    return 1
  fi
  # Mount points for the sandbox's own /nix and /etc/nix, and a hosts file a test may bind over.
  step mkdir -p "$stage/nix" "$stage/etc/nix" || return 1
  step touch "$stage/etc/hosts" || return 1
  local text
  text=$(echo "layout $layout"; echo "$version"; date -u +%FT%TZ; cat "$stage/.quorveld-forced" 2>/dev/null || true)
  if ! printf '%s\n' "$text" >"$stage/$marker"; then reason="writing $stage/$marker"; return 1; fi
  step rm -rf --one-file-system "$root" || return 1
  step mv "$stage" "$root" || return 1
  say "made $root: $version"
}

# Makes the root; the caller holds the lock.
make_root() {
  local attempts=$1 attempt reason=
  if ready; then return 0; fi
  : >"$log"
  for attempt in $(seq 1 "$attempts"); do
    # What was fetched is kept for the next attempt, and dropped once the root is made.
    if make_once; then rm -rf --one-file-system "$failed" "$log.attempt" "$debs"; return 0; fi
    say "attempt $attempt of $attempts failed: $reason"
    # A pause before retrying a registry that just failed us; not a wait for an event.
    [ "$attempt" -lt "$attempts" ] && sleep $((attempt * 15))
  done
  rm -rf --one-file-system "$stage" "$log.attempt"
  printf '%s: %s\n' "$(date -u +%FT%TZ)" "$reason" >"$failed"
  say "giving up: $reason"
  return 1
}

if [ "$(id -u)" -ne 0 ]; then say "run as root (debootstrap and chroot)"; exit 1; fi
mkdir -p "$cache"
exec 9>"$lock"
case "${1:-}" in
  make)
    flock 9
    make_root "${QV_CURRENT_NIX_ATTEMPTS:-3}"
    ;;
  path)
    if ! flock -w "${QV_CURRENT_NIX_WAIT:-600}" 9; then
      echo "timed out waiting for another run making the unstable root"; exit 2
    fi
    if ready; then echo "$root"; exit 0; fi
    if [ -n "$(find "$failed" -mmin -"$retry_after_minutes" 2>/dev/null)" ]; then
      echo "the unstable root could not be made: $(cat "$failed") (details: $log)"; exit 2
    fi
    # One attempt: a test is waiting on it.
    if make_root 1 >&2; then echo "$root"; exit 0; fi
    echo "the unstable root could not be made: $(cat "$failed") (details: $log)"; exit 2
    ;;
  *)
    echo "usage: $0 make|path" >&2; exit 64
    ;;
esac
