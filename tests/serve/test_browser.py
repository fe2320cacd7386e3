"""The viewer page in a real browser: headless Chromium, driven through
chromedriver's WebDriver protocol, opens the list of thumbnails, then one
image's deep-zoom view, zooms in, and the tiles it asked for came back 200
and the screenshot shows the picture. Exits 77 (skipped) when there is no
browser on the machine."""
import base64
import io
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

CHROMIUM = "/usr/bin/chromium"
if not os.path.exists(CHROMIUM):
    print("no browser at " + CHROMIUM)
    sys.exit(77)

from PIL import Image, ImageChops, ImageStat  # noqa: E402

from harness import DISC_ID, SANITIZED, Server, write_sample  # noqa: E402

DIRECT = urllib.request.build_opener(urllib.request.ProxyHandler({}))
WAIT = 120 if SANITIZED else 40


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Browser:
    def __init__(self, profile):
        self.port = free_port()
        self.driver = subprocess.Popen(["chromedriver", "--port=%d" % self.port],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.base = "http://127.0.0.1:%d" % self.port
        for _ in range(100):
            try:
                if self.call("GET", "/status")["ready"]:
                    break
            except OSError:
                time.sleep(0.1)
        args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--user-data-dir=" + profile, "--window-size=1200,900",
                # Traffic only to the loopback address.
                "--no-proxy-server", "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"]
        if os.geteuid() == 0:
            args.append("--no-sandbox")
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "chrome", "goog:chromeOptions": {"binary": CHROMIUM, "args": args}}}}
        self.session = "/session/" + self.call("POST", "/session", caps)["sessionId"]

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with DIRECT.open(req, timeout=WAIT) as r:
            return json.loads(r.read())["value"]

    def run(self, script, *args):
        return self.call("POST", self.session + "/execute/sync", {"script": script, "args": list(args)})

    def until(self, script, what):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            if self.run(script):
                return
            time.sleep(0.2)
        raise AssertionError("timed out waiting for " + what)

    def screenshot(self):
        return Image.open(io.BytesIO(base64.b64decode(self.call("GET", self.session + "/screenshot")))).convert("RGB")

    def close(self):
        try:
            self.call("DELETE", self.session)
        finally:
            self.driver.terminate()
            self.driver.wait(timeout=30)


def main():
    work = tempfile.mkdtemp()
    server = browser = None
    try:
        write_sample(work)
        server = Server(work, "--workers", "2")
        browser = Browser(os.path.join(work, "profile"))

        # The list: every thumbnail loaded.
        browser.call("POST", browser.session + "/url", {"url": server.base + "/"})
        browser.until("const i = document.querySelectorAll('#list img');"
                      "return i.length == 3 && [...i].every(e => e.complete && e.naturalWidth > 0);",
                      "the thumbnails")

        # One image, then zoomed into its middle.
        image = DISC_ID % 1
        browser.call("POST", browser.session + "/url", {"url": server.base + "/#" + image})
        loaded = ("const v = window.viewerState.viewer;"
                  "return !!v && v.world.getItemCount() == 1 && v.world.getItemAt(0).getFullyLoaded();")
        browser.until(loaded, "the first view")
        browser.run("const v = window.viewerState.viewer;"
                    "v.viewport.zoomTo(v.viewport.getHomeZoom() * 8, v.viewport.getCenter(), true);")
        browser.until(loaded, "the zoomed view")
        time.sleep(0.5)  # the last tiles drawn

        entries = browser.run(
            "return performance.getEntriesByType('resource').filter(e => e.name.includes('/iiif/3/'))"
            ".map(e => [e.name, e.responseStatus]);")
        tiles = [(u, s) for u, s in entries if not u.endswith("info.json")]
        assert tiles, entries
        assert all(s == 200 for _, s in entries), [e for e in entries if e[1] != 200]
        # Tiles of the zoomed view: regions of at most 1024 full-size pixels for a 512 tile.
        regions = [u.split("/iiif/3/" + image + "/")[1].split("/")[0] for u, _ in tiles]
        assert any(r != "full" and int(r.split(",")[2]) <= 1024 for r in regions), regions
        state = browser.run("return window.viewerState.tiles;")
        assert state["loaded"] > 0 and state["failed"] == 0, state

        # The screenshot shows the picture: the middle of the view against the
        # same region decoded by the server.
        box = browser.run(
            "const v = window.viewerState.viewer, r = document.getElementById('view').getBoundingClientRect();"
            "const b = v.viewport.viewportToImageRectangle(v.viewport.getBoundsNoRotate(true));"
            "return [r.left, r.top, r.width, r.height, b.x, b.y, b.width, b.height, window.devicePixelRatio];")
        left, top, width, height, ix, iy, iw, ih, ratio = box
        shot = browser.screenshot()
        view = shot.crop((int(left * ratio), int(top * ratio), int((left + width) * ratio), int((top + height) * ratio)))
        middle = lambda im: im.crop((im.width // 4, im.height // 4, 3 * im.width // 4, 3 * im.height // 4))
        shown = middle(view)
        assert max(ImageStat.Stat(shown).stddev) > 5, "a blank view"
        region = "%d,%d,%d,%d" % (ix, iy, iw, ih)
        _, body = server.get("/iiif/3/%s/%s/^%d,%d/0/default.png" % (image, region, view.width, view.height))
        expected = middle(Image.open(io.BytesIO(body)).convert("RGB"))
        diff = max(ImageStat.Stat(ImageChops.difference(shown, expected.resize(shown.size))).mean)
        assert diff < 12, "the view differs from the picture by %.1f on average" % diff
    finally:
        if browser:
            browser.close()
        if server:
            code, err = server.stop()
            assert code == 0 and "worker" not in err and "ERROR" not in err, err
        shutil.rmtree(work, ignore_errors=True)
    print("browser test passed")


if __name__ == "__main__":
    main()
