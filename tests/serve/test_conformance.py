"""Every parameter form of the image requests against the tool's own
decoding, info.json, validators, thumbnails and the viewer's files."""
import email.utils
import json
import os
import subprocess
import tempfile

import pytest
from PIL import Image, ImageChops, ImageStat

from harness import DISC_ID, Server, convert, write_sample

T = Image.Transpose
# IIIF rotation -> the same turn in PIL's terms (mirror left-right first).
ORIENTATIONS = {
    "0": [], "90": [T.ROTATE_270], "180": [T.ROTATE_180], "270": [T.ROTATE_90],
    "!0": [T.FLIP_LEFT_RIGHT], "!90": [T.FLIP_LEFT_RIGHT, T.ROTATE_270],
    "!180": [T.FLIP_LEFT_RIGHT, T.ROTATE_180], "!270": [T.FLIP_LEFT_RIGHT, T.ROTATE_90],
}


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    root = str(tmp_path_factory.mktemp("serve"))
    images = write_sample(root)
    s = Server(root, "--workers", "1")
    s.root = root
    s.pack = lambda n: os.path.join(images, "img%04d.pcd" % n)
    s.wholes = {}
    yield s
    code, err = s.stop()
    assert code == 0 and "ERROR" not in err and "runtime error" not in err, err


def whole(site, n, *args):
    key = (n,) + args
    if key not in site.wholes:
        site.wholes[key] = convert(site.pack(n), *args)
    return site.wholes[key]


def url(n, region="full", size="max", rotation="0", quality="default", fmt="png"):
    return "/iiif/3/%s/%s/%s/%s/%s.%s" % (DISC_ID % n, region, size, rotation, quality, fmt)


def same(a, b):
    return a.size == b.size and a.mode == b.mode and a.tobytes() == b.tobytes()


def mean_difference(a, b):
    return max(ImageStat.Stat(ImageChops.difference(a.convert("RGB"), b.convert("RGB"))).mean)


