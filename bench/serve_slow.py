#!/usr/bin/env python3
"""Normal clients beside 500 slow ones, over the loopback address only.

The server (one process, four handler threads) is started on the sample
disc; 500 connections each send an unfinished request head and then a
header line every 2 s, as a slow-loris client does. Meanwhile 8 normal
clients fetch small tiles one after another; the script prints the median
and the largest latency of their requests, and the same without the slow
clients, over several rounds.
    bench/serve_slow.py [BUILD] [ROUNDS]
"""
import http.client
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

build = sys.argv[1] if len(sys.argv) > 1 else "build"
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
SLOW = 500
TILE = "/iiif/3/PCDTEST00001-0001/%d,%d,512,512/512,/0/default.jpg"


def latencies(port, n=8, each=10):
    out = []

    def client(k):
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        for i in range(each):
            start = time.monotonic()
            c.request("GET", TILE % (512 * ((k + i) % 12), 512 * ((k * 3 + i) % 8)))
            r = c.getresponse()
            r.read()
            assert r.status == 200
            out.append(time.monotonic() - start)
        c.close()
    threads = [threading.Thread(target=client, args=(k,)) for k in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return out


with tempfile.TemporaryDirectory() as d:
    subprocess.run([os.path.join(build, "tests", "pcdwrite"), "sample", os.path.join(d, "disc")], check=True,
                   stdout=subprocess.DEVNULL)
    server = subprocess.Popen([os.path.join(build, "tools", "pcdtool"), "serve", d, "--port", "0", "--workers", "1",
                               "--threads", "4", "--cache", "0", "--per-client", "1000"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        port = int(re.search(r"127\.0\.0\.1:(\d+)/", server.stdout.readline()).group(1))
        latencies(port, 1, 2)  # warm
        for r in range(rounds):
            quiet = latencies(port)
            slow = []
            for _ in range(SLOW):
                c = socket.create_connection(("127.0.0.1", port))
                c.sendall(b"GET /api/images.json HTTP/1.1\r\nHost: x\r\n")
                slow.append(c)
            stop = threading.Event()

            def drip():
                while not stop.wait(2):
                    for c in slow:
                        try:
                            c.sendall(b"X-Slow: 1\r\n")
                        except OSError:
                            pass
            dripper = threading.Thread(target=drip)
            dripper.start()
            time.sleep(0.5)
            loaded = latencies(port)
            stop.set()
            dripper.join()
            for c in slow:
                c.close()
            print("round %d: without slow clients median %.3f s, max %.3f s; with %d slow clients median %.3f s, "
                  "max %.3f s" % (r + 1, statistics.median(quiet), max(quiet), SLOW, statistics.median(loaded),
                                  max(loaded)))
            time.sleep(1)
    finally:
        server.terminate()
        server.wait()
