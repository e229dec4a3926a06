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
#              the window and reads up to the event of DRV: "events N" ("events N closed"
#              when the server closed the stream first).
#   h1-events  The same over HTTP/1.1, not reading until "read".
#   h2-recent [PATH]
#              50 GET /events/recent (or PATH) with a stream window of 0, then a PING: "pinged"
#              once its acknowledgement is back; "ping" sends another.
#   h2-goaway  A frame no server may accept: "goaway eof" once the GOAWAY and the end came.
#   h1-recent  50 pipelined GET /events/recent, never reading: "sent" (bench/hostile_api.sh).
#   h1-chunk-ext METHOD PATH
#              A chunked body whose first chunk-size line never ends (an endless extension):
#              "answered STATUS" once the server has closed, "unbounded" if it takes 64 MiB.
#   body PROTO GAP SENT
#              POST /echo (HTTP/1.1 or HTTP/2: PROTO h1 or h2) with a JSON body in 8 pieces GAP
#              seconds apart, of which it sends SENT: "status N" for the answer, "closed"
#              (HTTP/1.1) or "reset CODE" (HTTP/2) when the server gives the request up.
#   leave PROTO PATH MANNER
#              A request; once its answer has begun, a close: after reading what came (MANNER
#              "read") or with it unread ("unread"). "left".
#   h2-commands
#              Streams as told, one command a line: "get ID PATH" (a whole request), "reset ID";
#              "ok" after each.
#   h2-reset-flood PATH SECONDS
#              For SECONDS, connection after connection sending 1000 requests for PATH, each
#              reset at once, and a PING, until the server has answered the PING or ended the
#              connection: "connections N, calmed M" (M of them by a GOAWAY saying
#              ENHANCE_YOUR_CALM). For bench/hostile_api.sh.
#   h2-calm KIND
#              Past one of the server's HTTP/2 bounds: "continuations" (a header block in
#              endless CONTINUATION frames), "block" (a header block ever larger), "list" (a
#              small block naming one large field again and again), "resets" (requests reset
#              as soon as sent); "goaway CODE" once the server's GOAWAY has come.
#   h1-events-leave COUNT
#              COUNT connections each subscribing to GET /events; once all are subscribed, it
#              holds them two seconds and closes them: "left COUNT". For bench/hostile_api.sh.
#   recent PROTO COUNT
#              COUNT connections (HTTP/1.1, or HTTP/2 with a stream window of 0: PROTO h1 or
#              h2) each sending GET /events/recent and reading nothing: "sent COUNT" (and
#              "refused R" after it when the server closed R of them at once). Then, one
#              command a line: "open PROTO" another such connection ("opened N", its number
#              from 0), "read N" its whole answer ("answer N BYTES"), "read-slowly N PIECE GAP"
#              the same, PIECE bytes at a time GAP seconds apart, "close N" ("ok"),
#              "until-closed" (waits, reading nothing, until the server has closed every
#              connection: "closed N goaway M", M of them HTTP/2 ones told by a GOAWAY).
# In h1-events and h2-events, the command "until-closed" waits, reading nothing, until the
# server has closed the connection: "closed".
#   h2-fresh   50 GET /info?fresh=true at once: "answered N" once N streams have ended.
#   h2-same PATH CONNECTIONS STREAMS
#              CONNECTIONS connections each sending STREAMS GET PATH at once: once every stream
#              has ended, "answered N same BODY" when all N were 200 with one body, else
#              "answered N distinct D" (D the different status and body pairs). For
#              bench/hostile_api.sh too.
#   h2-posts PATH BODY CONNECTIONS STREAMS
#              CONNECTIONS connections each sending STREAMS POST PATH with the JSON BODY at once,
#              reading nothing: "sent N" (and "refused R" when the server closed R of them at
#              once); once a line or the end of standard input comes, it closes them: "closed".
#              For bench/hostile_status.sh too.
#   posts ROUNDS PATH BODY [PATH BODY ...]
#              ROUNDS times each POST PATH with the JSON BODY, one after the other on one
#              HTTP/1.1 connection: "statuses S1 S2 ..." once all are answered, "closed" if the
#              server closed first.
#   h2-evicted KIND [PATH]
#              A connection, idle (KIND "idle"), holding GET /events ("events") or GET PATH
#              with a stream window of 0 ("busy"), that the server ends to make room for
#              another user's: "ready" once it is so (sent, for "busy"), then, once the
#              server has closed, "goaway CODE", followed by "ended" when the stream ended
#              with its last frame or "reset CODE" when it was reset.
#   racing-events PROTO WHEN
#              Two connections (HTTP/1.1 or HTTP/2: PROTO h1 or h2) for GET /events, one of
#              which the server may end for another user's while their handlers run:
#              "connected" once both are (HTTP/2: each with a first stream of GET /events
#              answered). On "go" each sends GET /events (HTTP/2: on a second stream), then
#              "sent" (WHEN "heads": once both answers' heads have come). Once the server has
#              closed one, for each connection in order: "open", or how it ended: HTTP/1.1
#              "nothing" (closed before an answer), "ended" (an answer ended by its last
#              chunk), "cut" (an answer without it); HTTP/2 "goaway CODE" and for each
#              stream "ended", "reset CODE" or "none". "quit" closes them.
#   fill       Connections opened without a wait until the socket's queue of connections
#              refuses one (EAGAIN): "queued N", then it closes them and exits (a closed
#              connection stays queued until the server takes it).
#   storm SECONDS
#              For SECONDS, connections opened and closed at once, one after the other, with
#              nothing sent: "connected C refused R", R being those the socket's full queue
#              refused (EAGAIN). For bench/shares_api.sh.
#   h2-trickle COUNT PATH GAP
#              COUNT connections each sending GET PATH with a stream window of 0 and then one
#              byte of window (stream and connection) every GAP seconds: "sent N" (and
#              "refused R" when the server closed R of them at once); once standard input
#              ends, "closed K", the server having closed K of them meanwhile. For
#              bench/shares_api.sh.
#   h1-streams COUNT
#              COUNT connections for GET /events over HTTP/1.1, read as they come: "served S"
#              once each has its answer's head or was closed; once standard input ends,
#              "closed K" and, for the first one the server closed after its head, "last" and
#              its last bytes. For bench/shares_api.sh.
#   churn SECONDS
#              For SECONDS, one GET /events over HTTP/1.1 at a time, connecting again as soon
#              as the server has ended it: "ended E" (E of them ended after their head, the
#              server refusing R others at once: "refused R"). For bench/shares_api.sh.
#   h2-refused A connection the server refuses: "settings, goaway CODE TEXT" once it has
#              closed, TEXT being the GOAWAY's debug data.
#   h2-count PATH COUNT
#              COUNT GET PATH on one connection: "answered A refused R" once every stream has
#              ended, R of them reset with REFUSED_STREAM (other resets follow as "reset N").
#   h2-starved GAP SECONDS
#              GET /events/recent with a stream window of 0, and every GAP seconds a small
#              answer on a further stream (GET /events/recent of a time to come) given the
#              window it needs and read: "goaway CODE after N answers" once the server has
#              ended the connection, "open after N answers" if it has not after SECONDS.
#   h2-waiting CONNECTIONS STREAMS
#              CONNECTIONS connections of STREAMS GET /events/recent each, with stream windows
#              of 0: "sent N"; then, reading nothing of the answers' bodies, until its standard
#              input ends: "heads H refused R reset X goaway G closed C" (answer heads, streams
#              reset with REFUSED_STREAM or otherwise, connections told GOAWAY or closed). For
#              bench/hostile_work.sh.
import select
import socket
import struct
import sys
import time

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = 0, 1, 3, 4, 6, 7, 8, 9
END_STREAM, END_HEADERS = 0x1, 0x4


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def settings(entries=()):
    return frame(SETTINGS, 0, 0, b"".join(struct.pack(">HI", k, v) for k, v in entries))


