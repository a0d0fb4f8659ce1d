# SPDX-License-Identifier: MIT
"""Headless Chromium over the DevTools protocol on a pipe, and a page that decodes
GIFs with WebCodecs' ImageDecoder.

Chromium reads commands from descriptor 3 and writes replies to descriptor 4, each
message JSON ended by a NUL byte (--remote-debugging-pipe).
"""
import base64
import fcntl
import functools
import http.server
import json
import os
import select
import shutil
import subprocess
import tempfile
import threading
import time


class Unavailable(Exception):
    """Chromium is not installed or does not start."""


def find_chromium():
    path = os.environ.get("DORVEX_CHROMIUM")
    if path:
        return path
    for name in ("chromium", "chromium-browser", "google-chrome"):
        found = shutil.which(name)
        if found:
            return found
    return None


# The page's decoder: every frame of a GIF as ImageDecoder gives it, copied out as
# straight RGBA, kept until the driver has fetched it.
PAGE = b"""<!doctype html><meta charset="utf-8"><title>gif frames</title>
<script>
let frames = [];
function toBase64(bytes) {
  if (typeof bytes.toBase64 === 'function') return bytes.toBase64();
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000)
    s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(s);
}
async function decodeGif(url) {
  frames = [];
  const data = await (await fetch(url)).arrayBuffer();
  const decoder = new ImageDecoder({data: data, type: 'image/gif'});
  try {
    await decoder.tracks.ready;
    await decoder.completed;
    const track = decoder.tracks.selectedTrack;
    const sizes = [];
    for (let i = 0; i < track.frameCount; i++) {
      const result = await decoder.decode({frameIndex: i, completeFramesOnly: true});
      const frame = result.image;
      const options = {format: 'RGBA'};
      const bytes = new Uint8Array(frame.allocationSize(options));
      await frame.copyTo(bytes, options);
      sizes.push([frame.displayWidth, frame.displayHeight, frame.format]);
      frames.push(bytes);
      frame.close();
    }
    return {frameCount: track.frameCount, repetitionCount: String(track.repetitionCount),
            sizes: sizes};
  } catch (e) {
    return {error: String(e)};
  } finally {
    decoder.close();
  }
}
function takeFrame(i) {
  const s = toBase64(frames[i]);
  frames[i] = null;
  return s;
}
</script>
"""


class _Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        if self.path == "/":
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(PAGE)))
            self.end_headers()
            self.wfile.write(PAGE)
            return
        super().do_GET()

    def log_message(self, *args):
        pass


