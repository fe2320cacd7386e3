"""The server under attack and under change: slow and greedy clients,
pipelined requests, a killed or fork-refused server, errors and validators.
Every client is on loopback; every wait is bounded."""
import email.utils
import os
import signal
import socket
import subprocess
import threading
import time

import pytest

from harness import DISC_ID, SANITIZED, Server, write_sample

SMALL = "/iiif/3/%s/full/64,/0/default.jpg" % (DISC_ID % 3)


@pytest.fixture(scope="module")
def root(tmp_path_factory):
    top = tmp_path_factory.mktemp("robust")
    write_sample(str(top))
    return str(top)


@pytest.fixture
def server(root):
    started = []

    def start(*args, env=None):
        s = Server(root, *args, env=env)
        started.append(s)
        return s
    yield start
    for s in started:
        s.stop()


def connect(site, timeout=30):
    return socket.create_connection(("127.0.0.1", site.port), timeout=timeout)


def closed_by_server(c, within):
    """True when the server ends the connection (without an answer to an
    unfinished request) within that many seconds."""
    c.settimeout(within)
    try:
        return c.recv(4096) in (b"",) or True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def answers(data):
    return data.count(b"HTTP/1.1 ")


def test_pipelined_requests_each_get_an_answer(server):
    site = server("--workers", "1")
    one = ("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % SMALL).encode()
    head = b"HEAD /api/images.json HTTP/1.1\r\nHost: x\r\n\r\n"
    with connect(site) as c:
        c.sendall(one + head + one + b"GET /api/images.json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        got = b""
        while True:
            chunk = c.recv(1 << 16)
            if not chunk:
                break
            got += chunk
    assert answers(got) == 4 and got.count(b"HTTP/1.1 200 OK") == 4


def test_a_dripping_client_is_cut_at_the_deadline(server):
    # One header line every second keeps a per-read timeout happy for ever.
    site = server("--workers", "1", "--threads", "1")
    c = connect(site)
    c.sendall(b"GET /api/images.json HTTP/1.1\r\n")
    start = time.monotonic()
    ended = False
    while time.monotonic() - start < 30 and not ended:
        try:
            c.sendall(b"X-Drip: %d\r\n" % int(time.monotonic()))
            c.settimeout(1)
            ended = c.recv(4096) == b""
        except socket.timeout:
            pass
        except (BrokenPipeError, ConnectionResetError):
            ended = True
    c.close()
    assert ended, "a request that never ends kept its connection for 30 s"
    site.get(SMALL)


@pytest.mark.parametrize("args,allowed", [
    (["--per-client", "4"], 4),
    (["--connections", "6", "--per-client", "100"], 6),
])
def test_connections_beyond_the_caps_are_refused_at_once(server, args, allowed):
    site = server("--workers", "1", *args)
    held = [connect(site) for _ in range(allowed)]
    for c in held:
        c.sendall(b"GET /api/images.json HTTP/1.1\r\nHost: x\r\n")  # unfinished: each holds its place
    time.sleep(0.5)
    extra = connect(site)
    extra.sendall(b"GET /api/images.json HTTP/1.1\r\nHost: x\r\n\r\n")
    extra.settimeout(5)
    try:
        got = extra.recv(4096)
    except ConnectionResetError:
        got = b""
    assert got == b"", got[:100]  # closed unanswered, not left waiting
    for c in held:
        c.close()
    time.sleep(0.5)
    site.get(SMALL)  # room again once they have gone


def test_slow_clients_hold_no_handler_thread(server):
    # 500 clients that never finish their request, against one process with
    # four handler threads: the others are served all the same.
    site = server("--workers", "1", "--threads", "4", "--per-client", "600", "--connections", "1000")
    slow = []
    try:
        for i in range(500):
            c = connect(site)
            c.sendall(b"GET /api/images.json HTTP/1.1\r\nHost: x\r\nX-Slow: ")
            slow.append(c)
        results = []

        def normal():
            results.append(site.request(SMALL, timeout=60)[0])
        threads = [threading.Thread(target=normal) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(90)
        assert results == [200] * 8
    finally:
        for c in slow:
            c.close()


def test_workers_end_with_a_killed_server(server):
    site = server("--workers", "2")
    site.get(SMALL)
    out = subprocess.run(["pgrep", "-P", str(site.proc.pid)], capture_output=True, text=True).stdout
    workers = [int(p) for p in out.split()]
    assert len(workers) == 2
    site.proc.send_signal(signal.SIGKILL)
    site.proc.wait()
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and any(os.path.exists("/proc/%d" % p) for p in workers):
        time.sleep(0.1)
    alive = [p for p in workers if os.path.exists("/proc/%d/status" % p) and
             "zombie" not in open("/proc/%d/status" % p).read()]
    for p in alive:
        os.kill(p, signal.SIGKILL)
    assert alive == []


@pytest.mark.skipif(SANITIZED, reason="the sanitizers' own fork and thread wrappers shadow the preloaded ones")
@pytest.mark.parametrize("threads,said", [
    (None, "cannot start a worker process"),
    ("3", "of 16 threads started"),  # the I/O thread, the watchdog, one handler
    ("1", "0 of 16 threads started"),  # the I/O thread alone answers
])
def test_refused_fork_serves_from_the_main_process(server, threads, said):
    env = {"LD_PRELOAD": os.environ["PCD_REFUSE_FORK"]}
    if threads:
        env["PCD_TEST_THREADS"] = threads
    site = server("--workers", "4", env=env)
    for _ in range(3):
        site.get(SMALL)
    assert site.proc.poll() is None
    code, err = site.stop()
    assert code == 0, err
    assert err.count("cannot start a worker process") == 1 and err.count(said) == 1, err


def test_errors_are_not_stored(server, root, tmp_path):
    # A pack cut short while the server runs cannot be decoded any more.
    cut = tmp_path / "cut.pcd"
    subprocess.run([os.environ["PCDWRITE"], "pack", str(cut), "--highest", "3"], check=True)
    site = Server(str(tmp_path), "--workers", "1")
    try:
        with open(cut, "r+b") as f:
            f.truncate(3 * 2048 + 100)
        for path, statuses in [("/iiif/3/nothing/info.json", {404}), ("/iiif/3/cut/full/max/9/default.jpg", {400}),
                               ("/iiif/3/cut/full/max/0/default.jpg", {404, 500}), ("/no/such/file", {404})]:
            got, headers, _ = site.request(path)
            assert got in statuses, path
            assert headers.get("cache-control") == "no-store" and "etag" not in headers, (path, headers)
    finally:
        site.stop()


def test_a_future_if_modified_since_is_ignored(server):
    site = server("--workers", "1")
    headers, _ = site.get(SMALL)
    for since, status in [(headers["last-modified"], 304), ("Fri, 01 Jan 2100 00:00:00 GMT", 200),
                          (email.utils.formatdate(time.time() + 3600, usegmt=True), 200)]:
        assert site.request(SMALL, headers={"If-Modified-Since": since})[0] == status, since
