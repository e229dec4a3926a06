#!/usr/bin/env python3
"""Loads an elvish completion script in an interactive elvish on a pseudo-terminal (the
editor, and so the completer table, exists only there) and writes what the quorveld
completer offers for two command lines to OUT, one candidate per line.

    cli_elvish_complete.py SCRIPT OUT
"""
import os
import pty
import select
import sys
import time

script, out = sys.argv[1], sys.argv[2]
pid, fd = pty.fork()
if pid == 0:
    os.environ["TERM"] = "dumb"
    os.execvp("elvish", ["elvish", "-norc"])
def drain(t):
    end = time.time() + t
    while time.time() < end:
        r, _, _ = select.select([fd], [], [], 0.1)
        if r:
            try: os.read(fd, 65536)
            except OSError: return
drain(1.0)
cmds = [f"eval (slurp < {script})",
        f"$edit:completion:arg-completer[quorveld] quorveld auth tok | each {{|c| put $c[stem] }} | to-lines > {out}",
        f"$edit:completion:arg-completer[quorveld] quorveld init --stop-after '' | to-lines >> {out}",
        "exit"]
for c in cmds:
    os.write(fd, c.encode() + b"\r")
    drain(1.0)
os.waitpid(pid, 0)
