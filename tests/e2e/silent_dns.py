#!/usr/bin/env python3
"""A name server on 127.0.0.1:53 that takes every query and never answers."""
import socket
import sys

udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
udp.bind(("127.0.0.1", 53))
tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
tcp.bind(("127.0.0.1", 53))
tcp.listen(16)
print("ready", flush=True)
held = []
tcp.setblocking(False)
while True:
    udp.recvfrom(4096)
    try:
        while True:
            held.append(tcp.accept()[0])
    except BlockingIOError:
        pass
