# Hostile and slow clients of the API socket, run by hostile_test.cpp as an ordinary user.
# Each mode connects to SOCKET, does its part and reports on standard output, one line per
# step; between steps it waits for a command line on standard input.
#
#   hostile_client.py MODE SOCKET
#
# Modes:
#   h2-flood   HTTP/2 requests without end, never reading and never acknowledging SETTINGS;
#              "closed" once the server closes, "unbounded" if it takes 32 MiB without pause.
#   h2-events  GET /events with a stream window of 0; "subscribed", then on "read DRV" opens
#              the window and reads up to the event of DRV: "events N".
#   h1-events  The same over HTTP/1.1, not reading until "read".
#   h2-recent  50 GET /events/recent with a stream window of 0, then a PING: "pinged" once
#              its acknowledgement is back.
#   h2-goaway  A frame no server may accept: "goaway eof" once the GOAWAY and the end came.
#   h1-recent  50 pipelined GET /events/recent, never reading: "sent" (bench/hostile_api.sh).
#   h2-fresh   50 GET /info?fresh=true at once: "answered N" once N streams have ended.
import select
import socket
import struct
import sys
import time

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, SETTINGS, PING, GOAWAY, WINDOW_UPDATE = 0, 1, 4, 6, 7, 8


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def settings(entries=()):
    return frame(SETTINGS, 0, 0, b"".join(struct.pack(">HI", k, v) for k, v in entries))


def literal(index, value):
    # A literal header field without indexing, its name from the static table.
    return bytes([index, len(value)]) + value


def get(stream, path):
    block = b"\x82\x86" + literal(4, path) + literal(1, b"l")  # GET, http, :path, :authority
    return frame(HEADERS, 0x5, stream, block)  # END_STREAM | END_HEADERS


def window_update(stream, increment):
    return frame(WINDOW_UPDATE, 0, stream, struct.pack(">I", increment))


def read_frame(s, buf):
    while len(buf) < 9 or len(buf) < 9 + int.from_bytes(buf[:3], "big"):
        chunk = s.recv(65536)
        if not chunk:
            return None, buf
        buf += chunk
    length = int.from_bytes(buf[:3], "big")
    kind, flags, stream = buf[3], buf[4], struct.unpack(">I", buf[5:9])[0] & 0x7FFFFFFF
    return (kind, flags, stream, bytes(buf[9 : 9 + length])), buf[9 + length :]


def read_until(s, wanted):
    # Reads frames up to the first that `wanted` accepts; the bytes after it, or None at the end.
    buf = b""
    while True:
        f, buf = read_frame(s, buf)
        if f is None:
            print("eof", flush=True)
            return None
        if wanted(f):
            return buf


def command():
    return sys.stdin.readline().split()


def h2_flood(s):
    s.sendall(PREFACE + settings())
    s.setblocking(False)
    batch = b""
    stream, sent = 1, 0
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        if not batch:
            batch = b"".join(get(stream + 2 * i, b"/info") for i in range(1000))
            stream += 2000
        try:
            n = s.send(batch)
        except BlockingIOError:
            select.select([], [s], [], 0.2)
            continue
        except (BrokenPipeError, ConnectionResetError):
            print("closed", flush=True)
            return
        sent += n
        batch = batch[n:]
        if sent > 32 << 20:
            print("unbounded", flush=True)
            return
    print("open", flush=True)


def h2_events(s):
    s.sendall(PREFACE + settings([(4, 0)]) + get(1, b"/events"))
    buf = read_until(s, lambda f: f[0] == HEADERS and f[2] == 1)
    if buf is None:
        return
    print("subscribed", flush=True)
    last = command()[1].encode() + b'"'
    s.sendall(window_update(0, 1 << 30) + window_update(1, 1 << 30))
    body = b""
    while last not in body:
        f, buf = read_frame(s, buf)
        if f is None:
            break
        if f[0] == DATA and f[2] == 1:
            body += f[3]
    print("events", body.count(b"data: "), flush=True)


def h1_events(s):
    s.sendall(b"GET /events HTTP/1.1\r\nHost: l\r\n\r\n")
    head = b""
    while b"\r\n\r\n" not in head:
        head += s.recv(1)
    print("subscribed", flush=True)
    last = command()[1].encode() + b'"'
    body = b""
    while last not in body:
        chunk = s.recv(65536)
        if not chunk:
            break
        body += chunk
    print("events", body.count(b"data: "), flush=True)


def h2_recent(s):
    requests = b"".join(get(1 + 2 * i, b"/events/recent") for i in range(50))
    s.sendall(PREFACE + settings([(4, 0)]) + requests + frame(PING, 0, 0, b"sentinel"))
    if read_until(s, lambda f: f[0] == PING and f[1] & 1) is None:
        return
    print("pinged", flush=True)
    command()


def h2_goaway(s):
    s.sendall(PREFACE + settings() + frame(DATA, 0, 0, b"x"))  # DATA on stream 0
    s.settimeout(60)
    buf = b""
    seen = False
    try:
        while True:
            f, buf = read_frame(s, buf)
            if f is None:
                break
            seen = seen or f[0] == GOAWAY
    except socket.timeout:
        print("open", flush=True)
        return
    print("goaway eof" if seen else "eof", flush=True)


def h1_recent(s):
    s.sendall(b"GET /events/recent HTTP/1.1\r\nHost: l\r\n\r\n" * 50)
    print("sent", flush=True)
    command()


def h2_fresh(s):
    streams = range(1, 101, 2)
    s.sendall(PREFACE + settings() + b"".join(get(n, b"/info?fresh=true") for n in streams))
    ended, buf = set(), b""
    while len(ended) < len(streams):
        f, buf = read_frame(s, buf)
        if f is None:
            break
        if f[0] in (HEADERS, DATA) and f[1] & 1:  # END_STREAM
            ended.add(f[2])
    print("answered", len(ended), flush=True)


def main():
    mode, path = sys.argv[1], sys.argv[2]
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    {"h2-flood": h2_flood, "h2-events": h2_events, "h1-events": h1_events, "h2-recent": h2_recent,
     "h2-goaway": h2_goaway, "h1-recent": h1_recent, "h2-fresh": h2_fresh}[mode](s)
    s.close()


if __name__ == "__main__":
    main()
