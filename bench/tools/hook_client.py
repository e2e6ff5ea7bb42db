#!/usr/bin/env python3
# Sends hook calls as frps makes them, one at a time, and checks each reply.
# Usage: hook_client.py PORT COUNT keepalive|newconn PROXY_NAME
# keepalive: all calls over one connection; newconn: a new connection per call
# with "Connection: close". Exits 1 on the first short or unexpected reply.
# HOOK_USER and HOOK_TOKEN (environment) name the frpc user and its token;
# HOOK_OP (NewUserConn, NewProxy or Login) the operation, NewUserConn unless set.
import os
import socket
import sys

port, count, mode, name = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
op = os.environ.get("HOOK_OP", "NewUserConn")
user = os.environ.get("HOOK_USER", "")
token = os.environ.get("HOOK_TOKEN")
metas = '{"token":"%s"}' % token if token is not None else "null"
if op == "Login":
    body = ('{"version":"0.1.0","op":"Login","content":{"version":"0.61.0","hostname":"bench-host","os":"linux",'
            '"arch":"amd64","user":"%s","timestamp":1766000000,"privilege_key":"0123456789abcdef0123456789abcdef",'
            '"run_id":"","pool_count":1,"metas":%s,"client_address":"203.0.113.7:51234"}}' % (user, metas)).encode()
elif op == "NewProxy":
    body = ('{"version":"0.1.0","op":"NewProxy","content":{"user":{"user":"%s","metas":%s,'
            '"run_id":"7f3a9c2e1b4d5a6f"},"proxy_name":"%s","proxy_type":"tcp","use_encryption":false,'
            '"use_compression":false,"bandwidth_limit":"","bandwidth_limit_mode":"client","group":"",'
            '"group_key":"","remote_port":6001}}' % (user, metas, name)).encode()
elif op == "NewUserConn":
    body = ('{"version":"0.1.0","op":"NewUserConn","content":{"user":{"user":"%s",'
            '"metas":%s,"run_id":"7f3a9c2e1b4d5a6f"},"proxy_name":"%s",'
            '"proxy_type":"tcp","remote_addr":"203.0.113.7:51234"}}' % (user, metas, name)).encode()
else:
    raise SystemExit("HOOK_OP: NewUserConn, NewProxy or Login")
close = b"Connection: close\r\n" if mode == "newconn" else b""
request = (b"POST /handler?version=0.1.0&op=%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
           b"User-Agent: Go-http-client/1.1\r\nContent-Length: %d\r\nContent-Type: application/json\r\n"
           b"X-Frp-Reqid: 5c8f2a91d04e7b36\r\n%sAccept-Encoding: gzip\r\n\r\n" % (op.encode(), port, len(body), close)) + body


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
