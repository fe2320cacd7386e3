"""The viewer page of an installed, moved pcdtool: `cmake --install` into a
temporary prefix, the prefix moved elsewhere, its pcdtool serving a disc;
headless Chromium shows the list, then a picture's deep-zoom view, every
request answered 200 and the picture on screen. The page served is the
installed copy (marked after the move), not the source tree's; without its deep-zoom
viewer the page still shows the whole picture. Exits 77
(skipped) when there is no browser on the machine."""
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

from PIL import ImageStat  # noqa: E402

import harness  # noqa: E402

MARK = "<!-- the installed copy -->"


def main():
    work = tempfile.mkdtemp()
    server = browser = None
    try:
        staged, moved = os.path.join(work, "staged"), os.path.join(work, "elsewhere", "pcd")
        subprocess.run([os.environ["CMAKE"], "--install", os.environ["BUILD_DIR"], "--prefix", staged],
                       check=True, stdout=subprocess.DEVNULL)
        os.makedirs(os.path.dirname(moved))
        os.rename(staged, moved)
        page = os.path.join(moved, "share", "pcdtool", "web", "page", "index.html")
        with open(page, "a") as f:
            f.write(MARK + "\n")
        harness.PCDTOOL = os.path.join(moved, "bin", "pcdtool")
        harness.write_sample(work)
        server = harness.Server(work, "--workers", "1")
        assert MARK.encode() in server.get("/")[1], "the page is not the installed one"

        browser = Browser(os.path.join(work, "profile"))
        browser.open(server.base + "/")
        browser.until("const i = document.querySelectorAll('#list img');"
                      "return i.length == 3 && [...i].every(e => e.complete && e.naturalWidth > 0);",
                      "the thumbnails")
        browser.open(server.base + "/#" + harness.DISC_ID % 3)
        browser.until("const v = window.viewerState.viewer;"
                      "return !!v && v.world.getItemCount() == 1 && v.world.getItemAt(0).getFullyLoaded();",
                      "the deep-zoom view")
        time.sleep(0.5)  # the last tiles drawn
        answers = browser.responses()
        assert any("/osd/openseadragon.min.js" in u for u, _, _ in answers), answers
        tiles = [u for u, _, _ in answers if "/iiif/3/" in u and not u.endswith("info.json")]
        assert tiles, answers
        bad = [(u, s) for u, s, _ in answers if s != 200]
        assert not bad, bad
        view = browser.shot_of("#view")
        middle = view.crop((view.width // 3, view.height // 3, 2 * view.width // 3, 2 * view.height // 3))
        assert max(ImageStat.Stat(middle).stddev) > 5, "no picture on screen"

        # Installed without the deep-zoom viewer: said at start-up, and the
        # page still shows the whole picture.
        code, err = server.stop()
        assert code == 0 and "viewer" not in err, err
        shutil.rmtree(os.path.join(moved, "share", "pcdtool", "web", "node_modules"))
        server = harness.Server(work, "--workers", "1")
        browser.open(server.base + "/#" + harness.DISC_ID % 3)
        browser.until("const i = document.querySelector('#view img.whole');"
                      "return !!i && i.complete && i.naturalWidth > 0;", "the picture without the deep-zoom viewer")
        code, err = server.stop()
        server = None
        assert code == 0 and "lacks its deep-zoom viewer" in err, err
    finally:
        if browser:
            browser.close()
        if server:
            code, err = server.stop()
            assert code == 0 and "viewer" not in err and "ERROR" not in err, err
        shutil.rmtree(work, ignore_errors=True)
    print("installed viewer test passed")


if __name__ == "__main__":
    main()
