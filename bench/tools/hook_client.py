#!/usr/bin/env python3
# Sends hook calls as frps makes them, one at a time, and checks each reply.
# Usage: hook_client.py PORT COUNT keepalive|newconn PROXY_NAME
# keepalive: all calls over one connection; newconn: a new connection per call
# with "Connection: close". Exits 1 on the first short or unexpected reply.
# HOOK_USER and HOOK_TOKEN (environment) name the frpc user and its token.
import os
import socket
import sys

port, count, mode, name = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
user = os.environ.get("HOOK_USER", "")
token = os.environ.get("HOOK_TOKEN")
metas = '{"token":"%s"}' % token if token is not None else "null"
body = ('{"version":"0.1.0","op":"NewUserConn","content":{"user":{"user":"%s",'
        '"metas":%s,"run_id":"7f3a9c2e1b4d5a6f"},"proxy_name":"%s",'
        '"proxy_type":"tcp","remote_addr":"203.0.113.7:51234"}}' % (user, metas, name)).encode()
close = b"Connection: close\r\n" if mode == "newconn" else b""
request = (b"POST /handler?version=0.1.0&op=NewUserConn HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
           b"User-Agent: Go-http-client/1.1\r\nContent-Length: %d\r\nContent-Type: application/json\r\n"
           b"X-Frp-Reqid: 5c8f2a91d04e7b36\r\n%sAccept-Encoding: gzip\r\n\r\n" % (port, len(body), close)) + body


def read_reply(s, buf):
    while b"\r\n\r\n" not in buf:
        d = s.recv(65536)
        if not d:
            raise SystemExit("connection closed before a reply")
        buf += d
    head, rest = buf.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == b"content-length":
            length = int(v)
    while len(rest) < length:
        d = s.recv(65536)
        if not d:
            raise SystemExit("connection closed inside a reply")
        rest += d
    if not head.startswith(b"HTTP/1.1 200") or not rest[:length].startswith(b'{"reject":'):
        raise SystemExit("unexpected reply: %r" % (head + rest))
    return rest[length:]


s = None
buf = b""
for _ in range(count):
    if s is None:
        s = socket.create_connection(("127.0.0.1", port))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.sendall(request)
    buf = read_reply(s, buf)
    if mode == "newconn":
        s.close()
        s, buf = None, b""
