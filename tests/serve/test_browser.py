"""The viewer page in a real browser: headless Chromium, driven through
chromedriver's WebDriver protocol, opens the list of thumbnails, then one
image's deep-zoom view, zooms in, and the tiles it asked for came back 200
and the screenshot shows the picture. Exits 77 (skipped) when there is no
browser on the machine."""
import io
import os
import shutil
import subprocess
import sys
import tempfile
import time

from browser import CHROMIUM, Browser

if not os.path.exists(CHROMIUM):
    print("no browser at " + CHROMIUM)
    sys.exit(77)

from PIL import Image, ImageChops, ImageStat  # noqa: E402

from harness import DISC_ID, Server, write_sample  # noqa: E402
from test_documents import link_discs  # noqa: E402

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

        # Discs from the collection, pictures by number and name, each on one line.
        discs = browser.run("return [...document.querySelectorAll('.disc h2')].map(h => h.firstChild.textContent);")
        assert discs == ["Photo CD PCDTEST00001, written 1992-04-30"], discs
        labels = browser.run("return [...document.querySelectorAll('.pictures a')].map(a => [...a.children]"
                             ".slice(1).map(e => [e.textContent, e.getClientRects().length]));")
        assert labels == [[["Image %d" % n, 1], ["img%04d.pcd" % n, 1]] for n in (1, 2, 3)], labels
        assert browser.run("return document.getElementById('collection').href;") == server.base + "/iiif/collection.json"

        # One image, then zoomed into its middle.
        image = DISC_ID % 1
        browser.call("POST", browser.session + "/url", {"url": server.base + "/#" + image})
        loaded = ("const v = window.viewerState.viewer;"
                  "return !!v && v.world.getItemCount() == 1 && v.world.getItemAt(0).getFullyLoaded();")
        browser.until(loaded, "the first view")
        # The facts in words: dates and coded fields, no stored numbers.
        facts = dict(browser.run("const d = [...document.querySelectorAll('#facts dt')];"
                                 "return d.map(t => [t.textContent, t.nextElementSibling.textContent]);"))
        assert facts["Scan time"] == "30 April 1992 at 14:11 UTC", facts
        assert facts["Medium"] == "colour negative" and facts["Picture"] == "Image 1", facts
        assert facts["Disc written"].endswith("1992 at 14:11 UTC"), facts
        assert not any(v.isdigit() and len(v) > 6 for v in facts.values()), facts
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
        ix, iy, iw, ih = browser.run(
            "const v = window.viewerState.viewer;"
            "const b = v.viewport.viewportToImageRectangle(v.viewport.getBoundsNoRotate(true));"
            "return [b.x, b.y, b.width, b.height];")
        view = browser.shot_of("#view")
        middle = lambda im: im.crop((im.width // 4, im.height // 4, 3 * im.width // 4, 3 * im.height // 4))
        shown = middle(view)
        assert max(ImageStat.Stat(shown).stddev) > 5, "a blank view"
        region = "%d,%d,%d,%d" % (ix, iy, iw, ih)
        _, body = server.get("/iiif/3/%s/%s/^%d,%d/0/default.png" % (image, region, view.width, view.height))
        expected = middle(Image.open(io.BytesIO(body)).convert("RGB"))
        diff = max(ImageStat.Stat(ImageChops.difference(shown, expected.resize(shown.size))).mean)
        assert diff < 12, "the view differs from the picture by %.1f on average" % diff
        code, err = server.stop()
        assert code == 0 and "worker" not in err and "ERROR" not in err, err

        # More pictures than a page of the list holds, more manifests than a
        # collection lists: the page fetches every page of the list and every
        # collection, and shows each manifest as a section (the loose packs
        # in two).
        link_discs(work, work, 999)
        scans = os.path.join(work, "scans")
        os.mkdir(scans)
        pack = os.path.join(work, "one.pcd")
        subprocess.run([os.environ["PCDWRITE"], "pack", pack, "--highest", "3"], check=True)
        for i in range(1200):
            os.link(pack, os.path.join(scans, "IMG%05d.PCD" % i))
        os.remove(pack)
        server = Server(work, "--workers", "2")
        browser.call("POST", browser.session + "/url", {"url": server.base + "/"})
        browser.until("return document.getElementById('summary').textContent == '4200 images, 1000 discs';",
                      "the summary of every page")
        sections = browser.run("return [...document.querySelectorAll('.disc')].map(s => ["
                               "s.querySelector('h2').firstChild.textContent, s.querySelectorAll('.pictures a').length,"
                               "s.querySelector('h2 a').href]);")
        assert len(sections) == 1002 and all(n == 3 for _, n, _ in sections[:1000]), len(sections)
        assert sections[:2] == [
            ["Photo CD PCDTEST00001, written 1992-04-30", 3, server.base + "/iiif/manifests/PCDTEST00001.json"],
            ["Photo CD PCDTEST00001, written 1992-04-30", 3, server.base + "/iiif/manifests/discs~d0000~disc.json"],
        ], sections[:2]
        assert sections[1000:] == [
            ["Image packs outside a disc (1–1000 of 1200)", 1000, server.base + "/iiif/manifests/loose.json"],
            ["Image packs outside a disc (1001–1200 of 1200)", 200, server.base + "/iiif/manifests/loose/2.json"],
        ], sections[1000:]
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