def integer(value, prefix_bits, first=0):
    # An HPACK integer with a prefix of `prefix_bits`, the first byte's other bits `first`.
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out = [first | limit]
    value -= limit
    while value >= 128:
        out.append(value % 128 | 128)
        value //= 128
    return bytes(out + [value])


def literal(index, value, indexed=False):
    # A literal header field, its name from the static table; added to the dynamic table
    # when `indexed`, else without indexing.
    name = integer(index, 6, 0x40) if indexed else integer(index, 4)
    return name + integer(len(value), 7) + value


def get(stream, path):
    block = b"\x82\x86" + literal(4, path) + literal(1, b"l")  # GET, http, :path, :authority
    return frame(HEADERS, 0x5, stream, block)  # END_STREAM | END_HEADERS


def post(stream, path, length):
    # POST, http, :path, :authority, content-type and content-length; the body follows.
    block = (b"\x83\x86" + literal(4, path) + literal(1, b"l") + literal(31, b"application/json")
             + literal(28, str(length).encode()))
    return frame(HEADERS, END_HEADERS, stream, block)


def rst_stream(stream, code=8):
    return frame(RST_STREAM, 0, stream, struct.pack(">I", code))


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


def until_closed(s):
    # A closed peer is a hang-up, whatever is still to be read.
    poller = select.poll()
    poller.register(s, 0)
    if not poller.poll(120 * 1000):
        print("open", flush=True)
        return
    print("closed", flush=True)


def h2_events(s):
    s.sendall(PREFACE + settings([(4, 0)]) + get(1, b"/events"))
    buf = read_until(s, lambda f: f[0] == HEADERS and f[2] == 1)
    if buf is None:
        return
    print("subscribed", flush=True)
    told = command()
    if told[0] == "until-closed":
        return until_closed(s)
    last = told[1].encode() + b'"'
    try:
        s.sendall(window_update(0, 1 << 30) + window_update(1, 1 << 30))
    except OSError:
        print("events 0 closed", flush=True)
        return
    body = b""
    while last not in body:
        f, buf = read_frame(s, buf)
        if f is None:
            break
        if f[0] == DATA and f[2] == 1:
            body += f[3]
    print("events", body.count(b"data: "), *([] if last in body else ["closed"]), flush=True)


