# What the bench scripts read of a process in /proc, sourced by them.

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
