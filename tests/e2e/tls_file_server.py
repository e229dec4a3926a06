#!/usr/bin/env python3
"""Serves the files of a directory over HTTPS on 127.0.0.1 for whole-program tests.

    tls_file_server.py --port-file FILE --cert PEM --key PEM --root DIR [--port N]

GET /a/b answers DIR/a/b (200) or 404, HEAD the same without the body; each request line is
logged to standard output. The port is any free one unless --port names it.
"""
import argparse
import http.server
import os
import ssl
import sys

parser = argparse.ArgumentParser()
parser.add_argument("--port-file", required=True)
parser.add_argument("--cert", required=True)
parser.add_argument("--key", required=True)
parser.add_argument("--root", required=True)
parser.add_argument("--port", type=int, default=0)
options = parser.parse_args()


class Handler(http.server.BaseHTTPRequestHandler):
    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        # One write per line: handlers run side by side, and print() writes each of its
        # arguments on its own.
        sys.stdout.write(f"{self.command} {self.path}\n")
        sys.stdout.flush()
        path = os.path.normpath(os.path.join(options.root, self.path.split("?", 1)[0].lstrip("/")))
        if not path.startswith(os.path.abspath(options.root) + os.sep) or not os.path.isfile(path):
            data, status = b"not found", 404
        else:
            with open(path, "rb") as f:
                data, status = f.read(), 200
        self.send_response(status)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", options.port), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(options.cert, options.key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(options.port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(options.port_file + ".tmp", options.port_file)
server.serve_forever()
