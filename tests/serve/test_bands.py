"""Tiles cut from the shared bands of decoded rows: the pixels of the whole
picture and the bytes a server without bands answers, cold, as the bands
are made and from them, across band edges, for 64Base with its residuals and for turned pictures, at every
rotation, quality and format; many asking at once; a pack replaced or
rewritten in place gives its new pixels; open packs are kept between
requests and closed when replaced and on SIGHUP; memory stays within the
bound."""
import concurrent.futures
import io
import os
import signal
import subprocess
import time

import pytest
from PIL import Image

from harness import DISC_ID, PCDWRITE, SANITIZED, Server, write_sample

B64, TURNED4, BASE = (DISC_ID % n for n in (1, 2, 3))  # 64Base with residuals; 4Base stored turned; Base
TURNED16 = "turned16"  # 16Base stored turned (rotation 3)

# (identifier, region, size, rotation, quality, format). Bands are 32 rows at
# 64Base, 64 at 16Base, 128 at 4Base in colour (more in gray): the regions
# start and end inside bands and cross their edges.
TILES = [
    (B64, "1000,30,512,40", "max", "0", "default", "png"),
    (B64, "5900,4000,244,96", "max", "90", "default", "png"),
    (B64, "2048,96,1024,1024", "512,", "0", "default", "jpg"),
    (B64, "0,0,4096,4096", "256,", "!180", "gray", "png"),
    (B64, "3001,2999,700,301", "!300,300", "270", "bitonal", "png"),
    (TURNED16, "0,0,512,512", "max", "0", "default", "png"),
    (TURNED16, "1500,2900,548,172", "max", "!90", "default", "png"),
    (TURNED16, "100,63,256,130", "max", "180", "gray", "png"),
    (TURNED16, "512,1024,1024,1024", "300,", "0", "default", "webp"),
    (TURNED4, "100,1400,700,136", "max", "0", "default", "png"),
    (TURNED4, "0,0,1024,1536", "!400,400", "90", "default", "tif"),
    (BASE, "700,500,68,12", "max", "0", "default", "png"),
    (BASE, "full", "pct:50", "!270", "gray", "jpg"),
]


def tile_url(ident, region, size, rotation, quality, fmt):
    return "/iiif/3/%s/%s/%s/%s/%s.%s" % (ident, region, size, rotation, quality, fmt)


def write_pack(path, *args):
    subprocess.run([PCDWRITE, "pack", str(path), *args], check=True, stdout=subprocess.DEVNULL)


def pixels(body):
    im = Image.open(io.BytesIO(body))
    return im.mode, im.size, im.tobytes()


@pytest.fixture(scope="module")
def root(tmp_path_factory):
    top = tmp_path_factory.mktemp("bands")
    write_sample(str(top))
    write_pack(top / (TURNED16 + ".pcd"), "--highest", "5", "--rotation", "3", "--seed", "11")
    return str(top)


def checked_stop(s):
    code, err = s.stop()
    assert code == 0 and "ERROR" not in err and "runtime error" not in err, err


@pytest.fixture(scope="module")
def servers(root):
    """Without bands (each tile decodes its own rectangle), with the default
    bands, and with bands of 3 MB, where the bands of colour tiles at 16Base
    and up are dropped as soon as a few others are made."""
    made = [Server(root, "--workers", "1", "--cache", "0", *args)
            for args in (["--band-cache", "0"], [], ["--band-cache", "3", "--threads", "4"])]
    yield made
    for s in made:
        checked_stop(s)


@pytest.mark.parametrize("tile", TILES, ids=lambda t: "%s-%s-%s" % (t[0], t[1], t[4]))
def test_tiles_are_the_bytes_of_a_server_without_bands(servers, tile):
    plain, banded, small = servers
    expected = plain.get(tile_url(*tile))[1]
    for site in (banded, small):
        # Decoded for itself (its bands asked for the first time), then its
        # bands made, then cut from them.
        for _ in ("cold", "made", "kept"):
            assert site.get(tile_url(*tile))[1] == expected


@pytest.mark.parametrize("ident,regions", [
    (B64, ["0,0,512,512", "512,31,512,66", "6000,4064,144,32"]),
    (TURNED16, ["0,0,512,512", "1800,2000,248,65", "2047,3071,1,1"]),
    (TURNED4, ["1000,1000,24,129"]),
])
def test_tiles_are_crops_of_the_whole_picture(servers, ident, regions):
    # The whole picture is decoded on threads in its own bands, never from
    # the shared ones.
    _, banded, _ = servers
    whole = Image.open(io.BytesIO(banded.get(tile_url(ident, "full", "max", "0", "default", "png"))[1]))
    for region in regions:
        x, y, w, h = (int(v) for v in region.split(","))
        tile = Image.open(io.BytesIO(banded.get(tile_url(ident, region, "max", "0", "default", "png"))[1]))
        assert tile.tobytes() == whole.crop((x, y, x + w, y + h)).tobytes(), region


