#!/usr/bin/env python3
"""A canned HTTP server for the command-line tests, on 127.0.0.1 or a Unix socket.

    cli_fake_server.py (--port-file FILE | --unix PATH) [--delay SECONDS] ROUTE=BODY ...

Answers GET and POST of each ROUTE (path without query) with 200 and BODY as JSON,
anything else with 404; logs each request line to standard output.
"""
import argparse
import http.server
import os
import socketserver
import sys
import time

parser = argparse.ArgumentParser()
parser.add_argument("--port-file")
parser.add_argument("--unix")
parser.add_argument("--delay", type=float, default=0.0)
parser.add_argument("routes", nargs="*")
options = parser.parse_args()
routes = dict(route.split("=", 1) for route in options.routes)


class Handler(http.server.BaseHTTPRequestHandler):
    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        # One write per line: handlers run side by side, and print() writes each of its
        # arguments on its own.
        sys.stdout.write(f"{self.command} {self.path}\n")
        sys.stdout.flush()
        time.sleep(options.delay)
        body = routes.get(self.path.split("?", 1)[0])
        status = 200 if body is not None else 404
        data = (body if body is not None else "not found").encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = answer
    do_POST = answer

    def log_message(self, *args):
        pass

    def address_string(self):
        return "local"


class UnixServer(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True


class TcpServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


if options.unix:
    if os.path.exists(options.unix):
        os.unlink(options.unix)
    server = UnixServer(options.unix, Handler)
else:
    server = TcpServer(("127.0.0.1", 0), Handler)
    with open(options.port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(options.port_file + ".tmp", options.port_file)
sys.stdout.flush()
server.serve_forever()
