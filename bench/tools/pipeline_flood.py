#!/usr/bin/env python3
# Pipelining clients that do not take their replies, for bench/soak.sh: each
# sends a sign-in request (it waits on the work lane) and then 1,275 requests
# for a 62 KB font in one go. STILL clients never read a byte; DRIP clients
# read 1 MiB every 10 s. Holds them until SECONDS have passed while one more
# client makes a hook call every 10 ms, and prints one JSON line: how many
# connections the server closed and after how long, and the hook calls'
# latency (p50, p99, max) and failures.
#
# Usage: pipeline_flood.py PORT SECONDS STILL DRIP
import json
import select
import socket
import sys
import threading
import time

port, duration, still, drip = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
LOGIN = (b"POST /api/login HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: 31\r\n\r\n"
         b'{"username":"a","password":"b"}')
FONT = b"GET /assets/dm-sans-latin.woff2 HTTP/1.1\r\nHost: localhost\r\n\r\n"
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

HOOK_BODY = b'{"version":"0.1.0","op":"NewUserConn","content":{"proxy_name":"probe"}}'
HOOK = (b"POST /handler?op=NewUserConn HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
        b"Content-Length: %d\r\n\r\n" % len(HOOK_BODY)) + HOOK_BODY
latencies, failures = [], [0]


def probe():
    s = None
    while time.time() < end:
        t0 = time.time()
        try:
            if s is None:
                s = socket.create_connection(("127.0.0.1", port), timeout=10)
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            s.sendall(HOOK)
            buf = b""
            while not buf.endswith(b"}\n"):
                d = s.recv(4096)
                if not d:
                    raise OSError("closed")
                buf += d
            latencies.append(time.time() - t0)
        except OSError:
            failures[0] += 1
            s = None
        time.sleep(0.01)


prober = threading.Thread(target=probe)
prober.start()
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

prober.join()
closed = [e for e in socks.values() if e[3] is not None]
lat = sorted(latencies) or [0]
ms = lambda q: round(lat[min(len(lat) - 1, int(q * len(lat)))] * 1000, 2)
print(json.dumps({
    "still": still, "drip": drip, "connected": len(socks),
    "still_closed": sum(1 for e in closed if not e[1]),
    "drip_closed": sum(1 for e in closed if e[1]),
    "drip_closed_after_s": sorted({e[3] for e in closed if e[1]})[:5],
    "drip_taken_mib": round(sum(e[2] for e in socks.values() if e[1]) / (1 << 20), 1),
    "hook_calls": len(latencies), "hook_failures": failures[0],
    "hook_ms_p50": ms(0.5), "hook_ms_p99": ms(0.99), "hook_ms_max": round(lat[-1] * 1000, 2),
}))
for e in socks.values():
    e[0].close()
