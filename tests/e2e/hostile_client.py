#!/usr/bin/env python3
"""Clients of the daemon's API socket that a local user could run to exhaust or wedge it.

  hostile_client.py SOCKET crowd COUNT   opens COUNT connections, each sending a request it
                                         never reads the answer of; prints "held COUNT" and
                                         keeps them (those the daemon did not close) until
                                         standard input closes
  hostile_client.py SOCKET slow COUNT    COUNT connections sending a request's header one
                                         byte a second; prints "closed COUNT SECONDS" once
                                         the daemon has closed them all
  hostile_client.py SOCKET malformed     one malformed request; prints the answer's status line
  hostile_client.py SOCKET idle          an idle HTTP/1.1 connection (after one request), an
                                         idle HTTP/2 connection (after one request) and a bare
                                         one; prints "ready", then "closed" once the daemon
                                         has closed all three
  hostile_client.py SOCKET streams COUNT COUNT connections opening GET /events; prints
                                         "served S refused R" once each has its answer's
                                         head (refused: 503) or was closed, and keeps the
                                         served ones until standard input closes
Every wait is bounded (120 s); a bound that passes prints "timed out" and exits 1.
"""
import select
import socket
import sys
import time

LIMIT = 120


# What a send meets when the daemon has refused the connection and closed it.
REFUSED = (BrokenPipeError, ConnectionResetError)


def connect(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    return s


def closed_by_peer(s):
    """Whether the daemon closed `s` (reads and drops what it sent)."""
    try:
        while True:
            ready, _, _ = select.select([s], [], [], 0)
            if not ready:
                return False
            if not s.recv(65536):
                return True
    except OSError:
        return True


def settle(socks, outcome):
    """Waits until outcome(s) tells something else than None for each socket; what it told.
    (poll, not select: a crowd's descriptors go beyond select's 1024.)"""
    deadline = time.monotonic() + LIMIT
    told, waiting = {}, {s.fileno(): s for s in socks}
    poller = select.poll()
    for fd in waiting:
        poller.register(fd, select.POLLIN)
    while waiting:
        if time.monotonic() > deadline:
            print("timed out", flush=True)
            sys.exit(1)
        for fd, _ in poller.poll(1000):
            s = waiting[fd]
            told[s] = outcome(s)
            if told[s] is not None:
                poller.unregister(fd)
                del waiting[fd]
    return told


def wait_closed(socks):
    settle(socks, lambda s: True if closed_by_peer(s) else None)


def read_until(s, marker):
    got = b""
    deadline = time.monotonic() + LIMIT
    while marker not in got:
        ready, _, _ = select.select([s], [], [], max(0, deadline - time.monotonic()))
        if not ready:
            print("timed out", flush=True)
            sys.exit(1)
        chunk = s.recv(65536)
        if not chunk:
            break
        got += chunk
    return got


def crowd(path, count):
    held = []
    for _ in range(count):
        s = connect(path)
        try:
            s.sendall(b"GET /info HTTP/1.1\r\nHost: localhost\r\n\r\n")
        except REFUSED:
            pass  # refused already, beyond this user's share
        held.append(s)
    print("held", len(held), flush=True)
    sys.stdin.read()


def slow(path, count):
    start = time.monotonic()
    request = b"GET /info HTTP/1.1\r\nHost: localhost\r\nX-Slow: " + b"a" * LIMIT
    socks = [connect(path) for _ in range(count)]
    open_ = list(socks)
    for i in range(len(request)):
        if time.monotonic() - start > LIMIT:
            print("timed out", flush=True)
            sys.exit(1)
        still = []
        for s in open_:
            try:
                s.send(request[i:i + 1])
                still.append(s)
            except REFUSED:
                pass
        open_ = [s for s in still if not closed_by_peer(s)]
        if not open_:
            print("closed", count, round(time.monotonic() - start), flush=True)
            return
        time.sleep(1)
    print("timed out", flush=True)
    sys.exit(1)


def malformed(path):
    s = connect(path)
    s.sendall(b"GET /info HTTP/1.1\r\nNo colon here\r\n\r\n")
    answer = read_until(s, b"\r\n")
    print(answer.split(b"\r\n")[0].decode(), flush=True)


def idle(path):
    http1 = connect(path)
    http1.sendall(b"GET /info HTTP/1.1\r\nHost: localhost\r\n\r\n")
    read_until(http1, b"latest_version")
    http2 = connect(path)
    # The preface, empty settings, and HEADERS of GET /info that end the stream (HPACK:
    # :method GET and :scheme http from the static table, :path and :authority as literals).
    headers = bytes([0x82, 0x86, 0x44, 0x05]) + b"/info" + bytes([0x01, 0x09]) + b"localhost"
    http2.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + bytes(3) + b"\x04" + bytes(5)
                  + len(headers).to_bytes(3, "big") + b"\x01\x05" + (1).to_bytes(4, "big") + headers)
    read_until(http2, b"latest_version")
    bare = connect(path)
    print("ready", flush=True)
    wait_closed([http1, http2, bare])
    print("closed", flush=True)


def streams(path, count):
    socks = []
    for _ in range(count):
        s = connect(path)
        try:
            s.sendall(b"GET /events HTTP/1.1\r\nHost: localhost\r\n\r\n")
        except REFUSED:
            pass  # refused and closed before the request went: the read below says so
        socks.append(s)
    got = {s: b"" for s in socks}

    def head_or_close(s):
        try:
            chunk = s.recv(65536, socket.MSG_DONTWAIT)
        except BlockingIOError:
            return None
        except OSError:
            chunk = b""
        if not chunk:
            s.close()
            return "refused"
        got[s] += chunk
        if b"\r\n\r\n" not in got[s]:
            return None
        if got[s].startswith(b"HTTP/1.1 200"):
            return "served"
        # Told why it was refused: closed at once, as a client that read its answer does.
        s.close()
        return "refused"

    told = list(settle(socks, head_or_close).values())
    print("served", told.count("served"), "refused", told.count("refused"), flush=True)
    sys.stdin.read()


def main():
    path, mode = sys.argv[1], sys.argv[2]
    if mode == "crowd":
        crowd(path, int(sys.argv[3]))
    elif mode == "slow":
        slow(path, int(sys.argv[3]))
    elif mode == "malformed":
        malformed(path)
    elif mode == "idle":
        idle(path)
    elif mode == "streams":
        streams(path, int(sys.argv[3]))
    else:
        sys.exit("unknown mode " + mode)


main()
