#!/usr/bin/env python3
# Hostile and busy clients for bench/soak.sh, all against one plugin at once
# until DURATION seconds have passed:
#   idle     holds IDLE connections open and silent (reopening what is closed)
#   slow     sends a request one byte every few seconds (slowloris)
#   big      sends oversized requests: 2 MiB hook bodies, 1 MiB sign-in
#            bodies, 70 KiB trailers
#   edits    console edits (block list, expiry list), remembering what the
#            lists must hold at the end
# Prints one JSON line with what it did and what the lists must hold at the end
# of the names it edited (named PREFIX-N; usage: hostile.py PORT SECONDS IDLE [PREFIX]).
import json
import random
import socket
import sys
import threading
import time
import urllib.request

port, duration, idle_count = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3])
prefix = sys.argv[4] if len(sys.argv) > 4 else "soak"
end = time.time() + duration
stats = {"idle_reopened": 0, "slow_sent": 0, "big_sent": 0, "big_refused": 0, "edits": 0, "edit_failures": 0}
lock = threading.Lock()


def bump(key, n=1):
    with lock:
        stats[key] += n


def connect():
    s = socket.socket()
    s.settimeout(5)
    s.connect(("127.0.0.1", port))
    return s


def idle():
    socks = []
    while time.time() < end:
        while len(socks) < idle_count and time.time() < end:
            try:
                socks.append(connect())
                bump("idle_reopened")
            except OSError:
                time.sleep(0.05)
                break
        # Drop the ones the server closed; they are reopened above.
        alive = []
        for s in socks:
            try:
                s.setblocking(False)
                if s.recv(1) == b"":
                    s.close()
                    continue
            except BlockingIOError:
                pass
            except OSError:
                s.close()
                continue
            alive.append(s)
        socks = alive
        time.sleep(0.5)
    for s in socks:
        s.close()


def slow():
    req = b"POST /handler?op=NewProxy HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}"
    while time.time() < end:
        try:
            s = connect()
            for b in req:
                if time.time() > end:
                    break
                s.send(bytes([b]))
                bump("slow_sent")
                time.sleep(3)
            s.close()
        except OSError:
            time.sleep(0.2)


def big():
    reqs = [
        b"POST /handler HTTP/1.1\r\nHost: x\r\nContent-Length: 2097152\r\n\r\n" + b"x" * 65536,
        b"POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n" + b"x" * 65536,
        b"POST /handler HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX: " + b"a" * 70000 + b"\r\n\r\n",
    ]
    while time.time() < end:
        for r in reqs:
            try:
                s = connect()
                s.sendall(r)
                bump("big_sent")
                if s.recv(64).split(b" ")[1] in (b"413", b"431"):
                    bump("big_refused")
                s.close()
            except (OSError, IndexError):
                pass
        time.sleep(0.01)


expected_blocked, expected_expiry = set(), {}


def api(path, body):
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=json.dumps(body).encode(),
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=10) as r:
        return json.loads(r.read())


def edits():
    n = 0
    while time.time() < end:
        n += 1
        name = "%s-%d" % (prefix, n)
        try:
            ok = api("/api/add", {"name": name}).get("ok")
            if ok:
                expected_blocked.add(name)
            ok2 = api("/api/expiry/add", {"name": name, "expiry": "01-02-2031"}).get("ok")
            if ok2:
                expected_expiry[name] = "01-02-2031"
            if n % 3 == 0 and api("/api/remove", {"name": name}).get("ok"):
                expected_blocked.discard(name)
            bump("edits", 3)
            if not (ok and ok2):
                bump("edit_failures")
        except OSError:
            bump("edit_failures")
        time.sleep(0.02)


threads = [threading.Thread(target=f) for f in (idle, slow, slow, big, edits)]
for t in threads:
    t.start()
for t in threads:
    t.join()
stats["expected_blocked"] = sorted(expected_blocked)
stats["expected_expiry"] = expected_expiry
print(json.dumps(stats))