@pytest.mark.parametrize("n,width,height,factors", [
    (1, 6144, 4096, [1, 2, 4, 8, 16, 32]),  # 64Base from the extension files
    (2, 1024, 1536, [1, 2, 4, 8]),           # 4Base stored turned, served upright
    (3, 768, 512, [1, 2, 4]),
])
def test_info(site, n, width, height, factors):
    headers, body = site.get("/iiif/3/%s/info.json" % (DISC_ID % n))
    info = json.loads(body)
    assert info["@context"] == "http://iiif.io/api/image/3/context.json"
    assert info["id"] == site.base + "/iiif/3/" + DISC_ID % n
    assert (info["type"], info["protocol"], info["profile"]) == (
        "ImageService3", "http://iiif.io/api/image", "level2")
    assert (info["width"], info["height"]) == (width, height)
    assert info["sizes"] == [{"width": width // k, "height": height // k} for k in reversed(factors)]
    assert info["tiles"] == [{"width": 512, "height": 512, "scaleFactors": factors}]
    assert "tif" in info["extraFormats"] and "gray" in info["extraQualities"]
    assert 'rel="http://www.w3.org/ns/json-ld#context"' in headers["link"]
    assert headers["access-control-allow-origin"] == "*"
    status, headers, _ = site.request("/iiif/3/%s" % (DISC_ID % n))
    assert status == 303 and headers["location"].endswith("/info.json")


@pytest.mark.parametrize("n", [1, 2, 3])
def test_whole_equals_convert(site, n):
    assert same(site.picture(url(n)), whole(site, n))


@pytest.mark.parametrize("n,region", [
    (1, "0,0,512,512"), (1, "1000,777,513,301"), (1, "5900,3900,500,500"),
    (1, "pct:10,20,30,40"), (1, "square"), (2, "100,1400,700,500"), (2, "square"), (3, "767,511,1,1"),
])
def test_region_is_crop_of_whole(site, n, region):
    full = whole(site, n)
    w, h = full.size
    if region == "square":
        side = min(w, h)
        box = ((w - side) // 2, (h - side) // 2, (w - side) // 2 + side, (h - side) // 2 + side)
    elif region.startswith("pct:"):
        x, y, rw, rh = (float(v) for v in region[4:].split(","))
        r = lambda v: int(v + 0.5)
        box = (r(x * w / 100), r(y * h / 100), r(min(100, x + rw) * w / 100), r(min(100, y + rh) * h / 100))
    else:
        x, y, rw, rh = (int(v) for v in region.split(","))
        box = (x, y, min(w, x + rw), min(h, y + rh))
    assert same(site.picture(url(n, region)), full.crop(box))


@pytest.mark.parametrize("factor,res", [(2, "16base"), (4, "4base"), (8, "base"), (32, "base/16")])
def test_tiles_come_from_the_resolution_of_their_size(site, factor, res):
    # A tile at a scale factor is the same rectangle of the stored resolution.
    x, y = (512 * factor, 512 * factor // 2) if factor <= 4 else (0, 0)
    width = min(512 * factor, 6144 - x) // factor  # edge tiles are narrower, as viewers ask them
    tile = site.picture(url(1, "%d,%d,%d,%d" % (x, y, 512 * factor, 512 * factor), "%d," % width))
    lower = whole(site, 1, "--res", res)
    box = (x // factor, y // factor, min(lower.width, x // factor + 512), min(lower.height, y // factor + 512))
    assert same(tile, lower.crop(box))


@pytest.mark.parametrize("n", [2, 3])
@pytest.mark.parametrize("rotation", list(ORIENTATIONS))
def test_turned_and_mirrored(site, n, rotation):
    expected = whole(site, n)
    for op in ORIENTATIONS[rotation]:
        expected = expected.transpose(op)
    assert same(site.picture(url(n, rotation=rotation)), expected)


def test_gray_and_bitonal(site):
    gray = whole(site, 3, "--format", "gray")
    assert same(site.picture(url(3, quality="gray")), gray)
    assert same(site.picture(url(3, quality="bitonal")), gray.point(lambda v: 255 if v >= 128 else 0))
    # 64Base from the extension files, a rectangle and turned.
    crop = convert(site.pack(1), "--format", "gray", "--rect", "600,300,640,480")
    assert same(site.picture(url(1, "600,300,640,480", rotation="!90", quality="gray")),
                crop.transpose(T.FLIP_LEFT_RIGHT).transpose(T.ROTATE_270))
    assert same(site.picture(url(3, quality="color")), whole(site, 3))


@pytest.mark.parametrize("size,width,height", [
    ("max", 768, 512), ("384,", 384, 256), (",256", 384, 256), ("pct:50", 384, 256),
    ("200,100", 200, 100), ("!200,200", 200, 133), ("!1000,1000", 768, 512),
    ("^1000,", 1000, 667), ("^,1000", 1500, 1000), ("^pct:150", 1152, 768), ("^!1000,1000", 1000, 667),
    ("^200,300", 200, 300),
])
def test_size_forms(site, size, width, height):
    assert site.picture(url(3, size=size)).size == (width, height)


def test_upscaling_to_the_limits(site):
    info = json.loads(site.get("/iiif/3/%s/info.json" % (DISC_ID % 3))[1])
    im = site.picture(url(3, "0,0,64,32", "^max", fmt="jpg"))
    assert im.width * im.height <= info["maxArea"] and im.width == 2 * im.height
    assert im.width * im.height > info["maxArea"] * 0.99


def test_scaling_filters(site):
    # Reduced and enlarged with proper filters: close to PIL's own.
    base = whole(site, 3)
    reduced = site.picture(url(3, size="500,"))
    assert reduced.size == (500, 333)
    assert mean_difference(reduced, base.resize((500, 333), Image.LANCZOS)) < 3
    enlarged = site.picture(url(3, "100,100,100,100", "^250,"))
    assert mean_difference(enlarged, base.crop((100, 100, 200, 200)).resize((250, 250), Image.BICUBIC)) < 3
    # The same pixels whether the picture was reduced from 16Base or from 64Base.
    assert mean_difference(site.picture(url(1, size="1000,")), site.picture(url(1, "0,0,6144,4096", "1000,"))) == 0


def test_formats(site):
    png = site.picture(url(3))
    headers, body = site.get(url(3, fmt="tif"))
    assert headers["content-type"] == "image/tiff" and body[:4] in (b"II*\0", b"MM\0*")
    assert same(Image.open(__import__("io").BytesIO(body)).convert("RGB"), png)
    headers, body = site.get(url(3, fmt="jpg"))
    assert headers["content-type"] == "image/jpeg" and body[:2] == b"\xff\xd8"
    assert mean_difference(Image.open(__import__("io").BytesIO(body)), png) < 3
    assert site.get(url(3))[0]["content-type"] == "image/png"


@pytest.mark.parametrize("path,status", [
    ("/iiif/3/NOSUCH-0001/info.json", 404),
    ("/iiif/3/NOSUCH-0001/full/max/0/default.jpg", 404),
    (url(3, "0,0,0,10"), 400), (url(3, "10,10,10"), 400), (url(3, "a,b,c,d"), 400),
    (url(3, "-1,0,10,10"), 400), (url(3, "768,0,10,10"), 400), (url(3, "pct:100,0,10,10"), 400),
    (url(3, "pct:1e2,0,1,1"), 400), (url(3, "whole"), 400),
    (url(3, size="full"), 400), (url(3, size="769,"), 400), (url(3, size=",513"), 400),
    (url(3, size="pct:101"), 400), (url(3, size="pct:0"), 400), (url(3, size="0,"), 400),
    (url(3, size="!100,"), 400), (url(3, size=","), 400), (url(3, size="99999999999,"), 400),
    (url(3, size="^9000,"), 400), (url(3, size="^8192,8192"), 400), (url(3, size="^^max"), 400),
    (url(3, rotation="45"), 400), (url(3, rotation="-90"), 400), (url(3, rotation="!"), 400),
    (url(3, rotation="361"), 400), (url(3, rotation="90.5"), 400),
    (url(3, quality="best"), 400), (url(3, fmt="bmp"), 400), (url(3, fmt="gif"), 400),
    (url(3, fmt="jp2"), 400), ("/iiif/3/%s/full/max/0/default" % (DISC_ID % 3), 400),
    ("/iiif/3/%s/full/max/0" % (DISC_ID % 3), 404), ("/nothing/here", 404),
])
def test_errors(site, path, status):
    assert site.request(path)[0] == status


def test_validators_and_head(site):
    path = url(3, "0,0,256,256", fmt="jpg")
    headers, body = site.get(path)
    etag, modified = headers["etag"], headers["last-modified"]
    assert site.request(path, headers={"If-None-Match": etag})[0] == 304
    assert site.request(path, headers={"If-None-Match": '"other"'})[0] == 200
    assert site.request(path, headers={"If-Modified-Since": modified})[0] == 304
    assert site.request(path, headers={"If-Modified-Since": email.utils.formatdate(0, usegmt=True)})[0] == 200
    assert site.request(url(3, "0,0,256,255", fmt="jpg"), headers={"If-None-Match": etag})[0] == 200
    status, head, nothing = site.request(path, method="HEAD")
    assert status == 200 and nothing == b"" and head["etag"] == etag
    assert site.get(path)[1] == body  # from the cache, the same bytes


def test_thumbnails_come_from_the_overview(site):
    with tempfile.TemporaryDirectory() as d:
        overview = os.path.join(site.root, "disc", "photo_cd", "overview.pcd")
        subprocess.run([os.environ["PCDTOOL"], "thumbs", overview, "-o", d, "--type", "png"], check=True,
                       stdout=subprocess.DEVNULL)
        for n in (1, 2, 3):
            thumb = site.picture("/thumbs/%s.jpg" % (DISC_ID % n))
            expected = Image.open(os.path.join(d, "img%04d.png" % n))
            assert thumb.size == expected.size and mean_difference(thumb, expected) < 3


def test_loose_packs_are_named_by_their_path(tmp_path):
    loose = tmp_path / "scans" / "a b"
    loose.mkdir(parents=True)
    subprocess.run([os.environ["PCDWRITE"], "pack", str(loose / "IMG0001.PCD"), "--highest", "3"], check=True)
    s = Server(str(tmp_path), "--workers", "1")
    try:
        ids = [i["id"] for i in json.loads(s.get("/api/images.json")[1])["images"]]
        assert ids == ["scans~a_b~IMG0001"]
        assert s.picture(url(0, fmt="png").replace(DISC_ID % 0, ids[0])).size == (768, 512)
    finally:
        assert s.stop()[0] == 0


def test_viewer_files_and_list(site):
    headers, page = site.get("/")
    assert headers["content-type"].startswith("text/html") and b"viewer.js" in page
    site.get("/viewer.js")
    site.get("/osd/openseadragon.min.js")
    body = site.get("/api/images.json")[1]
    images = json.loads(body)["images"]
    assert [i["id"] for i in images] == [DISC_ID % n for n in (1, 2, 3)]
    assert images[0]["disc"]["serial"] == "PCDTEST00001" and "pack" not in images[1]
    # Each pack's record on its own, named by its path below the folder.
    facts = site.get("/" + images[1]["facts"])[1]
    assert json.loads(facts)["upright_transform"] == 4 and site.root.encode() not in facts
    assert site.request("/api/images/nothing.json")[0] == 404
    assert site.root.encode() not in body  # no path of the server's own


def test_answers_made_at_once_are_each_right(site):
    # Threads of one process encode PNG and TIFF at the same time.
    import concurrent.futures
    full = whole(site, 1)
    jobs = [("%d,%d,1200,900" % (600 * k, 300 * k), fmt) for k in range(8) for fmt in ("png", "tif")]
    with concurrent.futures.ThreadPoolExecutor(len(jobs)) as pool:
        got = list(pool.map(lambda j: site.picture(url(1, j[0], fmt=j[1])), jobs))
    for (region, _), im in zip(jobs, got):
        x, y, w, h = (int(v) for v in region.split(","))
        assert same(im.convert("RGB"), full.crop((x, y, x + w, y + h)))
