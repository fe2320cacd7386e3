"""Headless Chromium from Debian driven through chromedriver's WebDriver
protocol, with traffic only to the loopback address; the network log gives
the status of every request the page made."""
import base64
import io
import json
import os
import socket
import subprocess
import time
import urllib.request

from PIL import Image

from harness import SANITIZED

CHROMIUM = "/usr/bin/chromium"

DIRECT = urllib.request.build_opener(urllib.request.ProxyHandler({}))
WAIT = 120 if SANITIZED else 40


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Browser:
    def __init__(self, profile, size="1200,900"):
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
                "--user-data-dir=" + profile, "--window-size=" + size,
                # Traffic only to the loopback address.
                "--no-proxy-server", "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"]
        if os.geteuid() == 0:
            args.append("--no-sandbox")
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "chrome", "goog:chromeOptions": {"binary": CHROMIUM, "args": args},
            "goog:loggingPrefs": {"performance": "ALL"}}}}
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

    def shot_of(self, selector):
        """A screenshot of the element selector names, in device pixels."""
        left, top, width, height, ratio = self.run(
            "const r = document.querySelector(arguments[0]).getBoundingClientRect();"
            "return [r.left, r.top, r.width, r.height, window.devicePixelRatio];", selector)
        return self.screenshot().crop((int(left * ratio), int(top * ratio), int((left + width) * ratio),
                                       int((top + height) * ratio)))

    def open(self, url):
        self.call("POST", self.session + "/url", {"url": url})

    def responses(self):
        """(url, status, method) of every answer received since the last call."""
        out = []
        for entry in self.call("POST", self.session + "/se/log", {"type": "performance"}):
            m = json.loads(entry["message"])["message"]
            if m["method"] == "Network.responseReceived":
                r = m["params"]["response"]
                out.append((r["url"], r["status"], m["params"].get("type", "")))
        return out

    def close(self):
        try:
            self.call("DELETE", self.session)
        finally:
            self.driver.terminate()
            self.driver.wait(timeout=30)
