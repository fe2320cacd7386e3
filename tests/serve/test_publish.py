"""Publishing: the Presentation 3.0 manifests and collection (checked
against the rules of the Presentation API, then every URL they give fetched),
the public base of ids (fixed, from a trusted proxy's headers, from Host),
and the conformance points of info.json and the image requests."""
import json
import os
import subprocess
import urllib.parse

import pytest
from PIL import ImageChops, ImageStat

from harness import DISC_ID, Server, write_sample

RIGHTS = "http://creativecommons.org/licenses/by/4.0/"
PRESENTATION = "http://iiif.io/api/presentation/3/context.json"


@pytest.fixture(scope="module")
def root(tmp_path_factory):
    root = str(tmp_path_factory.mktemp("publish"))
    write_sample(root)
    loose = os.path.join(root, "scans")
    os.mkdir(loose)
    subprocess.run([os.environ["PCDWRITE"], "pack", os.path.join(loose, "IMG0007.PCD"), "--highest", "3"], check=True)
    return root


@pytest.fixture(scope="module")
def site(root):
    s = Server(root, "--workers", "1", "--rights", RIGHTS, "--attribution", "Lent by the test archive")
    yield s
    code, err = s.stop()
    assert code == 0 and "ERROR" not in err, err


def language_map(v):
    assert isinstance(v, dict) and v, v
    for lang, texts in v.items():
        assert isinstance(lang, str) and isinstance(texts, list) and texts
        assert all(isinstance(t, str) and t for t in texts), v


def check_resource(r, kind):
    assert r["type"] == kind and urllib.parse.urlsplit(r["id"]).scheme in ("http", "https"), r


def check_shared(doc, kind):
    """What every Collection and Manifest must carry."""
    check_resource(doc, kind)
    language_map(doc["label"])
    for m in doc.get("metadata", []):
        assert set(m) == {"label", "value"}
        language_map(m["label"])
        language_map(m["value"])
    if "requiredStatement" in doc:
        language_map(doc["requiredStatement"]["label"])
        language_map(doc["requiredStatement"]["value"])
    for t in doc.get("thumbnail", []):
        check_resource(t, "Image")
        assert t["format"] == "image/jpeg"


def check_manifest(m):
    """The structure Presentation 3.0 requires of a manifest of images."""
    assert m["@context"] == PRESENTATION
    check_shared(m, "Manifest")
    assert m["items"], "a manifest has at least one canvas"
    ids = set()
    for c in m["items"]:
        check_shared(c, "Canvas")
        assert c["id"] not in ids
        ids.add(c["id"])
        assert isinstance(c["width"], int) and isinstance(c["height"], int) and c["width"] > 0 and c["height"] > 0
        (page,) = c["items"]
        check_resource(page, "AnnotationPage")
        (anno,) = page["items"]
        check_resource(anno, "Annotation")
        assert anno["motivation"] == "painting" and anno["target"] == c["id"]
        body = anno["body"]
        check_resource(body, "Image")
        assert (body["width"], body["height"]) == (c["width"], c["height"])
        (service,) = body["service"]
        assert service["type"] == "ImageService3" and service["profile"] == "level2"
    return m


def path_of(url, base):
    assert url.startswith(base + "/"), (url, base)
    return url[len(base):]


def test_collection_lists_every_disc_and_the_loose_packs(site):
    headers, body = site.get("/iiif/collection.json")
    assert headers["content-type"] == 'application/ld+json;profile="%s"' % PRESENTATION
    c = json.loads(body)
    assert c["@context"] == PRESENTATION and c["id"] == site.base + "/iiif/collection.json"
    check_shared(c, "Collection")
    assert [m["id"] for m in c["items"]] == [site.base + "/iiif/manifests/PCDTEST00001.json",
                                             site.base + "/iiif/manifests/loose.json"]
    assert c["items"][0]["label"]["en"][0].startswith("Photo CD PCDTEST00001, written 19")
    for m in c["items"]:
        check_shared(m, "Manifest")
        check_manifest(json.loads(site.get(path_of(m["id"], site.base))[1]))


