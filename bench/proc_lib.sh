# What the bench scripts share about the processes they run, sourced by them: the CPU time
# they read in /proc, and how a client runs as an ordinary user.

# cpu_ticks PID...: their user and system time together, in clock ticks (a process's ended
# threads included; a process that is gone counts nothing).
cpu_ticks() {
  local pid total=0 fields
  for pid in "$@"; do
    # The fields after the command's name, which may hold spaces: utime and stime are the
    # 12th and 13th.
    read -r -a fields <<<"$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null)"
    total=$((total + ${fields[11]:-0} + ${fields[12]:-0}))
  done
  echo "$total"
}

# as_user UID COMMAND...: COMMAND as the ordinary user UID (its group the same number, no
# others), as the daemon's users meet it: their shares of its connections and handlers and
# their allowance of log lines apply to them, not to root. Any number will do: no account
# is needed. (The bench programs that also write to the root-only logger socket take the
# user from QV_BENCH_UID and connect to the API socket as that user alone.)
# In a subshell of its own (`as_user ... &`, `$(as_user ...)`) it becomes the command, so
# that $! is the command's process and a kill reaches it.
as_user() {
  local uid=$1
  shift
  if [ "$BASHPID" != "$$" ]; then
    exec setpriv --reuid "$uid" --regid "$uid" --clear-groups "$@"
  fi
  setpriv --reuid "$uid" --regid "$uid" --clear-groups "$@"
}
