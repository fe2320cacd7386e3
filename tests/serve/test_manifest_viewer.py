"""The manifests in a real manifest viewer: Mirador from the npm registry
(fetched by scripts/setup, never committed) in headless Chromium, on a page
of another origin, opens each manifest of the collection and shows every
canvas in turn; every request the browser made was answered 200 and each
canvas's view holds a picture. Exits 77 (skipped) when there is no browser
or no Mirador on the machine."""
import functools
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

from browser import CHROMIUM, WAIT, Browser

MIRADOR = os.path.join(os.environ.get("PCD_WEB_DIR", ""), "node_modules", "mirador", "dist", "mirador.min.js")
for need in (CHROMIUM, MIRADOR):
    if not os.path.exists(need):
        print("skipped: no " + need)
        sys.exit(77)

from PIL import ImageStat  # noqa: E402

from harness import Server, write_sample  # noqa: E402

PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><link rel="icon" href="data:,"><script src="mirador.min.js"></script></head>
<body style="margin:0"><div id="m" style="position:absolute;inset:0"></div>
<script>
const manifest = new URLSearchParams(location.search).get('manifest');
window.mirador = Mirador.viewer({
  id: 'm',
  windows: [{ id: 'w', manifestId: manifest, thumbnailNavigationPosition: 'off' }],
  window: { allowClose: false, sideBarOpenByDefault: false },
  workspaceControlPanel: { enabled: false },
});
</script></body></html>
"""


class Quiet(http.server.SimpleHTTPRequestHandler):
    """The viewer's files, whole every time (no 304s to tell apart)."""
    def do_GET(self):
        del self.headers["If-Modified-Since"]
        super().do_GET()

    def log_message(self, *args):
        pass


def main():
    work = tempfile.mkdtemp()
    server = browser = pages = None
    try:
        write_sample(work)
        os.mkdir(os.path.join(work, "scans"))
        subprocess.run([os.environ["PCDWRITE"], "pack", os.path.join(work, "scans", "IMG0009.PCD"),
                        "--highest", "4"], check=True)
        server = Server(work, "--workers", "2")
        # The viewer's own page on another origin: the manifests and tiles are
        # fetched across origins, as a library's site does.
        site = os.path.join(work, "site")
        os.mkdir(site)
        shutil.copy(MIRADOR, site)
        with open(os.path.join(site, "index.html"), "w") as f:
            f.write(PAGE)
        pages = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=site))
        threading.Thread(target=pages.serve_forever, daemon=True).start()
        page = "http://127.0.0.1:%d/index.html" % pages.server_address[1]

        collection = json.loads(server.get("/iiif/collection.json")[1])
        assert len(collection["items"]) == 2, collection
        browser = Browser(os.path.join(work, "profile"), "1280,900")
        shown = 0
        for ref in collection["items"]:
            manifest = json.loads(server.get(urllib.parse.urlsplit(ref["id"]).path)[1])
            browser.open(page + "?manifest=" + urllib.parse.quote(ref["id"], safe=""))
            browser.until("return !!window.mirador && !!document.querySelector('.openseadragon-canvas canvas');",
                          "the viewer of " + ref["id"])
            for canvas in manifest["items"]:
                service = canvas["items"][0]["items"][0]["body"]["service"][0]["id"]
                browser.run("window.mirador.store.dispatch(Mirador.setCanvas('w', arguments[0]));", canvas["id"])
                browser.until("return window.mirador.store.getState().windows.w.canvasId === arguments[0];"
                              .replace("arguments[0]", json.dumps(canvas["id"])), "canvas " + canvas["id"])
                # The canvas's tiles came, all of them 200.
                deadline, tiles = time.monotonic() + WAIT, []
                seen = []
                while time.monotonic() < deadline:
                    seen += browser.responses()
                    tiles = [u for u, s, _ in seen if u.startswith(service + "/") and not u.endswith("info.json")]
                    if tiles:
                        break
                    time.sleep(0.3)
                assert tiles, ("no tile of " + service, seen)
                time.sleep(1.0)  # the tiles drawn
                seen += browser.responses()
                bad = [(u, s) for u, s, _ in seen if s != 200]
                assert not bad, bad
                view = browser.shot_of(".openseadragon-canvas")
                # The view's background is one flat grey: a picture in it varies.
                assert max(ImageStat.Stat(view).stddev) > 10, "a blank view of " + canvas["id"]
                shown += 1
        assert shown == 4, shown
    finally:
        if browser:
            browser.close()
        if pages:
            pages.shutdown()
        if server:
            code, err = server.stop()
            assert code == 0 and "ERROR" not in err, err
        shutil.rmtree(work, ignore_errors=True)
    print("manifest viewer test passed: 4 canvases shown")


if __name__ == "__main__":
    main()