def test_disc_manifest(site):
    headers, body = site.get("/iiif/manifests/PCDTEST00001.json")
    assert site.request("/iiif/manifests/PCDTEST00001.json", headers={"If-None-Match": headers["etag"]})[0] == 304
    m = check_manifest(json.loads(body))
    assert m["rights"] == RIGHTS
    assert m["requiredStatement"]["value"] == {"en": ["Lent by the test archive"]}
    assert m["partOf"] == [{"id": site.base + "/iiif/collection.json", "type": "Collection"}]
    # One canvas a picture, at its upright size at the highest resolution served.
    assert [(c["label"]["en"][0], c["width"], c["height"]) for c in m["items"]] == [
        ("Image 1", 6144, 4096), ("Image 2", 1024, 1536), ("Image 3", 768, 512)]
    facts = {f["label"]["en"][0]: f["value"]["none"][0] for f in m["items"][0]["metadata"]}
    assert facts["Scan time"].endswith(" UTC") and facts["Scan time"][:2] == "19"
    assert facts["Medium"] == "colour negative" and facts["Photofinisher"] == "TEST LAB"
    assert facts["Scanner"] == "SYNTHETIC WRITER" and facts["Image number"] == "1"
    assert not any(v.isdigit() and len(v) > 6 for v in facts.values()), facts  # no raw stored times
    assert site.base.encode() not in json.dumps(facts).encode()


def test_every_url_of_the_manifests_answers(site):
    for name in ("PCDTEST00001", "loose"):
        m = json.loads(site.get("/iiif/manifests/%s.json" % name)[1])
        for c in m["items"]:
            body = c["items"][0]["items"][0]["body"]
            service = body["service"][0]["id"]
            info = json.loads(site.get(path_of(service, site.base) + "/info.json")[1])
            assert info["id"] == service and (info["width"], info["height"]) == (c["width"], c["height"])
            assert info["rights"] == RIGHTS
            headers, _ = site.get(path_of(c["thumbnail"][0]["id"], site.base))
            assert headers["content-type"] == "image/jpeg"
        # The painted image itself at a small size through its service.
        assert site.picture(path_of(service, site.base) + "/full/96,/0/default.jpg").width == 96


def test_loose_manifest_and_unknown_discs(site):
    m = check_manifest(json.loads(site.get("/iiif/manifests/loose.json")[1]))
    assert [(c["label"]["en"][0], c["width"]) for c in m["items"]] == [("scans/IMG0007.PCD", 768)]
    for path in ("/iiif/manifests/NOSUCH.json", "/iiif/manifests/.json", "/iiif/manifests/PCDTEST00001"):
        assert site.request(path)[0] == 404, path


def test_discs_sharing_a_serial_or_without_one(tmp_path):
    # Two copies of one disc, and a third without its information file.
    for name in ("a", "b", "c"):
        write_sample(str(tmp_path / name))
    os.remove(str(tmp_path / "c" / "disc" / "photo_cd" / "info.pcd"))
    s = Server(str(tmp_path), "--workers", "1")
    try:
        c = json.loads(s.get("/iiif/collection.json")[1])
        ids = [m["id"][len(s.base):] for m in c["items"]]
        assert ids == ["/iiif/manifests/PCDTEST00001.json", "/iiif/manifests/b~disc.json",
                       "/iiif/manifests/c~disc.json"], ids
        assert [m["label"]["en"][0].split(",")[0] for m in c["items"]] == [
            "Photo CD PCDTEST00001", "Photo CD PCDTEST00001", "Photo CD in c/disc"]
        services = set()
        for path in ids:
            m = check_manifest(json.loads(s.get(path)[1]))
            assert len(m["items"]) == 3
            services |= {c["items"][0]["items"][0]["body"]["service"][0]["id"] for c in m["items"]}
        assert len(services) == 9  # every picture its own service
    finally:
        assert s.stop()[0] == 0


def test_a_folder_without_discs_has_no_disc_manifests(tmp_path):
    subprocess.run([os.environ["PCDWRITE"], "pack", str(tmp_path / "a.pcd"), "--highest", "3"], check=True)
    s = Server(str(tmp_path), "--workers", "1")
    try:
        c = json.loads(s.get("/iiif/collection.json")[1])
        assert [m["id"] for m in c["items"]] == [s.base + "/iiif/manifests/loose.json"]
        assert "rights" not in c and "requiredStatement" not in c
        assert s.request("/iiif/manifests/PCDTEST00001.json")[0] == 404
    finally:
        assert s.stop()[0] == 0


INFO = "/iiif/3/%s/info.json" % (DISC_ID % 3)
PROXIED = {"X-Forwarded-Proto": "https", "X-Forwarded-Host": "images.example.org",
           "X-Forwarded-Prefix": "/pcd/"}