def read_head(s):
    # Reads up to the end of an HTTP/1.1 answer's head, or to the end of the connection.
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(4096)
        if not chunk:
            break
        head += chunk
    return head


def h1_events(s):
    s.sendall(b"GET /events HTTP/1.1\r\nHost: l\r\n\r\n")
    head = b""
    while b"\r\n\r\n" not in head:
        head += s.recv(1)
    print("subscribed", flush=True)
    told = command()
    if told[0] == "until-closed":
        return until_closed(s)
    last = told[1].encode() + b'"'
    body = b""
    while last not in body:
        chunk = s.recv(65536)
        if not chunk:
            break
        body += chunk
    print("events", body.count(b"data: "), *([] if last in body else ["closed"]), flush=True)


def h2_recent(s, path="/events/recent"):
    requests = b"".join(get(1 + 2 * i, path.encode()) for i in range(50))
    s.sendall(PREFACE + settings([(4, 0)]) + requests + frame(PING, 0, 0, b"sentinel"))
    if read_until(s, lambda f: f[0] == PING and f[1] & 1) is None:
        return
    print("pinged", flush=True)
    # "ping" asks again (what the server had queued before it has run by its answer).
    while command() == ["ping"]:
        s.sendall(frame(PING, 0, 0, b"sentinel"))
        if read_until(s, lambda f: f[0] == PING and f[1] & 1) is None:
            return
        print("pinged", flush=True)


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


def recent_request(s, proto):
    if proto == "h1":
        s.sendall(b"GET /events/recent HTTP/1.1\r\nHost: l\r\n\r\n")
    else:
        s.sendall(PREFACE + settings([(4, 0)]) + get(1, b"/events/recent"))


def read_recent(s, proto, piece=1 << 30, gap=0.0):
    # The bytes of the body of the answer to recent_request (over HTTP/1.1, to any GET whose
    # answer has a length), read at most `piece` bytes at a time (HTTP/2: as much more
    # window), `gap` seconds apart; -1 when the server closed first.
    if proto == "h1":
        got = b""
        while b"\r\n\r\n" not in got:
            chunk = s.recv(4096)
            if not chunk:
                return -1
            got += chunk
        head, body = got.split(b"\r\n\r\n", 1)
        length = int(head.lower().split(b"content-length: ")[1].split(b"\r\n")[0])
        size = len(body)
        while size < length:
            time.sleep(gap)
            step = 0
            while step < piece and size < length:
                chunk = s.recv(min(65536, piece - step))
                if not chunk:
                    return -1
                step += len(chunk)
                size += len(chunk)
        return size
    buf, size, granted = b"", 0, 0
    while True:
        time.sleep(gap)
        s.sendall(window_update(0, piece) + window_update(1, piece))
        granted += piece
        while size < granted:
            f, buf = read_frame(s, buf)
            if f is None:
                return -1
            if f[0] == DATA and f[2] == 1:
                size += len(f[3])
                if f[1] & END_STREAM:
                    return size


def closed_by_server(conns):
    # Waits up to two minutes until the server has closed every connection; how many it
    # closed, and of the HTTP/2 ones how many it told with a GOAWAY first (read last).
    conns = [(s, proto) for s, proto in conns if s is not None]
    poller = select.poll()
    for s, _ in conns:
        poller.register(s, 0)
    left = {s.fileno() for s, _ in conns}
    end = time.monotonic() + 120
    while left and time.monotonic() < end:
        for fd, _ in poller.poll(1000):
            poller.unregister(fd)
            left.discard(fd)
    goaway = 0
    for s, proto in conns:
        if proto == "h2" and s.fileno() not in left:
            s.setblocking(False)
            buf = b""
            try:
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    buf += chunk
            except OSError:
                pass
            while len(buf) >= 9:
                length = int.from_bytes(buf[:3], "big")
                if buf[3] == GOAWAY:
                    goaway += 1
                    break
                buf = buf[9 + length:]
    return len(conns) - len(left), goaway


def open_each(s, count, send):
    """`s` and count - 1 more connections, each given send(c): those it could send on,
    and how many were refused (beyond the user's share of the connections)."""
    conns, refused = [], 0
    for i in range(int(count)):
        try:
            if i:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(sys.argv[2])
            send(s)
            conns.append(s)
        except OSError:
            refused += 1
    print("sent", len(conns), *(["refused", refused] if refused else []), flush=True)
    return conns


