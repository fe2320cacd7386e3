"""The deployment recipe run for real: docs/deploy/nginx-pcdtool.conf in a
real nginx from Debian on loopback (its TLS lines taken out; the forwarded
headers say https as they would behind TLS), two pcdtool serve instances
sharing one folder behind it, nginx's cache in front. Exits 77 (skipped)
when nginx is not installed."""
import http.client
import json
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse

NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
if not os.path.exists(NGINX):
    print("skipped: nginx is not installed (scripts/setup installs it)")
    sys.exit(77)

from harness import DISC_ID, SANITIZED, Server, write_sample  # noqa: E402

RECIPE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "deploy", "nginx-pcdtool.conf")
WAIT = 120 if SANITIZED else 30


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def substitute(text, pattern, replacement):
    """The recipe with one of its lines changed; the line must be there."""
    changed, n = re.subn(pattern, replacement, text, flags=re.M)
    assert n > 0, "the recipe has no line matching " + pattern
    return changed


def recipe_on_loopback(work, port, upstreams):
    text = open(RECIPE).read()
    text = substitute(text, r"^\s*server 127\.0\.0\.1:8182.*\n\s*server 127\.0\.0\.1:8183.*$",
                      "\n".join("    server 127.0.0.1:%d max_fails=1 fail_timeout=10s;" % p for p in upstreams))
    text = substitute(text, r"^\s*listen 443 ssl;", "    listen 127.0.0.1:%d;" % port)
    text = substitute(text, r"^\s*ssl_certificate.*\n", "")
    text = substitute(text, r"X-Forwarded-Proto \$scheme;", "X-Forwarded-Proto https;")  # TLS stands here
    text = substitute(text, r"/var/cache/nginx/pcdtool", os.path.join(work, "cache"))
    text = substitute(text, r"/var/log/nginx/pcdtool\.log", os.path.join(work, "access.log"))
    me = pwd.getpwuid(os.geteuid()).pw_name
    main = ["user %s;" % me if os.geteuid() == 0 else "", "worker_processes 1;",
            "pid %s/nginx.pid;" % work, "error_log %s/error.log;" % work, "events { worker_connections 256; }",
            "http {"] + ["    %s_temp_path %s/tmp-%s;" % (k, work, k) for k in
                         ("client_body", "proxy", "fastcgi", "uwsgi", "scgi")] + [text, "}"]
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write("\n".join(main))
    return conf


class Nginx:
    def __init__(self, conf, port):
        self.proc = subprocess.Popen([NGINX, "-c", conf, "-p", os.path.dirname(conf), "-e", "stderr",
                                      "-g", "daemon off;"], stderr=subprocess.PIPE, text=True)
        self.port = port
        deadline = time.monotonic() + WAIT
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("nginx did not start: " + self.proc.stderr.read())
                time.sleep(0.1)

    def request(self, path, headers=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=WAIT)
        try:
            c.request("GET", path, headers=headers or {})
            r = c.getresponse()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
        finally:
            c.close()

    def get(self, path, headers=None):
        status, h, body = self.request(path, headers)
        assert status == 200, (path, status, body[:200])
        return h, body

    def stop(self):
        self.proc.send_signal(signal.SIGQUIT)
        try:
            self.proc.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def main():
    work = tempfile.mkdtemp()
    os.chmod(work, 0o755)
    instances, nginx = [], None
    try:
        write_sample(work)
        instances = [Server(work, "--workers", "1", "--trust-proxy") for _ in range(2)]
        port = free_port()
        nginx = Nginx(recipe_on_loopback(work, port, [s.port for s in instances]), port)
        public = "https://127.0.0.1:%d/pcd" % port

        def local(url):
            """The path through the proxy of a public URL."""
            assert url.startswith(public + "/"), (url, public)
            return urllib.parse.urlsplit(url).path

        # https ids under the prefix, whatever the client claims.
        image = DISC_ID % 1
        forged = {"X-Forwarded-Host": "evil.test", "X-Forwarded-Proto": "http", "Forwarded": "host=evil.test",
                  "X-Forwarded-Prefix": "/evil"}
        for n, headers in ((1, {}), (2, forged)):  # two pictures: the second answer is not the first's from the cache
            h, body = nginx.get("/pcd/iiif/3/%s/info.json" % (DISC_ID % n), headers)
            assert h["x-cache-status"] == "MISS" and json.loads(body)["id"] == public + "/iiif/3/" + DISC_ID % n
        collection = json.loads(nginx.get("/pcd/iiif/collection.json")[1])
        assert collection["id"] == public + "/iiif/collection.json"
        for ref in collection["items"]:
            manifest = json.loads(nginx.get(local(ref["id"]))[1])
            for canvas in manifest["items"]:
                assert canvas["id"].startswith(public + "/")
                body = canvas["items"][0]["items"][0]["body"]
                service = body["service"][0]["id"]
                assert json.loads(nginx.get(local(service) + "/info.json")[1])["id"] == service
                nginx.get(local(canvas["thumbnail"][0]["id"]))
        # The page and its files through the prefix.
        assert b"viewer.js" in nginx.get("/pcd/")[1]
        for path in ("/pcd/viewer.js", "/pcd/osd/openseadragon.min.js", "/pcd/api/images.json"):
            nginx.get(path)

        # The cache: the second asking of a tile never reaches a server.
        tile = "/pcd/iiif/3/%s/0,0,512,512/512,/0/default.jpg" % image
        first, body = nginx.get(tile)
        again, same = nginx.get(tile)
        assert (first["x-cache-status"], again["x-cache-status"]) == ("MISS", "HIT") and body == same
        assert nginx.request(tile, {"If-None-Match": first["etag"]})[0] == 304

        # Both instances serve; with one stopped the other answers everything.
        tiles = ["/pcd/iiif/3/%s/%d,0,256,256/256,/0/default.jpg" % (image, 256 * k) for k in range(8)]
        for t in tiles[:4]:
            nginx.get(t)
        log = open(os.path.join(work, "access.log")).read()
        for s in instances:
            assert "upstream=127.0.0.1:%d" % s.port in log, log
        assert instances[0].stop()[0] == 0
        for t in tiles[4:]:
            h, _ = nginx.get(t)
            assert h["x-cache-status"] == "MISS"
    finally:
        if nginx:
            nginx.stop()
        for s in instances:
            s.stop()
        shutil.rmtree(work, ignore_errors=True)
    print("proxy test passed")


if __name__ == "__main__":
    main()
