#!/usr/bin/env python3
"""Loads an elvish completion script in an interactive elvish on a pseudo-terminal (the
editor, and so the completer table, exists only there) and writes what the quorveld
completer offers for two command lines to OUT, one candidate per line.

    cli_elvish_complete.py SCRIPT OUT

Each command line ends by echoing a mark, and the next is typed once the mark has come:
the terminal is read for the data itself, within a limit for the whole run (that of the
tests' waits, 90 s).
"""
import os
import pty
import select
import sys
import time

LIMIT = 90

script, out = sys.argv[1], sys.argv[2]
pid, fd = pty.fork()
if pid == 0:
    os.environ["TERM"] = "dumb"
    os.execvp("elvish", ["elvish", "-norc"])
deadline = time.monotonic() + LIMIT
cmds = [f"eval (slurp < {script})",
        f"$edit:completion:arg-completer[quorveld] quorveld auth tok | each {{|c| put $c[stem] }} | to-lines > {out}",
        f"$edit:completion:arg-completer[quorveld] quorveld init --stop-after '' | to-lines >> {out}"]
for i, c in enumerate(cmds):
    # Typed as MA''RK, echoed as MARK: only the output holds the mark whole. It comes however
    # the line ends: the completer may end with a `return` outside a function, which the
    # editor takes but a command line reports as an exception.
    mark = f"MARK{i}"
    os.write(fd, f"try {{ {c} }} finally {{ echo MA''RK{i} }}\r".encode())
    got = b""
    while mark.encode() not in got:
        ready, _, _ = select.select([fd], [], [], max(0, deadline - time.monotonic()))
        try:
            chunk = os.read(fd, 65536) if ready else b""
        except OSError:
            chunk = b""
        if not chunk:
            sys.exit(f"no {mark} after {c!r} ({'elvish ended' if ready else f'{LIMIT} s'}): {got[-500:]!r}")
        got += chunk
os.kill(pid, 9)
os.waitpid(pid, 0)