def recent(s, proto, count):
    conns = [(c, proto) for c in open_each(s, count, lambda c: recent_request(c, proto))]
    while True:
        told = command()
        if not told or told[0] == "quit":
            return
        if told[0] == "open":
            c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            c.connect(sys.argv[2])
            recent_request(c, told[1])
            conns.append((c, told[1]))
            print("opened", len(conns) - 1, flush=True)
        elif told[0] == "read":
            n = int(told[1])
            print("answer", n, read_recent(*conns[n]), flush=True)
        elif told[0] == "read-slowly":
            n = int(told[1])
            print("answer", n, read_recent(*conns[n], int(told[2]), float(told[3])), flush=True)
        elif told[0] == "close":
            n = int(told[1])
            conns[n][0].close()
            conns[n] = (None, conns[n][1])
            print("ok", flush=True)
        elif told[0] == "until-closed":
            closed, goaway = closed_by_server(conns)
            print("closed", closed, "goaway", goaway, flush=True)


def status_of(answer):
    # The status of the first HTTP/1.1 answer in `answer`, or "none".
    parts = answer.split(b" ", 2)
    return parts[1].decode() if len(parts) > 1 and answer.startswith(b"HTTP/1.") else "none"


def read_rest(s):
    got = b""
    s.settimeout(120)
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    except OSError:
        pass
    return got


def h1_chunk_ext(s, method, path):
    s.sendall(method.encode() + b" " + path.encode() + b" HTTP/1.1\r\nHost: l\r\nContent-Type: application/json\r\n"
              b"Transfer-Encoding: chunked\r\n\r\n1;x=")
    block = b"a" * 65536
    sent = 0
    try:
        while sent < 64 << 20:
            s.sendall(block)
            sent += len(block)
    except OSError:
        print("answered", status_of(read_rest(s)), flush=True)
        return
    print("unbounded", flush=True)


def body(s, proto, gap, sent):
    text = b'{"customer_name":"' + b"x" * 60 + b'"}'
    pieces = [text[i * 10:(i + 1) * 10] for i in range(8)]
    if proto == "h1":
        s.sendall(b"POST /echo HTTP/1.1\r\nHost: l\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: "
                  + str(len(text)).encode() + b"\r\n\r\n")
    else:
        s.sendall(PREFACE + settings() + post(1, b"/echo", len(text)))
    for i in range(int(sent)):
        time.sleep(float(gap))
        last = i == len(pieces) - 1
        s.sendall(pieces[i] if proto == "h1" else frame(DATA, END_STREAM if last else 0, 1, pieces[i]))
    if proto == "h1":
        answer = read_rest(s)
        print("closed" if not answer else "status " + status_of(answer), flush=True)
        return
    s.settimeout(120)
    buf = b""
    while True:
        f, buf = read_frame(s, buf)
        if f is None:
            print("eof", flush=True)
            return
        if f[0] == HEADERS and f[2] == 1:
            # :status 200 is index 8 of the static table.
            print("status 200" if f[3][:1] == b"\x88" else "status other", flush=True)
            return
        if f[0] == RST_STREAM and f[2] == 1:
            print("reset", struct.unpack(">I", f[3])[0], flush=True)
            return


def leave(s, proto, path, manner):
    # "read" reads all the server sends before it waits for this client again: the whole
    # answer (of an event stream, its head: no event is sent and no keep-alive is due) and,
    # over HTTP/2, the answer to the PING.
    endless = path == "/events"
    if proto == "h1":
        s.sendall(b"GET " + path.encode() + b" HTTP/1.1\r\nHost: l\r\n\r\n")
        if manner == "read" and not endless:
            read_recent(s, proto)
        elif manner == "read":
            read_head(s)
    else:
        s.sendall(PREFACE + settings() + get(1, path.encode()))
        buf, head, ended, pinged = b"", False, endless, False
        while not head or (manner == "read" and not (ended and pinged)):
            f, buf = read_frame(s, buf)
            if f is None:
                print("eof", flush=True)
                return
            if f[0] == HEADERS and f[2] == 1 and not head:
                head = True
                # Something surely still to come, to leave unread: the answer to a PING.
                s.sendall(frame(PING, 0, 0, b"unread!!"))
            ended = ended or (f[0] in (HEADERS, DATA) and f[2] == 1 and f[1] & END_STREAM)
            pinged = pinged or (f[0] == PING and f[1] & 1)
    if manner == "unread":
        select.select([s], [], [], 120)
    print("left", flush=True)


def h2_commands(s):
    s.sendall(PREFACE + settings())
    while True:
        told = command()
        if not told or told[0] == "quit":
            return
        if told[0] == "get":
            s.sendall(get(int(told[1]), told[2].encode()))
        elif told[0] == "reset":
            s.sendall(rst_stream(int(told[1])))
        print("ok", flush=True)


def goaway_code(s, until_pinged=False):
    # The error code of the server's GOAWAY, or None when it closed without one (or, with
    # `until_pinged`, answered a PING first).
    s.settimeout(120)
    buf = b""
    try:
        while True:
            f, buf = read_frame(s, buf)
            if f is None or (until_pinged and f[0] == PING and f[1] & 1):
                return None
            if f[0] == GOAWAY:
                return struct.unpack(">I", f[3][4:8])[0]
    except OSError:
        return None


