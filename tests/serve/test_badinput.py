"""Bad input: path escapes, malformed requests and parameters, huge sizes,
slow and aborted clients. The server answers with the right status, never
crashes (the sanitizer tree runs these too) and stays within its memory."""
import json
import os
import random
import socket
import struct
import subprocess
import threading
import time

import pytest

from harness import DISC_ID, SANITIZED, Server, write_sample

MEMORY_MB = 300
CACHE_MB = 16


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    top = tmp_path_factory.mktemp("bad")
    root, outside = top / "root", top / "outside"
    root.mkdir()
    outside.mkdir()
    images = write_sample(str(root))
    secret = outside / "secret.pcd"
    subprocess.run([os.environ["PCDWRITE"], "pack", str(secret), "--highest", "3"], check=True)
    (outside / "passwd").write_text("root:x:0:0:SECRET\n")
    os.symlink(secret, root / "link.pcd")                      # a file link leading out
    os.symlink(outside, root / "outdir")                       # a folder link leading out
    os.symlink(".", root / "loop")                             # a folder link in a circle
    os.symlink(os.path.join(images, "img0003.pcd"), root / "alias.pcd")  # a link inside
    s = Server(str(root), "--workers", "1", "--threads", "8", "--memory", str(MEMORY_MB),
               "--cache", str(CACHE_MB))
    yield s
    code, err = s.stop()
    assert code == 0 and "ERROR" not in err and "runtime error" not in err, err


def raw(site, data, timeout=10):
    """Sends bytes on a new connection; the status of the answer, or None
    when the server closed the connection without one."""
    with socket.create_connection(("127.0.0.1", site.port), timeout=timeout) as c:
        c.sendall(data)
        got = b""
        try:
            while b"\r\n" not in got:
                chunk = c.recv(4096)
                if not chunk:
                    break
                got += chunk
        except ConnectionResetError:
            pass
    return int(got.split()[1]) if got.startswith(b"HTTP/1.1 ") else None


def alive(site):
    assert site.proc.poll() is None
    site.get("/iiif/3/%s/full/64,/0/default.jpg" % (DISC_ID % 3))


def test_nothing_outside_the_folder_is_listed(site):
    ids = [i["id"] for i in json.loads(site.get("/api/images.json")[1])["images"]]
    # The link inside is the disc's own pack, which keeps its identifier.
    assert ids == [DISC_ID % n for n in (1, 2, 3)]


@pytest.mark.parametrize("path", [
    "/iiif/3/link/info.json", "/iiif/3/link.pcd/info.json", "/iiif/3/outdir~secret/info.json",
    "/iiif/3/..%2F..%2Foutside%2Fsecret/info.json", "/iiif/3/../../outside/secret.pcd/info.json",
    "/iiif/3/%2e%2e/full/max/0/default.jpg", "/../outside/passwd", "/%2e%2e/outside/passwd",
    "/..%2foutside%2fpasswd", "/outdir/passwd", "/loop/outdir/passwd", "/osd/../../../../../outside/passwd",
    "/osd/..%2f..%2f..%2fpackage.json", "/thumbs/link.jpg", "/thumbs/..%2Flink.jpg",
])
def test_escapes_reach_nothing(site, path):
    status, _, body = site.request(path)
    assert status in (400, 404) and b"SECRET" not in body


@pytest.mark.parametrize("data,statuses", [
    (b"GARBAGE\r\n\r\n", {400, None}),  # no method and target: a 400 or the connection closed
    (b"GET / HTTP/1.1\r\nHost: x\r\nBroken header line\r\n\r\n", {200, 400}),  # the line is ignored
    (b"GET /" + b"a" * 10000 + b" HTTP/1.1\r\n\r\n", {414}),
    (b"GET / HTTP/1.1\r\nX-Long: " + b"a" * 10000 + b"\r\n\r\n", {400, 431, None}),
    (b"GET /iiif/3/%zz%/info.json HTTP/1.1\r\n\r\n", {400, 404}),
    (b"GET /iiif/3/a\x00b/info.json HTTP/1.1\r\n\r\n", {400, 404}),
    (b"GET /iiif/3/" + DISC_ID.encode() % 3 + b"/full/max/0/\xff\xfe.jpg HTTP/1.1\r\n\r\n", {400}),
    (b"POST /iiif/3/x/info.json HTTP/1.1\r\nContent-Length: 100000000\r\n\r\n", {413}),
    (b"GET / HTTP/9.9\r\n\r\n", {400, 505}),
    (b"DELETE / HTTP/1.1\r\n\r\n", {400, 404, 405}),
    (b"GET /api/images.json HTTP/1.1\r\nContent-Length: -5\r\n\r\n", {200, 400}),
], ids=lambda d: repr(d)[:40] if isinstance(d, bytes) else None)
def test_malformed_requests(site, data, statuses):
    assert raw(site, data) in statuses
    alive(site)