@pytest.mark.parametrize("args,headers,expected", [
    # Without a rule only Host enters an id; forwarding headers are ignored.
    ((), {"Host": "pictures.test:8080"}, "http://pictures.test:8080"),
    ((), dict(PROXIED, Host="pictures.test"), "http://pictures.test"),
    ((), {"Host": "[::1]:81"}, "http://[::1]:81"),
    # A trusted proxy: its scheme, host and prefix (the nearest the client first).
    (("--trust-proxy",), dict(PROXIED, Host="inner:1"), "https://images.example.org/pcd"),
    (("--trust-proxy",), {"Host": "inner:1", "X-Forwarded-Proto": "https, http"}, "https://inner:1"),
    (("--trust-proxy",), {"Host": "inner", "Forwarded": 'for=1.2.3.4;proto=https;host="a.test:8443", proto=http'},
     "https://a.test:8443"),
    # A fixed base wins over everything the request says.
    (("--base-url", "https://archive.test/iiif-root/", "--trust-proxy"), dict(PROXIED, Host="x"),
     "https://archive.test/iiif-root"),
])
def test_public_base_of_ids(root, args, headers, expected):
    s = Server(root, "--workers", "1", *args)
    try:
        info = json.loads(s.get(INFO, headers=headers)[1])
        assert info["id"] == expected + "/iiif/3/" + DISC_ID % 3
        m = json.loads(s.get("/iiif/manifests/PCDTEST00001.json", headers=headers)[1])
        assert m["id"] == expected + "/iiif/manifests/PCDTEST00001.json"
        assert all(c["id"].startswith(expected + "/") for c in m["items"])
        status, h, _ = s.request("/iiif/3/%s" % (DISC_ID % 3), headers=headers)
        assert status == 303 and h["location"] == expected + INFO
    finally:
        assert s.stop()[0] == 0


@pytest.mark.parametrize("args,headers", [
    ((), {"Host": "a b"}), ((), {"Host": "evil.test/x"}), ((), {"Host": "x:99999"}), ((), {"Host": "x:"}),
    ((), {"Host": "\"><script>"}),
    (("--trust-proxy",), {"Host": "x", "X-Forwarded-Host": "a/b"}),
    (("--trust-proxy",), {"Host": "x", "X-Forwarded-Proto": "javascript"}),
    (("--trust-proxy",), {"Host": "x", "X-Forwarded-Prefix": "/a/../b"}),
    (("--trust-proxy",), {"Host": "x", "X-Forwarded-Prefix": "no-slash"}),
])
def test_malformed_hosts_are_refused(root, args, headers):
    s = Server(root, "--workers", "1", *args)
    try:
        assert s.request(INFO, headers=headers)[0] == 400
        assert s.request("/iiif/collection.json", headers=headers)[0] == 400
    finally:
        assert s.stop()[0] == 0


def test_two_hosts_are_refused(site):
    import socket
    with socket.create_connection(("127.0.0.1", site.port), timeout=30) as c:
        c.sendall(("GET %s HTTP/1.1\r\nHost: a.test\r\nHost: b.test\r\nConnection: close\r\n\r\n" % INFO).encode())
        answer = b""
        while chunk := c.recv(65536):
            answer += chunk
    assert answer.startswith(b"HTTP/1.1 400"), answer[:100]


@pytest.mark.parametrize("args,message", [
    (("--base-url", "ftp://x"), "http:// or https://"),
    (("--base-url", "https://"), "no valid host"),
    (("--base-url", "https://a b/"), "no valid host"),
    (("--base-url", "https://a/b?c"), "path takes"),
    (("--rights", "not a url"), "--rights takes"),
    (("--rights", "http://x/\"y"), "--rights takes"),
    (("--max-res", "huge"), "unknown resolution"),
])
def test_bad_publishing_options(root, args, message):
    r = subprocess.run([os.environ["PCDTOOL"], "serve", root, "--port", "0", *args], capture_output=True, text=True,
                       timeout=30)
    assert r.returncode == 2 and message in r.stderr, r.stderr