def h2_reset_flood(s, path, seconds):
    flood = (PREFACE + settings() + b"".join(get(1 + 2 * i, path.encode()) + rst_stream(1 + 2 * i) for i in range(1000))
             + frame(PING, 0, 0, b"flooded!"))
    end = time.monotonic() + float(seconds)
    connections = calmed = 0
    while time.monotonic() < end:
        if connections:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(sys.argv[2])
        connections += 1
        try:
            s.sendall(flood)
        except OSError:
            pass
        calmed += goaway_code(s, until_pinged=True) == 11
        s.close()
    print(f"connections {connections}, calmed {calmed}", flush=True)


def h1_events_leave(s, count):
    socks = [s] + [socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) for _ in range(int(count) - 1)]
    for c in socks[1:]:
        c.connect(sys.argv[2])
    for c in socks:
        c.sendall(b"GET /events HTTP/1.1\r\nHost: l\r\n\r\n")
    for c in socks:
        read_head(c)
    time.sleep(2)
    for c in socks:
        c.close()
    print("left", count, flush=True)


def h2_calm(s, kind):
    out = PREFACE + settings()
    if kind == "continuations":
        out += frame(HEADERS, 0, 1, b"\x82\x86" + literal(4, b"/plain"))
        out += b"".join(frame(CONTINUATION, 0, 1, literal(58, b"l")) for _ in range(64))
    elif kind == "block":
        out += frame(HEADERS, 0, 1, b"\x82\x86" + literal(4, b"/plain"))
        out += b"".join(frame(CONTINUATION, 0, 1, literal(58, b"l" * 16000)) for _ in range(8))
    elif kind == "list":
        # One 4000-byte field into the dynamic table, then named again and again by its index.
        block = b"\x82\x86" + literal(4, b"/plain") + literal(58, b"a" * 4000, indexed=True) + b"\xbe" * 2000
        out += frame(HEADERS, END_STREAM | END_HEADERS, 1, block)
    elif kind == "resets":
        out += b"".join(get(1 + 2 * i, b"/plain") + rst_stream(1 + 2 * i) for i in range(1000))
    try:
        s.sendall(out)
    except OSError:
        pass
    code = goaway_code(s)
    print("eof" if code is None else f"goaway {code}", flush=True)


def h2_fresh(s):
    streams = range(1, 101, 2)
    s.sendall(PREFACE + settings() + b"".join(get(n, b"/info?fresh=true") for n in streams))
    ended, reset, buf = set(), set(), b""
    # Every request ends within its 5 s time-out: past two minutes, say which did not.
    s.settimeout(120)
    try:
        while len(ended) < len(streams):
            f, buf = read_frame(s, buf)
            if f is None:
                break
            if f[0] in (HEADERS, DATA) and f[1] & 1:  # END_STREAM
                ended.add(f[2])
            elif f[0] == RST_STREAM:
                reset.add(f[2])
    except socket.timeout:
        print("answered", len(ended), "then nothing for 120 s; reset", sorted(reset),
              "unanswered", sorted(set(streams) - ended - reset), flush=True)
        return
    print("answered", len(ended), flush=True)


def h2_same(s, path, connections, streams):
    socks = [s] + [socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) for _ in range(int(connections) - 1)]
    ids = range(1, 2 * int(streams), 2)
    requests = PREFACE + settings() + b"".join(get(n, path.encode()) for n in ids)
    for c in socks[1:]:
        c.connect(sys.argv[2])
    for c in socks:
        c.sendall(requests)
    answers = []
    for c in socks:
        status, body, ended, buf = {}, {}, set(), b""
        while len(ended) < len(ids):
            f, buf = read_frame(c, buf)
            if f is None:
                break
            if f[0] == HEADERS:
                status[f[2]] = "200" if f[3][:1] == b"\x88" else "other"
            elif f[0] == DATA:
                body[f[2]] = body.get(f[2], b"") + f[3]
            elif f[0] == RST_STREAM:
                status[f[2]] = "reset"
                ended.add(f[2])
            if f[0] in (HEADERS, DATA) and f[1] & END_STREAM:
                ended.add(f[2])
        answers += [(status.get(n), body.get(n, b"")) for n in ended]
        c.close()
    distinct = set(answers)
    if len(distinct) == 1 and answers[0][0] == "200":
        print("answered", len(answers), "same", answers[0][1].decode(), flush=True)
    else:
        print("answered", len(answers), "distinct", len(distinct), flush=True)


def h2_posts(s, path, body, connections, streams):
    data = body.encode()
    request = PREFACE + settings() + b"".join(post(n, path.encode(), len(data)) + frame(DATA, END_STREAM, n, data)
                                              for n in range(1, 2 * int(streams), 2))
    socks = open_each(s, connections, lambda c: c.sendall(request))
    sys.stdin.readline()
    for c in socks:
        c.close()
    print("closed", flush=True)


