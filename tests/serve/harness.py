"""The server run for real: a disc written by pcdwrite, `pcdtool serve` on a
free loopback port, plain HTTP clients that never go through a proxy."""
import ctypes
import http.client
import io
import os
import re
import signal
import subprocess
import tempfile

from PIL import Image

PCDTOOL = os.environ["PCDTOOL"]
PCDWRITE = os.environ["PCDWRITE"]
SANITIZED = os.environ.get("PCD_SANITIZED") == "1"
DISC_ID = "PCDTEST00001-%04d"


def write_sample(root):
    """The sample disc (16Base with extension files, 4Base turned, Base), its
    overview and information file, below root/disc."""
    subprocess.run([PCDWRITE, "sample", os.path.join(root, "disc")], check=True, stdout=subprocess.DEVNULL)
    return os.path.join(root, "disc", "photo_cd", "images")


def _end_with_parent():
    """The server ends with the test that started it, even a killed one."""
    ctypes.CDLL(None).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


class Server:
    def __init__(self, folder, *args, env=None):
        self.proc = subprocess.Popen([PCDTOOL, "serve", folder, "--port", "0", *args], preexec_fn=_end_with_parent,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     env=dict(os.environ, **(env or {})))
        line = self.proc.stdout.readline()
        m = re.search(r"http://127\.0\.0\.1:(\d+)/", line)
        if not m:
            self.proc.kill()
            raise RuntimeError("server did not start: " + line + self.proc.stderr.read())
        self.port = int(m.group(1))
        self.base = "http://127.0.0.1:%d" % self.port

    def request(self, path, method="GET", headers=None, timeout=60):
        """(status, headers, body) of one request on a connection of its own."""
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            c.request(method, path, headers=headers or {})
            r = c.getresponse()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
        finally:
            c.close()

    def get(self, path, **kw):
        status, headers, body = self.request(path, **kw)
        assert status == 200, (path, status, body[:200])
        return headers, body

    def picture(self, path):
        return Image.open(io.BytesIO(self.get(path)[1]))

    def peak_memory_kb(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            return int(re.search(r"VmHWM:\s+(\d+)", f.read()).group(1))

    def stop(self):
        """Stops the server as a user does; its exit code and standard error."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        return self.proc.returncode, self.proc.stderr.read()


def convert(pack, *args):
    """What `pcdtool convert` makes of pack, as a picture."""
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "out.png")
        subprocess.run([PCDTOOL, "convert", pack, "-o", out, *args], check=True, stdout=subprocess.DEVNULL)
        im = Image.open(out)
        im.load()
        return im
