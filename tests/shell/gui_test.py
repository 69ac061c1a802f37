"""The real launcher window under Xvfb, driven through WebKit's WebDriver.

Checks that it paints the page, that a get_config round trip and an event
reach the page, that non-embedded origins get nothing, and that closing the
window from the page ends the process with status 0.

usage: gui_test.py LAUNCHER CONFIG_JSON ARTEFACT_DIR
"""
import http.server
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webdriver import Driver  # noqa: E402

launcher, config_path, artefacts = sys.argv[1:4]
failures = []


def check(name, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + name + (f": {detail}" if detail else ""), flush=True)
    if not ok:
        failures.append(name)


# Calls through the transport exactly as the page does.
INVOKE = """
const [cmd, args, done] = arguments;
const id = 900000 + Math.floor(Math.random() * 100000);
const onReply = (e) => {
  const reply = JSON.parse(e.detail);
  if (reply.id !== id) return;
  window.removeEventListener("quarnel:reply", onReply);
  done(reply);
};
window.addEventListener("quarnel:reply", onReply);
window.dispatchEvent(new CustomEvent("quarnel:call", { detail: JSON.stringify({ id, cmd, args }) }));
"""

EVENT_ROUND_TRIP = """
const [done] = arguments;
const onEvent = (e) => {
  const message = JSON.parse(e.detail);
  if (message.event !== "gui-test") return;
  window.removeEventListener("quarnel:event", onEvent);
  done(message);
};
window.addEventListener("quarnel:event", onEvent);
window.dispatchEvent(new CustomEvent("quarnel:call", { detail: JSON.stringify(
  { id: 424242, cmd: "event.emit", args: { event: "gui-test", payload: { n: 1, text: "\\u2028</script>" } } }) }));
"""

# A frame with an opaque origin tries both ways in: the native handler and
# the parent's DOM.
OPAQUE_FRAME = """
const [done] = arguments;
window.addEventListener("message", (e) => { if (e.data && e.data.probe) done(e.data); });
const frame = document.createElement("iframe");
frame.sandbox = "allow-scripts";
frame.srcdoc = `<script>
  let handler = "absent", parent_dom = "refused";
  try { if (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quarnel) handler = "present"; } catch (e) {}
  try { parent.dispatchEvent(new CustomEvent("quarnel:call", { detail: "{}" })); parent_dom = "reached"; } catch (e) {}
  parent.postMessage({ probe: true, handler, parent_dom }, "*");
<\\/script>`;
document.body.append(frame);
"""


class Recorder(http.server.BaseHTTPRequestHandler):
    hits = []

    def do_GET(self):
        Recorder.hits.append(self.path)
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.end_headers()
        self.wfile.write(b"<h1>remote</h1>")

    def log_message(self, *args):
        pass