def read_answer(s, buf):
    # The status of the next HTTP/1.1 answer (its body has a Content-Length), or None at
    # the end; the bytes after it.
    while b"\r\n\r\n" not in buf:
        chunk = s.recv(65536)
        if not chunk:
            return None, buf
        buf += chunk
    head, _, buf = buf.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(buf) < length:
        chunk = s.recv(65536)
        if not chunk:
            return None, buf
        buf += chunk
    return head.split(b" ")[1].decode(), buf[length:]


def posts(s, rounds, *pairs):
    statuses = []
    buf = b""
    for _ in range(int(rounds)):
        for path, body in zip(pairs[::2], pairs[1::2]):
            data = body.encode()
            s.sendall(b"POST " + path.encode() + b" HTTP/1.1\r\nHost: l\r\nContent-Type: application/json\r\n"
                      b"Content-Length: " + str(len(data)).encode() + b"\r\n\r\n" + data)
            status, buf = read_answer(s, buf)
            if status is None:
                print("closed", flush=True)
                return
            statuses.append(status)
    print("statuses", " ".join(statuses), flush=True)


def frames_until_closed(s, buf=b""):
    # Every frame the server sends until it closes.
    s.settimeout(120)
    got = []
    try:
        while True:
            f, buf = read_frame(s, buf)
            if f is None:
                return got
            got.append(f)
    except OSError:
        return got


def h2_evicted(s, kind, path="/hold"):
    buf = b""
    if kind == "events":
        s.sendall(PREFACE + settings() + get(1, b"/events"))
        buf = read_until(s, lambda f: f[0] == HEADERS and f[2] == 1)
    elif kind == "busy":
        s.sendall(PREFACE + settings([(4, 0)]) + get(1, path.encode()))
    else:
        s.sendall(PREFACE + settings())
        buf = read_until(s, lambda f: f[0] == SETTINGS and not f[1] & 1)
    if buf is None:
        return
    print("ready", flush=True)
    got = frames_until_closed(s, buf)
    codes = [struct.unpack(">I", f[3][4:8])[0] for f in got if f[0] == GOAWAY]
    end = stream_end(got, 1)
    print("goaway", codes[0] if codes else "none", *([end] if end != "none" else []), flush=True)


def h2_refused(s):
    try:
        s.sendall(PREFACE + settings() + get(1, b"/events"))
    except OSError:
        pass
    got = frames_until_closed(s)
    goaways = [f for f in got if f[0] == GOAWAY]
    told = (f"goaway {struct.unpack('>I', goaways[0][3][4:8])[0]} {goaways[0][3][8:].decode()}"
            if goaways else "no goaway")
    print("settings" if any(f[0] == SETTINGS for f in got) else "no settings", told, sep=", ", flush=True)


def h2_count(s, path, count):
    streams = range(1, 2 * int(count), 2)
    s.sendall(PREFACE + settings() + b"".join(get(n, path.encode()) for n in streams))
    answered, refused, reset, buf = 0, 0, 0, b""
    s.settimeout(120)
    try:
        while answered + refused + reset < len(streams):
            f, buf = read_frame(s, buf)
            if f is None:
                break
            if f[0] in (HEADERS, DATA) and f[1] & END_STREAM:
                answered += 1
            elif f[0] == RST_STREAM:
                if struct.unpack(">I", f[3])[0] == 7:  # REFUSED_STREAM
                    refused += 1
                else:
                    reset += 1
    except socket.timeout:
        pass
    print("answered", answered, "refused", refused, *(["reset", reset] if reset else []), flush=True)


def h2_starved(s, gap, seconds):
    small = b"/events/recent?since=2999-01-01T00:00:00Z"
    s.sendall(PREFACE + settings([(4, 0)]) + get(1, b"/events/recent"))
    s.setblocking(False)
    end = time.monotonic() + float(seconds)
    stream, answers, buf = 3, 0, b""
    next_at = time.monotonic()
    while time.monotonic() < end:
        if time.monotonic() >= next_at:
            try:
                s.sendall(get(stream, small) + window_update(stream, 1 << 16))
                next_at += float(gap)
            except OSError:
                # Closed: what it said before is still to be read.
                next_at = end
            stream += 2
        select.select([s], [], [], max(0.0, min(next_at, end) - time.monotonic()))
        try:
            chunk = s.recv(65536)
        except BlockingIOError:
            continue
        except OSError:
            chunk = b""
        if not chunk:
            print("closed after", answers, "answers", flush=True)
            return
        buf += chunk
        while len(buf) >= 9 and len(buf) >= 9 + int.from_bytes(buf[:3], "big"):
            length = int.from_bytes(buf[:3], "big")
            kind, flags, sid = buf[3], buf[4], struct.unpack(">I", buf[5:9])[0] & 0x7FFFFFFF
            payload, buf = buf[9:9 + length], buf[9 + length:]
            if kind == GOAWAY:
                print("goaway", struct.unpack(">I", payload[4:8])[0], "after", answers, "answers", flush=True)
                return
            if kind in (HEADERS, DATA) and flags & END_STREAM and sid != 1:
                answers += 1
    print("open after", answers, "answers", flush=True)