@pytest.mark.parametrize("params", [
    "full/^99999,99999/0/default.jpg", "full/^8192,8192/0/default.jpg", "full/^pct:999999/0/default.jpg",
    "full/99999999999999999999,/0/default.jpg", "0,0,99999999999,1/max/0/default.jpg",
    "pct:0,0,99999999999.5,1/max/0/default.jpg", "full/^max/99999999999/default.jpg",
    "full/max/0/" + "default" * 1000 + ".jpg",
], ids=lambda p: p[:40])
def test_huge_sizes_are_refused(site, params):
    assert site.request("/iiif/3/%s/%s" % (DISC_ID % 1, params))[0] == 400


def test_random_parameters_never_crash(site):
    rng = random.Random(23)
    alphabet = "0123456789,.:!^pctmaxfulsqre%-gyjp"
    seen = set()
    for _ in range(300):
        parts = ["".join(rng.choice(alphabet) for _ in range(rng.randint(0, 9))) for _ in range(4)]
        status = site.request("/iiif/3/%s/%s/%s/%s/%s.jpg" % ((DISC_ID % 3,) + tuple(parts)))[0]
        seen.add(status)
    assert seen <= {200, 400, 404, 501}, seen
    alive(site)


def test_slow_clients_are_timed_out(site):
    slow = []
    for _ in range(4):
        c = socket.create_connection(("127.0.0.1", site.port), timeout=20)
        c.sendall(b"GET /api/images.json HTTP/1.1\r\nHost: x\r\n")  # never finished
        slow.append(c)
    start = time.monotonic()
    alive(site)  # others are served meanwhile
    assert time.monotonic() - start < 4.5  # before their 5 s read timeout
    for c in slow:
        got = b""
        try:
            while True:  # until the server's read timeout closes it
                chunk = c.recv(4096)
                if not chunk:
                    break
                got += chunk
        except ConnectionResetError:
            pass
        c.close()
        assert got == b"" or got.startswith(b"HTTP/1.1 400") or got.startswith(b"HTTP/1.1 408"), got
    assert time.monotonic() - start < 15


def test_aborted_clients(site):
    big = ("GET /iiif/3/%s/full/max/0/default.png HTTP/1.1\r\nHost: x\r\n\r\n" % (DISC_ID % 1)).encode()
    for linger in (False, True):
        c = socket.create_connection(("127.0.0.1", site.port), timeout=20)
        if linger:  # a reset instead of an orderly close
            c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        c.sendall(big)
        c.close()
    # As long as the whole pictures below: a slow sanitizer build on two cores
    # takes tens of seconds to start this answer.
    c = socket.create_connection(("127.0.0.1", site.port), timeout=300)
    c.sendall(big)
    c.recv(1000)  # the start of the answer, then gone
    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    c.close()
    alive(site)


def test_memory_stays_bounded(site):
    # Whole 64Base pictures at once: the budget lets them run one after the other.
    results = []

    def fetch(q):
        results.append(site.request("/iiif/3/%s/full/max/0/%s.jpg" % (DISC_ID % 1, q), timeout=300)[0])

    threads = [threading.Thread(target=fetch, args=(q,)) for q in ("default", "gray", "bitonal")]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [200, 200, 200]
    if not SANITIZED:  # the sanitizers' own bookkeeping has no such bound
        assert site.peak_memory_kb() < (MEMORY_MB + CACHE_MB + 150) * 1024
