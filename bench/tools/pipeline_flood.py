#!/usr/bin/env python3
# Pipelining clients that do not take their replies, for bench/soak.sh: each
# sends a sign-in request (it waits on the work lane) and then 1,275 requests
# for a 62 KB font in one go. STILL clients never read a byte; DRIP clients
# read 1 MiB every 10 s. Holds them until SECONDS have passed and prints one
# JSON line: how many connections the server closed, and after how long.
#
# Usage: pipeline_flood.py PORT SECONDS STILL DRIP
import json
import select
import socket
import sys
import time

port, duration, still, drip = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
LOGIN = (b"POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 31\r\n\r\n"
         b'{"username":"a","password":"b"}')
FONT = b"GET /assets/dm-sans-latin.woff2 HTTP/1.1\r\nHost: x\r\n\r\n"
ATTACK = LOGIN + FONT * 1275

start = time.time()
end = start + duration
socks = {}  # fd -> [socket, dripping, bytes taken, closed after (s) or None]
poller = select.poll()
for i in range(still + drip):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    s.settimeout(10)
    try:
        s.connect(("127.0.0.1", port))
        s.sendall(ATTACK)
    except OSError:
        s.close()
        continue
    s.setblocking(False)
    socks[s.fileno()] = [s, i >= still, 0, None]
    poller.register(s.fileno(), select.POLLRDHUP)

next_drip = time.time() + 10
while time.time() < end:
    for fd, ev in poller.poll(200):
        entry = socks[fd]
        if entry[3] is None:
            entry[3] = round(time.time() - start, 1)
        poller.unregister(fd)
    if time.time() >= next_drip:
        next_drip += 10
        for entry in socks.values():
            if not entry[1] or entry[3] is not None:
                continue
            want = 1 << 20
            while want > 0:
                try:
                    b = entry[0].recv(min(want, 65536))
                except BlockingIOError:
                    break
                except OSError:
                    entry[3] = entry[3] or round(time.time() - start, 1)
                    break
                if not b:
                    break
                entry[2] += len(b)
                want -= len(b)

closed = [e for e in socks.values() if e[3] is not None]
print(json.dumps({
    "still": still, "drip": drip, "connected": len(socks),
    "still_closed": sum(1 for e in closed if not e[1]),
    "drip_closed": sum(1 for e in closed if e[1]),
    "drip_closed_after_s": sorted({e[3] for e in closed if e[1]})[:5],
    "drip_taken_mib": round(sum(e[2] for e in socks.values() if e[1]) / (1 << 20), 1),
}))
for e in socks.values():
    e[0].close()
