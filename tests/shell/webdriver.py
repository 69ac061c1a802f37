"""A small client for WebKit's WebDriver over plain HTTP (no Selenium needed)."""
import base64
import json
import os
import socket
import subprocess
import time
import urllib.error
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriverError(RuntimeError):
    pass


class Driver:
    """Starts WebKitWebDriver, which starts the launcher with --automation.

    With `target` ("127.0.0.1:PORT") it attaches instead to a launcher that
    is already running with --automation and WEBKIT_INSPECTOR_SERVER at that
    address; `binary` is then unused. A test that must outlive the launcher's
    own restart starts it that way."""

    def __init__(self, driver_path, binary, browser_name, env, target=None):
        self.port = free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        args = [driver_path, f"--port={self.port}", "--host=127.0.0.1"]
        if target:
            args.append(f"--target={target}")
        self.proc = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 15
        while True:
            try:
                self._request("GET", "/status")
                break
            except (urllib.error.URLError, ConnectionError):
                if time.time() > deadline:
                    raise WebDriverError("WebKitWebDriver did not start")
                time.sleep(0.1)
        match = {"browserName": browser_name}
        if not target:
            match["webkitgtk:browserOptions"] = {"binary": binary, "args": ["--automation"]}
        caps = {"capabilities": {"alwaysMatch": match}}
        self.session = self._request("POST", "/session", caps)["sessionId"]

    def _request(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=60) as resp:
                value = json.loads(resp.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            raise WebDriverError(e.read().decode(errors="replace")) from None
        if method == "POST" and path == "/session":
            return value
        return value

    def cmd(self, method, path, body=None):
        return self._request(method, f"/session/{self.session}{path}", body)

    def script(self, source, *args):
        return self.cmd("POST", "/execute/sync", {"script": source, "args": list(args)})

    def async_script(self, source, *args):
        return self.cmd("POST", "/execute/async", {"script": source, "args": list(args)})

    def url(self):
        return self.cmd("GET", "/url")

    def navigate(self, url):
        return self.cmd("POST", "/url", {"url": url})

    def screenshot(self, path):
        data = self.cmd("GET", "/screenshot")
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def find_css(self, selector):
        found = self.cmd("POST", "/element", {"using": "css selector", "value": selector})
        return next(iter(found.values()))

    def click(self, element):
        return self.cmd("POST", f"/element/{element}/click", {})

    def quit(self):
        try:
            self._request("DELETE", f"/session/{self.session}")
        except Exception:
            pass
        self.proc.terminate()
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
