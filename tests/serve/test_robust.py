"""The server under attack and under change: slow and greedy clients,
pipelined requests, a killed or fork-refused server, errors and validators.
Every client is on loopback; every wait is bounded."""
import concurrent.futures
import email.utils
import http.client
import io
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

import pytest
from PIL import Image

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
    for name in ("cut", "good"):
        subprocess.run([os.environ["PCDWRITE"], "pack", str(tmp_path / (name + ".pcd")), "--highest", "3"], check=True)
    site = Server(str(tmp_path), "--workers", "1")
    try:
        with open(cut, "r+b") as f:
            f.truncate(3 * 2048 + 100)
        for path, statuses in [("/iiif/3/nothing/info.json", {404}), ("/iiif/3/good/full/max/9/default.jpg", {400}),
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


def write_pack(path, *args):
    subprocess.run([os.environ["PCDWRITE"], "pack", str(path), *args], check=True, stdout=subprocess.DEVNULL)


def pixels(body):
    im = Image.open(io.BytesIO(body))
    return im.size, im.tobytes()


def test_a_replaced_pack_is_served_as_it_is_now(tmp_path):
    root = tmp_path / "root"
    (root / "sub").mkdir(parents=True)
    loose = root / "sub" / "loose.pcd"
    write_pack(loose, "--highest", "5", "--seed", "1")
    site = Server(str(root), "--workers", "1")
    try:
        small = "/iiif/3/sub~loose/full/96,/0/default.png"
        old_headers, old = site.get(small)
        assert json.loads(site.get("/iiif/3/sub~loose/info.json")[1])["width"] == 3072
        for highest, seed, width in [("5", "2", 3072), ("3", "3", 768)]:  # the same size, then smaller
            new = tmp_path / "new.pcd"
            write_pack(new, "--highest", highest, "--seed", seed)
            os.replace(new, loose)
            assert json.loads(site.get("/iiif/3/sub~loose/info.json")[1])["width"] == width
            headers, body = site.get(small)
            assert pixels(body) != pixels(old) and headers["etag"] != old_headers["etag"]
            assert pixels(body) == pixels(convert_region(loose, 96))
            status, _, _ = site.request(small, headers={"If-None-Match": old_headers["etag"]})
            assert status == 200
            old_headers, old = headers, body
        # Beyond the smaller pack: refused, not a failure to decode.
        assert site.request("/iiif/3/sub~loose/2000,0,100,100/max/0/default.jpg")[0] == 400
    finally:
        site.stop()


def convert_region(pack, width):
    """The pack's whole picture at width pixels wide, as the server scales it:
    through the server itself, started afresh on a folder of its own."""
    with tempfile.TemporaryDirectory() as d:
        shutil.copy(pack, os.path.join(d, "p.pcd"))
        s = Server(d, "--workers", "1")
        try:
            return s.get("/iiif/3/p/full/%d,/0/default.png" % width)[1]
        finally:
            s.stop()


@pytest.fixture
def swapped(tmp_path):
    """A root with a disc and a loose pack; outside it other packs and a copy
    of the disc's extension tree whose residuals are zero, and what a server
    of a disc with that tree answers for the tile."""
    root, outside, copy = tmp_path / "root", tmp_path / "outside", tmp_path / "copy"
    for d in (root, outside, copy):
        d.mkdir()
    images = write_sample(str(root))
    (root / "sub").mkdir()
    write_pack(root / "sub" / "loose.pcd", "--highest", "3", "--seed", "4")
    write_pack(outside / "secret.pcd", "--highest", "3", "--seed", "5")
    (outside / "sub").mkdir()
    write_pack(outside / "sub" / "loose.pcd", "--highest", "3", "--seed", "6")
    ipe = os.path.join(os.path.dirname(images), "ipe")
    shutil.copytree(ipe, outside / "ipe")
    for folder, _, names in os.walk(outside / "ipe"):
        for n in names:
            if n.endswith(".ipr"):
                p = os.path.join(folder, n)
                size = os.path.getsize(p)
                with open(p, "wb") as f:
                    f.write(bytes(size))
    shutil.copytree(root / "disc", copy / "disc")
    shutil.rmtree(copy / "disc" / "photo_cd" / "ipe")
    shutil.copytree(outside / "ipe", copy / "disc" / "photo_cd" / "ipe")
    s = Server(str(copy), "--workers", "1")
    try:
        zeroed = s.request(TILE)
    finally:
        s.stop()
    assert zeroed[0] == 200
    mark_unread(outside / "ipe")
    probe = outside / "ipe" / "img0001" / "info.ipe"
    with open(probe, "rb") as f:
        f.read()
    if unread(outside / "ipe"):
        pytest.skip("this file system keeps no access times")
    mark_unread(outside / "ipe")
    return root, outside, ipe, zeroed[0], zeroed[2]


TILE = "/iiif/3/%s/0,0,512,512/max/0/default.png" % (DISC_ID % 1)


def test_links_swapped_in_after_start_lead_nowhere(swapped):
    root, outside, ipe, zeroed_status, zeroed = swapped
    site = Server(str(root), "--workers", "1", "--cache", "0")
    loose = "/iiif/3/sub~loose/full/64,/0/default.png"
    try:
        site.get(TILE)
        site.get(loose)
        # A pack replaced by a link out, then its folder by one.
        os.replace(root / "sub" / "loose.pcd", root / "loose.pcd")
        os.symlink(outside / "secret.pcd", root / "sub" / "loose.pcd")
        assert site.request(loose)[0] == 404
        os.rename(root / "sub", root / "sub.old")
        os.symlink(outside / "sub", root / "sub")
        assert site.request(loose)[0] == 404
        # A folder inside the extension, then the extension's folder,
        # replaced by links to the zeroed copy: never read.
        inner = os.path.join(ipe, "img0001", "64base")
        os.rename(inner, inner + ".old")
        os.symlink(outside / "ipe" / "img0001" / "64base", inner)
        status, _, body = site.request(TILE)
        assert (status, body) != (zeroed_status, zeroed)  # a refused link: not decoded, or not from there
        assert unread(outside / "ipe")
        os.remove(inner)
        os.rename(inner + ".old", inner)
        os.rename(ipe, ipe + ".old")
        os.symlink(outside / "ipe", ipe)
        status, _, body = site.request(TILE)
        assert (status, body) != (zeroed_status, zeroed) and unread(outside / "ipe")
    finally:
        site.stop()


def unread(folder):
    """True when no file below folder has been read since it was marked (an
    access time of 1 s is moved on by the first read where the file system
    keeps access times at all)."""
    return all(os.stat(os.path.join(d, n)).st_atime == 1 for d, _, names in os.walk(folder) for n in names)


def mark_unread(folder):
    for d, _, names in os.walk(folder):
        for n in names:
            p = os.path.join(d, n)
            os.utime(p, (1, os.stat(p).st_mtime))


@pytest.mark.skipif(SANITIZED, reason="the sanitizers' allocator keeps memory by its own rules")
def test_memory_is_given_back_when_idle(server):
    site = server("--workers", "1", "--threads", "16", "--memory", "256", "--cache", "1")
    site.get(SMALL)
    def resident():
        with open("/proc/%d/status" % site.proc.pid) as f:
            return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1)) // 1024
    before = resident()
    variants = ["/iiif/3/%s/full/max/%s/%s.jpg" % (DISC_ID % 1, r, q)
                for r in ("0", "90", "180", "!0") for q in ("default", "gray")]
    results = []
    threads = [threading.Thread(target=lambda u=u: results.append(site.request(u, timeout=300)[0])) for u in variants]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [200] * len(variants)
    assert site.peak_memory_kb() < (256 + 1 + 64) * 1024
    deadline = time.monotonic() + 10
    while resident() > before + 32 and time.monotonic() < deadline:
        time.sleep(0.2)
    assert resident() <= before + 32, (before, resident())