def h2_waiting(s, connections, streams):
    request = PREFACE + settings([(4, 0)]) + b"".join(get(1 + 2 * i, b"/events/recent") for i in range(int(streams)))
    socks = open_each(s, connections, lambda c: c.sendall(request))
    for c in socks:
        c.setblocking(False)
    counts = {"heads": 0, "refused": 0, "reset": 0, "goaway": 0, "closed": 0}
    bufs = {c.fileno(): b"" for c in socks}
    poller = select.poll()
    for c in socks:
        poller.register(c, select.POLLIN)
    poller.register(sys.stdin, select.POLLIN)
    by_fd = {c.fileno(): c for c in socks}
    while True:
        ready = poller.poll()
        if any(fd == sys.stdin.fileno() for fd, _ in ready):
            break
        for fd, _ in ready:
            try:
                chunk = by_fd[fd].recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                chunk = b""
            if not chunk:
                counts["closed"] += 1
                poller.unregister(fd)
                continue
            buf = bufs[fd] + chunk
            while len(buf) >= 9 and len(buf) >= 9 + int.from_bytes(buf[:3], "big"):
                length = int.from_bytes(buf[:3], "big")
                kind, payload, buf = buf[3], buf[9:9 + length], buf[9 + length:]
                if kind == HEADERS:
                    counts["heads"] += 1
                elif kind == RST_STREAM:
                    counts["refused" if struct.unpack(">I", payload)[0] == 7 else "reset"] += 1
                elif kind == GOAWAY:
                    counts["goaway"] += 1
            bufs[fd] = buf
    print(" ".join(f"{k} {v}" for k, v in counts.items()), flush=True)


def stream_end(frames, stream):
    # How a stream ended among `frames`: "ended", "reset CODE" or "none".
    for f in frames:
        if f[2] == stream and f[0] in (DATA, HEADERS) and f[1] & END_STREAM:
            return "ended"
        if f[2] == stream and f[0] == RST_STREAM:
            return f"reset {struct.unpack('>I', f[3])[0]}"
    return "none"


class Watched:
    # A connection whose bytes are gathered as they come, until the server closes it.
    def __init__(self, s, proto):
        self.s, self.proto, self.raw, self.buf, self.frames, self.closed = s, proto, b"", b"", [], False

    def take(self):
        try:
            chunk = self.s.recv(65536)
        except OSError:
            chunk = b""
        if not chunk:
            self.closed = True
            return
        self.raw += chunk
        if self.proto == "h2":
            self.buf += chunk
            while len(self.buf) >= 9 and len(self.buf) >= 9 + int.from_bytes(self.buf[:3], "big"):
                f, self.buf = read_frame(None, self.buf)
                self.frames.append(f)

    def send(self, data):
        try:
            self.s.sendall(data)
        except OSError:
            pass  # ended already: its outcome says how

    def outcome(self):
        if not self.closed:
            return "open"
        if self.proto == "h1":
            if b"\r\n\r\n" not in self.raw:
                return "nothing"
            return "ended" if self.raw.endswith(b"0\r\n\r\n") else "cut"
        codes = [struct.unpack(">I", f[3][4:8])[0] for f in self.frames if f[0] == GOAWAY]
        return " ".join(["goaway", str(codes[0]) if codes else "none", stream_end(self.frames, 1),
                         stream_end(self.frames, 3)])


def watch_until(conns, done, limit=60):
    # Gathers what the connections receive until done() holds or the limit passes.
    poller = select.poll()
    for c in conns:
        poller.register(c.s, select.POLLIN)
    end = time.monotonic() + limit
    while not done() and time.monotonic() < end:
        for fd, _ in poller.poll(200):
            c = next(c for c in conns if c.s.fileno() == fd)
            c.take()
            if c.closed:
                poller.unregister(fd)
    return done()


def racing_events(s, proto, when):
    second = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    second.connect(sys.argv[2])
    conns = [Watched(s, proto), Watched(second, proto)]
    if proto == "h2":
        for c in conns:
            c.send(PREFACE + settings() + get(1, b"/events"))
        if not watch_until(conns, lambda: all(any(f[0] == HEADERS and f[2] == 1 for f in c.frames) for c in conns)):
            print("no first streams", flush=True)
            return
    print("connected", flush=True)
    command()
    for c in conns:
        c.send(get(3, b"/events") if proto == "h2" else b"GET /events HTTP/1.1\r\nHost: l\r\n\r\n")
    if when == "heads":
        if proto == "h2":
            headed = lambda c: any(f[0] == HEADERS and f[2] == 3 for f in c.frames)
        else:
            headed = lambda c: b"\r\n\r\n" in c.raw
        watch_until(conns, lambda: all(headed(c) or c.closed for c in conns))
    print("sent", flush=True)
    watch_until(conns, lambda: any(c.closed for c in conns))
    # What the other might still get with the same end.
    watch_until(conns, lambda: all(c.closed for c in conns), limit=0.5)
    print(", ".join(c.outcome() for c in conns), flush=True)
    command()
    second.close()