def main():
    with open(config_path) as f:
        config = json.load(f)
    expected_site = config["WEBSITE_URL"]

    status_file = os.path.join(tempfile.mkdtemp(prefix="quarnel-gui-"), "status")
    wrapper = os.path.join(os.path.dirname(status_file), "launcher")
    with open(wrapper, "w") as f:
        f.write(f'#!/bin/sh\n"{launcher}" "$@"\necho $? > "{status_file}"\n')
    os.chmod(wrapper, 0o755)

    env = dict(os.environ)
    data = tempfile.mkdtemp(prefix="quarnel-gui-data-")
    env["XDG_DATA_HOME"] = data
    env["XDG_CACHE_HOME"] = data + "/cache"
    started = time.monotonic()
    driver = Driver("WebKitWebDriver", wrapper, "quarnel-launcher", env)
    try:
        deadline = time.monotonic() + 30
        while driver.script("return document.readyState") != "complete":
            if time.monotonic() > deadline:
                raise RuntimeError("the page never finished loading")
            time.sleep(0.1)
        print(f"page loaded {time.monotonic() - started:.2f} s after the driver started", flush=True)
        check("serves the embedded page", driver.url().startswith("app://localhost/"), driver.url())
        check("window title", driver.script("return document.title") == "Quarnel Launcher")

        reply = driver.async_script(INVOKE, "get_config", {"key": "WEBSITE_URL"})
        check("get_config round trip", reply.get("ok") == expected_site, json.dumps(reply))
        reply = driver.async_script(INVOKE, "get_Config", {"key": "WEBSITE_URL"})
        check("unknown command refused", reply.get("error") == "Command get_Config not found", json.dumps(reply))
        reply = driver.async_script(INVOKE, "window.minimize", {})
        check("operation outside the permission set refused",
              reply.get("error") == "Command window.minimize not allowed by ACL", json.dumps(reply))
        reply = driver.async_script(INVOKE, "tray.new", {})
        check("tray family answers", reply.get("error") == "plugin tray not found", json.dumps(reply))
        reply = driver.async_script(INVOKE, "window.inner_size", {})
        check("window inner size", reply.get("ok") == {"width": 960, "height": 680}, json.dumps(reply))
        reply = driver.async_script(INVOKE, "window.is_decorated", {})
        check("window has no decorations", reply.get("ok") is False, json.dumps(reply))
        reply = driver.async_script(INVOKE, "opener.open_url", {"url": "file:///etc/passwd"})
        check("opener refuses file addresses", "error" in reply, json.dumps(reply))

        message = driver.async_script(EVENT_ROUND_TRIP)
        check("event reaches the page", message == {"event": "gui-test", "payload": {"n": 1, "text": "\u2028</script>"}},
              json.dumps(message))

        probe = driver.async_script(OPAQUE_FRAME)
        check("opaque-origin frame has no native handler", probe.get("handler") == "absent", json.dumps(probe))
        check("opaque-origin frame cannot reach the page's DOM", probe.get("parent_dom") == "refused", json.dumps(probe))
        check("main world has no native handler",
              driver.script("return !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quarnel)") is False)

        server = http.server.HTTPServer(("127.0.0.1", 0), Recorder)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        remote = f"http://127.0.0.1:{server.server_port}/"
        # The refused navigation never loads; don't wait long for it.
        driver.cmd("POST", "/timeouts", {"pageLoad": 3000})
        try:
            driver.navigate(remote)
        except Exception as e:  # the refused navigation may surface as a driver error
            print(f"     navigation error: {str(e)[:120]}")
        time.sleep(0.5)
        check("navigation to a remote origin refused",
              driver.url().startswith("app://localhost/") and not Recorder.hits,
              f"url={driver.url()} hits={Recorder.hits}")
        server.shutdown()
        reply = driver.async_script(INVOKE, "get_config", {"key": "WEBSITE_URL"})
        check("bridge still answers after the refused navigation", reply.get("ok") == expected_site)

        shot = os.path.join(artefacts, "shell-window.png")
        subprocess.run(["import", "-window", "root", shot], check=True)
        mean = float(subprocess.run(["convert", shot, "-format", "%[fx:mean]", "info:"],
                                    capture_output=True, text=True, check=True).stdout)
        check("the window is painted on the display", mean > 0.01, f"mean brightness {mean:.3f}, {shot}")

        # The answer may not outrun the process's end, so nothing waits for it.
        try:
            driver.script("""window.dispatchEvent(new CustomEvent("quarnel:call",
                { detail: JSON.stringify({ id: 1, cmd: "window.close", args: {} }) }));""")
        except Exception as e:  # the window may be gone before the driver hears back
            print(f"     close: {str(e)[:120]}")
        deadline = time.monotonic() + 10
        while not os.path.exists(status_file) and time.monotonic() < deadline:
            time.sleep(0.1)
        status = open(status_file).read().strip() if os.path.exists(status_file) else "still running"
        check("closing the window ends the process with 0", status == "0", status)
    finally:
        driver.quit()

    if failures:
        print(f"{len(failures)} check(s) failed: {', '.join(failures)}")
        sys.exit(1)


main()