def test_a_big_collection_is_listed_whole(tmp_path):
    # Two thousand packs in two folders (links of two packs, one turned):
    # each listed with its size, each folder read once for extensions.
    for name, args in (("a", ["--highest", "3"]), ("b", ["--highest", "3", "--rotation", "1"])):
        write_pack(tmp_path / (name + ".pcd"), *args)
    col = tmp_path / "col"
    for k in range(2000):
        folder = col / ("f%d" % (k // 1000))
        folder.mkdir(parents=True, exist_ok=True)
        os.link(tmp_path / ("ab"[k % 2] + ".pcd"), folder / ("img%04d.pcd" % k))
    site = Server(str(col), "--workers", "1")
    try:
        # Over the pages of the list, each linked from the one before.
        images, path = [], "/api/images.json"
        while path:
            page = json.loads(site.get(path)[1])
            images += page["images"]
            path = "/" + page["next"] if "next" in page else None
        assert len(images) == 2000
        sizes = {(i["width"], i["height"]) for i in images}
        assert sizes == {(768, 512), (512, 768)}, sizes
        pick = images[1999]
        assert json.loads(site.get("/" + pick["facts"])[1])["path"] == "f1/img1999.pcd"
    finally:
        site.stop()


class Asking:
    """Clients asking tiles and info.json over keep-alive connections, each
    answer's status kept; a connection the server resets or drops without
    an answer is kept as the error it raised."""

    def __init__(self, site, paths, clients=4):
        self.site, self.paths = site, paths
        self.statuses, self.failures = [], []
        self.going = True
        self.threads = [threading.Thread(target=self.ask, args=(k,)) for k in range(clients)]
        for t in self.threads:
            t.start()

    def ask(self, k):
        c = http.client.HTTPConnection("127.0.0.1", self.site.port, timeout=60)
        n = k
        while self.going:
            path = self.paths[n % len(self.paths)]
            n += 1
            try:
                c.request("GET", path)
                r = c.getresponse()
                r.read()
                self.statuses.append((r.status, path))
            except (OSError, http.client.HTTPException) as e:
                self.failures.append((path, repr(e)))
                c.close()
        c.close()

    def stop(self):
        self.going = False
        for t in self.threads:
            t.join(timeout=120)


@pytest.mark.parametrize("workers", ["1", "3"])
def test_reloads_lose_no_request(tmp_path, workers):
    # Packs come and go while clients keep asking over keep-alive
    # connections and SIGHUP reads the folder again, several times: every
    # answer is the normal one (connections of a replaced worker end with
    # Connection: close, never a reset), and each change shows after its
    # reload.
    col = tmp_path / "col"
    col.mkdir()
    for name in ("keep", "gone0"):
        write_pack(col / (name + ".pcd"), "--highest", "3")
    # One handler thread a process: requests wait in its queue.
    site = Server(str(col), "--workers", workers, "--threads", "1")
    asking = None
    try:
        def status(path):
            return site.request(path)[0]

        def listed():
            return sorted(i["id"] for i in json.loads(site.get("/api/images.json")[1])["images"])
        assert listed() == ["gone0", "keep"]
        write_pack(col / "new0.pcd", "--highest", "3")
        assert listed() == ["gone0", "keep"]  # not before the folder is read again
        def descriptors():
            return len(os.listdir("/proc/%d/fd" % site.proc.pid))
        held = descriptors()  # by the main process: with workers, never a connection
        asking = Asking(site, ["/iiif/3/keep/info.json", "/iiif/3/keep/0,0,256,256/128,/0/default.jpg",
                               "/iiif/3/keep/full/96,/0/default.png", "/api/images.json"])
        def workers_now():
            with open("/proc/%d/task/%d/children" % (site.proc.pid, site.proc.pid)) as f:
                return set(f.read().split())
        present = "gone0"
        for k in range(4):
            if k > 0:
                write_pack(col / ("new%d.pcd" % k), "--highest", "3")
            os.unlink(col / (present + ".pcd"))
            replaced = workers_now()
            site.proc.send_signal(signal.SIGHUP)
            added, removed = "/iiif/3/new%d/info.json" % k, "/iiif/3/%s/info.json" % present
            deadline = time.monotonic() + 60
            # Until the new images answer and the replaced workers have ended
            # (they take connections until SIGHUP reaches them).
            while ((status(added), status(removed)) != (200, 404) or replaced & workers_now()) \
                    and time.monotonic() < deadline:
                time.sleep(0.05)
            assert not replaced & workers_now()
            assert (status(added), status(removed)) == (200, 404)
            site.get("/iiif/3/new%d/full/max/0/default.jpg" % k)
            present = "new%d" % k
        # A folder that cannot be read again leaves what was found before
        # (said before the server stops: SIGHUP is taken before SIGTERM).
        os.rename(col, tmp_path / "away")
        site.proc.send_signal(signal.SIGHUP)
        for _ in range(20):
            assert status("/iiif/3/%s/info.json" % present) == 200
        asking.stop()
        if workers != "1":
            assert descriptors() == held
        assert asking.failures == [], asking.failures[:5]
        assert asking.statuses and all(s == 200 for s, _ in asking.statuses), \
            [a for a in asking.statuses if a[0] != 200][:5]
    finally:
        if asking is not None:
            asking.stop()
        code, err = site.stop()
    assert code == 0 and err.count("(read again)") == 4, err
    assert err.count("(the images found before are served on)") == 1, err


def test_a_pack_checked_once_answers_alike_in_every_worker(tmp_path):
    # The readable resolutions are checked by the first worker to use a
    # pack and shared with the others: every worker answers what one
    # process alone answers, a damaged pack degraded in each, and a pack
    # replaced afterwards is checked anew.
    for name in ("cut", "whole"):
        write_pack(tmp_path / (name + ".pcd"), "--highest", "5", "--seed", "4")
    os.truncate(tmp_path / "cut.pcd", 2_000_000)  # 16Base lost, 4Base whole
    asks = ["/iiif/3/%s/info.json" % i for i in ("cut", "whole")] + \
           ["/iiif/3/%s/0,0,1024,1024/512,/0/default.jpg" % i for i in ("cut", "whole")]

    def answers(site):
        # Each on a connection of its own, many at once, so that they fall to every worker.
        with concurrent.futures.ThreadPoolExecutor(16) as pool:
            got = list(pool.map(lambda p: site.get(p)[1].replace(site.base.encode(), b""), asks * 12))
        return [set(got[k::len(asks)]) for k in range(len(asks))]

    alone = Server(str(tmp_path), "--workers", "1")
    try:
        expected = answers(alone)
    finally:
        alone.stop()
    assert all(len(a) == 1 for a in expected)
    assert [json.loads(next(iter(a)))["width"] for a in expected[:2]] == [1536, 3072]
    site = Server(str(tmp_path), "--workers", "4", "--threads", "1")
    try:
        assert answers(site) == expected
        shutil.copy(tmp_path / "whole.pcd", tmp_path / "new.pcd")
        os.replace(tmp_path / "new.pcd", tmp_path / "cut.pcd")
        after = answers(site)
        assert json.loads(next(iter(after[0])))["width"] == 3072 and len(after[0]) == 1
        assert after[2] == expected[3]
    finally:
        code, err = site.stop()
    assert code == 0, err