class Browser:
    """One headless Chromium with one page on http://127.0.0.1 (a secure context,
    which ImageDecoder needs) serving the files of `folder`."""

    def __init__(self, folder, timeout=30.0):
        exe = find_chromium()
        if not exe:
            raise Unavailable("no chromium on PATH (set DORVEX_CHROMIUM to its path)")
        self.timeout = timeout
        self.next_id = 0
        self.buffer = b""
        handler = functools.partial(_Handler, directory=folder)
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.profile = tempfile.mkdtemp(prefix="dorvex-chromium-")
        to_child_r, to_child_w = os.pipe()
        from_child_r, from_child_w = os.pipe()
        # Above 10, so that moving them to 3 and 4 in the child overwrites neither.
        child_in = fcntl.fcntl(to_child_r, fcntl.F_DUPFD_CLOEXEC, 10)
        child_out = fcntl.fcntl(from_child_w, fcntl.F_DUPFD_CLOEXEC, 10)
        os.close(to_child_r)
        os.close(from_child_w)

        def place_pipes():
            os.dup2(child_in, 3)
            os.dup2(child_out, 4)

        args = [exe, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--remote-debugging-pipe",
                "--user-data-dir=" + self.profile]
        if os.geteuid() == 0:
            args.append("--no-sandbox")
        args.append("about:blank")
        try:
            self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL,
                                            stderr=subprocess.PIPE, close_fds=False,
                                            preexec_fn=place_pipes)
        except OSError as e:
            self._cleanup_files()
            raise Unavailable("%s does not start: %s" % (exe, e))
        finally:
            os.close(child_in)
            os.close(child_out)
        self.write_fd = to_child_w
        self.read_fd = from_child_r
        try:
            self.version = self.call("Browser.getVersion")
            target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
            self.session = self.call("Target.attachToTarget",
                                     {"targetId": target, "flatten": True})["sessionId"]
            url = "http://127.0.0.1:%d/" % self.server.server_address[1]
            self.call("Page.navigate", {"url": url}, self.session)
            deadline = time.monotonic() + self.timeout
            while self.evaluate("location.href + ' ' + document.readyState + ' ' +"
                                " (typeof ImageDecoder)") != url + " complete function":
                if time.monotonic() > deadline:
                    raise Unavailable("the page does not load, or has no ImageDecoder")
                time.sleep(0.05)
        except Unavailable:
            self.close()
            raise

    def _cleanup_files(self):
        self.server.shutdown()
        self.server.server_close()
        shutil.rmtree(self.profile, ignore_errors=True)

    def close(self):
        try:
            self._send({"id": self._id(), "method": "Browser.close"})
        except Unavailable:
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stderr.close()
        os.close(self.write_fd)
        os.close(self.read_fd)
        self._cleanup_files()

    def _id(self):
        self.next_id += 1
        return self.next_id

    def _send(self, message):
        data = json.dumps(message).encode() + b"\0"
        try:
            while data:
                data = data[os.write(self.write_fd, data):]
        except BrokenPipeError:
            raise Unavailable("chromium closed its pipe")

    def _receive(self):
        deadline = time.monotonic() + self.timeout
        while b"\0" not in self.buffer:
            if not select.select([self.read_fd], [], [], max(0, deadline - time.monotonic()))[0]:
                raise Unavailable("chromium does not answer within %g s" % self.timeout)
            chunk = os.read(self.read_fd, 1 << 20)
            if not chunk:
                err = self.process.stderr.read().decode(errors="replace").strip()
                raise Unavailable("chromium closed its pipe: " + err[-2000:])
            self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, params=None, session=None):
        message = {"id": self._id(), "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        self._send(message)
        while True:
            reply = self._receive()
            if reply.get("id") == message["id"]:
                if "error" in reply:
                    raise RuntimeError("%s: %s" % (method, reply["error"]))
                return reply["result"]

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", {"expression": expression, "awaitPromise": True,
                                                "returnByValue": True}, self.session)
        if "exceptionDetails" in result:
            raise RuntimeError("%s: %s" % (expression, result["exceptionDetails"]))
        return result["result"].get("value")

    def decode(self, name):
        """Frames of the file `name` of the served folder as Chromium decodes them:
        a dict of frameCount, repetitionCount (a string: 'Infinity' for ever) and
        frames, each (width, height, RGBA bytes); or of error."""
        result = self.evaluate("decodeGif(%s)" % json.dumps("/" + name))
        if "error" in result:
            return result
        frames = []
        for i, (width, height, _) in enumerate(result["sizes"]):
            frames.append((width, height, base64.b64decode(self.evaluate("takeFrame(%d)" % i))))
        result["frames"] = frames
        return result

    def navigate(self, path, ready, timeout=None):
        """Loads `path` of the served folder and waits until the expression `ready`
        is true there."""
        url = "http://127.0.0.1:%d%s" % (self.server.server_address[1], path)
        self.call("Page.navigate", {"url": url}, self.session)
        self.wait_for("location.href === %s && (%s)" % (json.dumps(url), ready), timeout)

    def wait_for(self, expression, timeout=None):
        """Waits until `expression` is true in the page."""
        deadline = time.monotonic() + (timeout or self.timeout)
        while not self.evaluate("!!(%s)" % expression):
            if time.monotonic() > deadline:
                raise RuntimeError("timed out waiting for " + expression)
            time.sleep(0.05)

    def set_files(self, selector, paths):
        """Chooses `paths` in the file input `selector`, as a user picking them does
        (the page sees its change event)."""
        root = self.call("DOM.getDocument", {}, self.session)["root"]["nodeId"]
        node = self.call("DOM.querySelector", {"nodeId": root, "selector": selector},
                         self.session)["nodeId"]
        self.call("DOM.setFileInputFiles", {"nodeId": node, "files": list(paths)}, self.session)

    def screenshot(self, path):
        """Saves the page as it shows now as a PNG file."""
        data = self.call("Page.captureScreenshot", {"format": "png", "captureBeyondViewport": True},
                         self.session)["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def bytes_of(self, expression):
        """The bytes of the Uint8Array or ArrayBuffer `expression` gives, in any page."""
        return base64.b64decode(self.evaluate("""(() => {
  const v = %s;
  const bytes = v instanceof Uint8Array ? v : new Uint8Array(v);
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000)
    s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(s);
})()""" % expression))
