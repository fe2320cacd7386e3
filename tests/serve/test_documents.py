"""The documents of a big collection: the viewer's list in pages linked one
to the next, the loose packs in manifests of at most 1000 canvases listed by
the collection, each document made once for a reading of the folder (not
at every request, not once for each of many requests at once), and the
memory of many requests at once within the server's bound. A few thousand
hard links of one pack make the collection."""
import concurrent.futures
import contextlib
import json
import os
import signal
import subprocess
import time

import pytest

from harness import SANITIZED, Server, write_sample
from test_publish import check_manifest, check_shared, path_of

LOOSE = 2500
PAGE = 1000


def link_packs(root, folder, count, first=0):
    """count hard links below root/folder (IMG00000.PCD, ...) of one pack beside root."""
    os.makedirs(os.path.join(root, folder), exist_ok=True)
    pack = root + ".pcd"
    if not os.path.exists(pack):
        subprocess.run([os.environ["PCDWRITE"], "pack", pack, "--highest", "3"], check=True)
    for i in range(first, first + count):
        os.link(pack, os.path.join(root, folder, "IMG%05d.PCD" % i))


def link_discs(sample, root, count):
    """count copies of the sample disc below sample (sample/disc) in
    root/discs, each file a hard link."""
    for k in range(count):
        for folder, _, files in os.walk(os.path.join(sample, "disc")):
            to = os.path.join(root, "discs", "d%04d" % k, os.path.relpath(folder, sample))
            os.makedirs(to)
            for f in files:
                os.link(os.path.join(folder, f), os.path.join(to, f))


@pytest.fixture(scope="module")
def root(tmp_path_factory):
    root = os.path.join(str(tmp_path_factory.mktemp("documents")), "root")
    write_sample(root)
    link_packs(root, "loose/scans", LOOSE)
    return root


@contextlib.contextmanager
def serving(root, *args):
    """A server of root; it ends cleanly, with no error said."""
    s = Server(root, *args)
    try:
        yield s
    finally:
        code, err = s.stop()
        assert code == 0 and "ERROR" not in err, err


@pytest.fixture(scope="module")
def site(root):
    with serving(root, "--workers", "1") as s:
        yield s


def reads(server):
    """The read calls the server's process has made so far."""
    with open("/proc/%d/io" % server.proc.pid) as f:
        return int(dict(line.split(": ") for line in f.read().splitlines())["syscr"])


def test_list_pages_walk_every_picture_once(site):
    seen, path, pages = [], "/api/images.json", 0
    while path:
        page = json.loads(site.get(path)[1])
        pages += 1
        assert page["page"] == pages and page["pages"] == 3 and page["total"] == LOOSE + 3
        assert len(page["images"]) <= PAGE
        assert page.get("previous") == (None if pages == 1 else
                                        "api/images.json" + ("?page=%d" % (pages - 1) if pages > 2 else ""))
        seen += [i["id"] for i in page["images"]]
        path = "/" + page["next"] if "next" in page else None
    assert pages == 3 and len(seen) == len(set(seen)) == LOOSE + 3
    assert sum(1 for i in seen if i.startswith("loose~scans~")) == LOOSE


def test_loose_packs_split_into_manifests(site):
    c = json.loads(site.get("/iiif/collection.json")[1])
    loose = [m for m in c["items"] if "/loose" in m["id"]]
    assert [path_of(m["id"], site.base) for m in loose] == [
        "/iiif/manifests/loose.json", "/iiif/manifests/loose/2.json", "/iiif/manifests/loose/3.json"]
    assert [m["label"]["en"][0] for m in loose] == [
        "Image packs outside a disc (%s of %d)" % (r, LOOSE) for r in ("1–1000", "1001–2000", "2001–2500")]
    # Every loose pack a canvas once, in the manifest its entry in the list names.
    canvases = {}
    for m in loose:
        manifest = check_manifest(json.loads(site.get(path_of(m["id"], site.base))[1]))
        assert manifest["id"] == m["id"] and manifest["label"] == m["label"]
        assert len(manifest["items"]) <= PAGE
        assert manifest["thumbnail"][0]["id"] == m["thumbnail"][0]["id"]
        for canvas in manifest["items"]:
            assert canvas["id"] not in canvases
            canvases[canvas["id"]] = path_of(m["id"], site.base)[1:]
    assert len(canvases) == LOOSE
    path = "/api/images.json"
    while path:
        page = json.loads(site.get(path)[1])
        for i in page["images"]:
            if i["manifest"].startswith("iiif/manifests/loose"):
                assert canvases[site.base + "/iiif/canvas/" + i["id"]] == i["manifest"], i
        path = "/" + page["next"] if "next" in page else None