def test_many_asking_for_the_same_bands_at_once(root, servers):
    plain = servers[0]
    site = Server(root, "--workers", "1", "--cache", "0", "--threads", "8")
    try:
        urls = [tile_url(ident, "%d,%d,256,256" % (x, y), "max", "0", q, "png")
                for ident in (B64, TURNED16) for q in ("default", "gray")
                for x, y in ((0, 100), (256, 100), (512, 120), (768, 90))]
        with concurrent.futures.ThreadPoolExecutor(16) as pool:
            got = list(pool.map(lambda u: site.get(u)[1], urls * 2))
        for u, body in zip(urls * 2, got):
            assert body == plain.get(u)[1], u
    finally:
        checked_stop(site)


def one_pack(tmp_path, highest):
    """A folder with one loose pack p.pcd, and a server of it (one process,
    no tile cache)."""
    root = tmp_path / "root"
    root.mkdir()
    pack = root / "p.pcd"
    write_pack(pack, "--highest", highest, "--seed", "1")
    return pack, Server(str(root), "--workers", "1", "--cache", "0")


def test_a_pack_replaced_or_rewritten_in_place_gives_its_new_pixels(tmp_path):
    pack, site = one_pack(tmp_path, "5")
    tile = tile_url("p", "1000,1000,300,200", "max", "0", "default", "png")
    whole = tile_url("p", "full", "max", "0", "default", "png")
    try:
        before = site.get(tile)[1]
        site.get(tile)
        for how, seed in (("replaced", "2"), ("rewritten", "3")):
            new = tmp_path / "new.pcd"
            write_pack(new, "--highest", "5", "--seed", seed)
            if how == "replaced":
                os.replace(new, pack)
            else:
                # The same file, the same size, later: another version of it.
                stamp = os.stat(pack).st_mtime_ns
                with open(pack, "r+b") as f:
                    f.write(new.read_bytes())
                    f.truncate()
                os.utime(pack, ns=(stamp + 10 ** 9, stamp + 10 ** 9))
            after = site.get(tile)[1]
            assert pixels(after) != pixels(before), how
            crop = Image.open(io.BytesIO(site.get(whole)[1])).crop((1000, 1000, 1300, 1200))
            assert pixels(after)[2] == crop.tobytes(), how
            before = after
    finally:
        checked_stop(site)


@pytest.mark.skipif(SANITIZED, reason="the sanitizers' allocator keeps memory by its own rules")
def test_memory_stays_within_the_bound_with_bands(root):
    # Tiles from every band of a 64Base picture (75 MB of bands) through a
    # band cache of 8 MB: the bands in work and those kept stay within it.
    site = Server(root, "--workers", "1", "--threads", "8", "--memory", "256", "--cache", "1",
                  "--band-cache", "8")
    try:
        urls = [tile_url(B64, "%d,%d,512,512" % (x, y), "max", "0", "default", "jpg")
                for y in range(0, 4096, 512) for x in range(0, 6144, 1024)]
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            statuses = list(pool.map(lambda u: site.request(u, timeout=120)[0], urls))
        assert statuses == [200] * len(urls)
        assert site.peak_memory_kb() < (256 + 1 + 8 + 64) * 1024
    finally:
        checked_stop(site)


def open_on(pid, path):
    """How many of the process's descriptors are open on path (also once it
    is replaced: then the link says it is deleted)."""
    folder = "/proc/%d/fd" % pid
    count = 0
    for fd in os.listdir(folder):
        try:
            target = os.readlink(os.path.join(folder, fd))
        except OSError:
            continue
        count += target in (path, path + " (deleted)")
    return count


def test_open_packs_are_kept_closed_when_changed_and_on_reload(tmp_path):
    pack, site = one_pack(tmp_path, "4")
    tile = tile_url("p", "0,0,256,256", "max", "0", "default", "jpg")
    try:
        site.get(tile)
        site.get(tile)
        kept = open_on(site.proc.pid, str(pack))
        assert kept >= 1  # between requests, for the next
        new = tmp_path / "new.pcd"
        write_pack(new, "--highest", "4", "--seed", "2")
        os.replace(new, pack)
        site.get(tile)
        site.get(tile)
        assert open_on(site.proc.pid, str(pack) + " (deleted)") == 0  # the old pack's closed
        assert open_on(site.proc.pid, str(pack)) == kept
        site.proc.send_signal(signal.SIGHUP)
        deadline = time.monotonic() + 30
        while open_on(site.proc.pid, str(pack)) > 0 and time.monotonic() < deadline:
            time.sleep(0.1)
        assert open_on(site.proc.pid, str(pack)) == 0
        site.get(tile)
    finally:
        checked_stop(site)