def fill(s):
    queued = [s]
    while True:
        c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        c.setblocking(False)
        try:
            c.connect(sys.argv[2])
            queued.append(c)
        except BlockingIOError:
            c.close()
            break
    print("queued", len(queued), flush=True)
    for c in queued[1:]:
        c.close()


def storm(s, seconds):
    s.close()
    end = time.monotonic() + float(seconds)
    connected = refused = 0
    while time.monotonic() < end:
        c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        c.setblocking(False)
        try:
            c.connect(sys.argv[2])
            connected += 1
        except BlockingIOError:
            refused += 1
        c.close()
    print("connected", connected, "refused", refused, flush=True)


def h2_trickle(s, count, path, gap):
    conns = open_each(s, count, lambda c: c.sendall(PREFACE + settings([(4, 0)]) + get(1, path.encode())))
    closed = set()
    while True:
        ready, _, _ = select.select([sys.stdin], [], [], float(gap))
        if ready and not sys.stdin.readline():
            break
        for c in conns:
            if c.fileno() in closed:
                continue
            try:
                # What came is dropped: only the window matters.
                c.setblocking(False)
                try:
                    while c.recv(65536):
                        pass
                except BlockingIOError:
                    pass
                c.sendall(window_update(0, 1) + window_update(1, 1))
            except OSError:
                closed.add(c.fileno())
    for c in conns:
        c.setblocking(False)
        try:
            while True:
                chunk = c.recv(65536)
                if not chunk:
                    closed.add(c.fileno())
                    break
        except BlockingIOError:
            pass
        except OSError:
            closed.add(c.fileno())
    print("closed", len(closed), flush=True)


def h1_streams(s, count):
    socks = [s] + [socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) for _ in range(int(count) - 1)]
    got = {}
    for c in socks:
        try:
            if c is not s:
                c.connect(sys.argv[2])
            c.sendall(b"GET /events HTTP/1.1\r\nHost: l\r\n\r\n")
        except OSError:
            pass
        got[c] = b""
    poller = select.poll()
    for c in socks:
        poller.register(c, select.POLLIN)
    poller.register(sys.stdin, select.POLLIN)
    closed, served, said = [], 0, False
    while True:
        for fd, _ in poller.poll(1000):
            if fd == sys.stdin.fileno():
                if not sys.stdin.readline():
                    ended = [c for c in closed if b"\r\n\r\n" in got[c]]
                    print("closed", len(closed), *(["last", got[ended[0]][-16:]] if ended else []), flush=True)
                    return
                continue
            c = next(c for c in socks if c.fileno() == fd)
            try:
                chunk = c.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                poller.unregister(fd)
                closed.append(c)
            elif b"\r\n\r\n" not in got[c] and b"\r\n\r\n" in got[c] + chunk:
                served += 1
            got[c] += chunk[-64:] if len(got[c]) > 4096 else chunk
        if not said and served + len(closed) >= len(socks):
            said = True
            print("served", served, flush=True)


def churn(s, seconds):
    end = time.monotonic() + float(seconds)
    ended = refused = 0
    while time.monotonic() < end:
        if s is None:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                s.connect(sys.argv[2])
            except OSError:
                s.close()
                s = None
                time.sleep(0.01)
                continue
        got = b""
        try:
            s.sendall(b"GET /events HTTP/1.1\r\nHost: l\r\n\r\n")
            while True:
                # Keep-alive comments come: the time left is measured anew for each read.
                s.settimeout(max(0.01, end - time.monotonic()))
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk[:64] if not got else b""
        except socket.timeout:
            break
        except OSError:
            pass
        if got.startswith(b"HTTP/1.1 200"):
            ended += 1
        else:
            refused += 1
            time.sleep(0.01)
        s.close()
        s = None
    print("ended", ended, "refused", refused, flush=True)


def main():
    mode, path = sys.argv[1], sys.argv[2]
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    {"h2-flood": h2_flood, "h2-events": h2_events, "h1-events": h1_events, "h2-recent": h2_recent,
     "h2-goaway": h2_goaway, "h1-recent": h1_recent, "h1-chunk-ext": h1_chunk_ext, "body": body, "leave": leave,
     "h2-commands": h2_commands, "h2-calm": h2_calm, "h2-reset-flood": h2_reset_flood,
     "h1-events-leave": h1_events_leave, "h2-fresh": h2_fresh, "h2-same": h2_same, "recent": recent,
     "h2-posts": h2_posts, "posts": posts, "h2-evicted": h2_evicted,
     "h2-refused": h2_refused, "h2-count": h2_count, "h2-starved": h2_starved,
     "h2-waiting": h2_waiting, "racing-events": racing_events,
     "fill": fill, "storm": storm, "h2-trickle": h2_trickle, "h1-streams": h1_streams,
     "churn": churn}[mode](s, *sys.argv[3:])
    s.close()


if __name__ == "__main__":
    main()