def test_info_json_conformance(site):
    headers, body = site.get(INFO)
    assert headers["content-type"] == 'application/ld+json;profile="http://iiif.io/api/image/3/context.json"'
    assert site.get(INFO, headers={"Accept": "application/json"})[0]["content-type"] == "application/json"
    info = json.loads(body)
    assert "profileLinkHeader" in info["extraFeatures"] and "sizeUpscaling" in info["extraFeatures"]
    assert info["rights"] == RIGHTS
    etag = headers["etag"]
    assert "max-age" in headers["cache-control"] and headers["last-modified"]
    assert site.request(INFO, headers={"If-None-Match": etag})[0] == 304
    # The id is part of what the validator covers.
    assert site.get(INFO, headers={"Host": "other.test"})[0]["etag"] != etag
    image = site.get("/iiif/3/%s/full/96,/0/default.jpg" % (DISC_ID % 3))[0]
    assert image["link"] == '<http://iiif.io/api/image/3/level2.json>;rel="profile"'


def test_preflight(site):
    status, headers, _ = site.request(INFO, method="OPTIONS", headers={
        "Origin": "http://viewer.test", "Access-Control-Request-Method": "GET",
        "Access-Control-Request-Headers": "if-none-match, x-custom"})
    assert status in (200, 204)
    assert headers["access-control-allow-origin"] == "*"
    assert "GET" in headers["access-control-allow-methods"]
    assert headers["access-control-allow-headers"] == "if-none-match, x-custom"
    status, headers, _ = site.request(INFO, method="OPTIONS", headers={"Access-Control-Request-Headers": "a\tb"})
    assert "If-None-Match" in headers["access-control-allow-headers"]


def test_webp_images_and_tiles(site):
    assert "webp" in json.loads(site.get(INFO)[1])["extraFormats"]
    for path, size in (("full/max/0/default.webp", (768, 512)), ("256,0,512,512/256,/90/gray.webp", (256, 256))):
        headers, body = site.get("/iiif/3/%s/%s" % (DISC_ID % 3, path))
        assert headers["content-type"] == "image/webp" and body[:4] == b"RIFF" and body[8:12] == b"WEBP"
        im = site.picture("/iiif/3/%s/%s" % (DISC_ID % 3, path))
        assert im.format == "WEBP" and im.size == size
    # Lossy, but the same picture as the PNG of the same request.
    png = site.picture("/iiif/3/%s/full/max/0/default.png" % (DISC_ID % 3)).convert("RGB")
    webp = site.picture("/iiif/3/%s/full/max/0/default.webp" % (DISC_ID % 3)).convert("RGB")
    assert max(ImageStat.Stat(ImageChops.difference(png, webp)).mean) < 4


@pytest.mark.parametrize("path,status", [
    ("full/max/0/default.gif", 400), ("full/max/0/default.jp2", 400),
    ("pct:.5,0,50,50/max/0/default.png", 200), ("full/pct:.5/0/default.png", 200),
    ("pct:.,0,50,50/max/0/default.png", 400),
])
def test_formats_and_percentages(site, path, status):
    assert site.request("/iiif/3/%s/%s" % (DISC_ID % 3, path))[0] == status


def test_max_res_and_no_upscale(root):
    s = Server(root, "--workers", "1", "--max-res", "16base", "--no-upscale")
    try:
        info = json.loads(s.get("/iiif/3/%s/info.json" % (DISC_ID % 1))[1])
        assert (info["width"], info["height"]) == (3072, 2048) and info["maxArea"] == 3072 * 2048
        assert info["sizes"][-1] == {"width": 3072, "height": 2048}
        assert "sizeUpscaling" not in info["extraFeatures"]
        assert s.picture("/iiif/3/%s/full/max/0/default.jpg" % (DISC_ID % 1)).size == (3072, 2048)
        assert s.request("/iiif/3/%s/full/3073,/0/default.jpg" % (DISC_ID % 1))[0] == 400
        assert s.request("/iiif/3/%s/full/^max/0/default.jpg" % (DISC_ID % 3))[0] == 400
        assert s.request("/iiif/3/%s/full/^100,/0/default.jpg" % (DISC_ID % 3))[0] == 400
        m = json.loads(s.get("/iiif/manifests/PCDTEST00001.json")[1])
        assert (m["items"][0]["width"], m["items"][0]["height"]) == (3072, 2048)
        # Below the cap nothing changes.
        assert s.picture("/iiif/3/%s/full/max/0/default.jpg" % (DISC_ID % 3)).size == (768, 512)
    finally:
        assert s.stop()[0] == 0