def test_many_manifests_go_in_collections_of_a_page(tmp_path):
    # 1001 discs and the loose packs' manifest: two collections of them.
    root = str(tmp_path / "root")
    write_sample(str(tmp_path))
    link_discs(str(tmp_path), root, 1001)
    link_packs(root, "scans", 2)
    with serving(root, "--workers", "2") as s:
        top = json.loads(s.get("/iiif/collection.json")[1])
        check_shared(top, "Collection")
        assert [(path_of(c["id"], s.base), c["type"], c["label"]["en"][0]) for c in top["items"]] == [
            ("/iiif/collections/1.json", "Collection", "Photo CD images (manifests 1–1000 of 1002)"),
            ("/iiif/collections/2.json", "Collection", "Photo CD images (manifests 1001–1002 of 1002)")]
        manifests = []
        for c in top["items"]:
            part = json.loads(s.get(path_of(c["id"], s.base))[1])
            check_shared(part, "Collection")
            assert part["@context"] == top["@context"] and part["id"] == c["id"] and part["label"] == c["label"]
            assert part["partOf"] == [{"id": top["id"], "type": "Collection"}]
            assert all(m["type"] == "Manifest" for m in part["items"])
            manifests += [m["id"] for m in part["items"]]
        assert len(manifests) == len(set(manifests)) == 1002
        assert manifests[-1] == s.base + "/iiif/manifests/loose.json"
        check_manifest(json.loads(s.get(path_of(manifests[500], s.base))[1]))
        for path in ("/iiif/collections/3.json", "/iiif/collections/0.json", "/iiif/collections/01.json"):
            assert s.request(path)[0] == 404, path


@pytest.mark.parametrize("path,status", [
    ("/api/images.json?page=3", 200), ("/api/images.json?page=4", 404), ("/api/images.json?page=0", 400),
    ("/api/images.json?page=02", 400), ("/api/images.json?page=x", 400), ("/api/images.json?page=", 400),
    ("/api/images.json?page=99999999999", 400), ("/api/images.json?other=1", 200),
    ("/iiif/manifests/loose/3.json", 200), ("/iiif/manifests/loose/4.json", 404),
    ("/iiif/manifests/loose/1.json", 404), ("/iiif/manifests/loose/02.json", 404),
    ("/iiif/manifests/PCDTEST00001/2.json", 404), ("/iiif/manifests/NOSUCH/2.json", 404),
    ("/iiif/collections/1.json", 404),  # a collection of a few manifests lists them itself
])
def test_pages_that_are_not_there(site, path, status):
    assert site.request(path)[0] == status, path


def test_documents_are_made_once(root):
    with serving(root, "--workers", "1") as site:  # one that has made none yet
        made_once(site)


def made_once(site):
    # The first request for a manifest opens its packs; those after it open none.
    before = reads(site)
    first_headers, first = site.get("/iiif/manifests/loose/2.json")
    making = reads(site) - before
    assert making >= PAGE, making  # at least a read of each pack
    before = reads(site)
    for _ in range(10):
        headers, body = site.get("/iiif/manifests/loose/2.json")
        assert body == first and headers["etag"] == first_headers["etag"]
    assert reads(site) - before < making / 10, reads(site) - before
    assert site.request("/iiif/manifests/loose/2.json", headers={"If-None-Match": first_headers["etag"]})[0] == 304
    # Many at once for one not yet made: it is made once, for all of them.
    before = reads(site)
    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        bodies = list(pool.map(lambda _: site.get("/iiif/manifests/loose/3.json")[1], range(16)))
    assert len(set(bodies)) == 1
    assert reads(site) - before < 2 * making * (LOOSE - 2 * PAGE) / PAGE, reads(site) - before
    # Another base: the same document with its own ids and validator, made from the same making.
    before = reads(site)
    headers, body = site.get("/iiif/manifests/loose/2.json", headers={"Host": "archive.test"})
    assert reads(site) - before < making / 10
    assert headers["etag"] != first_headers["etag"]
    assert body == first.replace(site.base.encode(), b"http://archive.test")


def test_memory_stays_bounded_under_many_documents_at_once(root):
    # Every request a base of its own: none is served from another's answer
    # (as many at once as stay well below the connections a client may hold).
    with serving(root, "--workers", "1", "--memory", "256", "--cache", "16", "--band-cache", "0") as s:
        paths = ["/iiif/manifests/loose.json", "/iiif/manifests/loose/2.json", "/iiif/collection.json",
                 "/api/images.json", "/api/images.json?page=2"]

        def ask(n):
            path = paths[n % len(paths)]
            status, _, body = s.request(path, headers={"Host": "host%d.test" % n})
            assert status == 200 and len(body) > 1000, (path, status)
        with concurrent.futures.ThreadPoolExecutor(24) as pool:
            list(pool.map(ask, range(480)))
        peak_mb = s.peak_memory_kb() / 1024
        if not SANITIZED:  # the sanitizers' allocator keeps memory by its own rules
            assert peak_mb < 256 + 16 + 64, peak_mb


def test_a_reading_again_makes_the_documents_anew(tmp_path):
    link_packs(str(tmp_path / "root"), "scans", 2)
    with serving(str(tmp_path / "root"), "--workers", "2") as s:
        before = s.get("/iiif/manifests/loose.json")[0]["etag"]
        assert json.loads(s.get("/api/images.json")[1])["total"] == 2
        link_packs(str(tmp_path / "root"), "scans", 1, first=2)
        s.proc.send_signal(signal.SIGHUP)
        deadline = time.monotonic() + 60
        while json.loads(s.get("/api/images.json")[1])["total"] != 3:
            assert time.monotonic() < deadline, "the added pack never appeared"
            time.sleep(0.1)
        # Every worker's answers are of the new reading.
        for _ in range(8):
            headers, body = s.get("/iiif/manifests/loose.json")
            assert len(json.loads(body)["items"]) == 3 and headers["etag"] != before
