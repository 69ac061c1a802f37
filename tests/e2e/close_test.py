"""Closing the window while the archive is still downloading: the launcher
process is gone within one second, and a settings change still waiting for
its delayed save is on disk.

The content server is a small Python server on 127.0.0.1 that answers the
manifest at once and then trickles the archive, so the transfer is certainly
running when the page's close button is clicked.

usage: close_test.py --launcher BIN --ctl BIN --client BIN --port N --demo-dir DIR --artefacts DIR
"""
import argparse
import http.server
import json
import os
import shutil
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "shell"))
from webdriver import Driver  # noqa: E402

parser = argparse.ArgumentParser()
for name in ("launcher", "ctl", "client", "port", "demo-dir", "artefacts"):
    parser.add_argument("--" + name, required=True)
opts = parser.parse_args()

EXIT_LIMIT_SECONDS = 1.0
TRICKLE_BYTES = 16
TRICKLE_INTERVAL = 0.2

failures = []


def check(name, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + name + (f": {detail}" if detail else ""), flush=True)
    if not ok:
        failures.append(name)
    return ok


def wait_for(what, predicate, timeout=30.0, interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(interval)


port = int(opts.port)
with socket.socket() as probe:
    if probe.connect_ex(("127.0.0.1", port)) == 0:
        print(f"FAIL port {port} on 127.0.0.1 is taken; reconfigure with -DQUARNEL_E2E_PORT=<free port>")
        sys.exit(1)

artefacts = opts.artefacts
shutil.rmtree(artefacts, ignore_errors=True)
os.makedirs(artefacts)
home = os.path.join(artefacts, "home")
data_home = os.path.join(home, ".local", "share")
settings_file = os.path.join(data_home, "net.quarnel.launcher", "settings.json")
env = dict(os.environ)
env.update(HOME=home, XDG_DATA_HOME=data_home, XDG_CONFIG_HOME=home + "/.config",
           XDG_CACHE_HOME=home + "/.cache")

# A real release, so the manifest and the archive are the ones a player gets.
release_dir = os.path.join(artefacts, "release")
tree = os.path.join(artefacts, "client-1")
subprocess.run([os.path.join(opts.demo_dir, "make-sample-client"), tree, "1", opts.client], check=True)
subprocess.run([opts.ctl, "publish", tree, release_dir], check=True, stdout=subprocess.DEVNULL)
with open(os.path.join(release_dir, "manifest.json"), "rb") as f:
    manifest_bytes = f.read()
archive_name = json.loads(manifest_bytes)["archive"]["name"]
with open(os.path.join(release_dir, archive_name), "rb") as f:
    archive_bytes = f.read()


class Transfer:
    """What the server saw of the archive request."""
    lock = threading.Lock()
    started = False
    sent = 0
    cut_off = False   # the client went away before the last byte
    finished = False  # every byte was sent (the test then proves nothing)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = self.path.split("?")[0]
        if path.endswith("/manifest.json"):
            self.reply(manifest_bytes)
        elif path.endswith("/" + archive_name):
            self.trickle()
        else:
            self.send_error(404)

    def reply(self, body):
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def trickle(self):
        self.send_response(200)
        self.send_header("Content-Length", str(len(archive_bytes)))
        self.send_header("Connection", "close")
        self.end_headers()
        with Transfer.lock:
            Transfer.started = True
        try:
            for at in range(0, len(archive_bytes), TRICKLE_BYTES):
                self.wfile.write(archive_bytes[at:at + TRICKLE_BYTES])
                self.wfile.flush()
                with Transfer.lock:
                    Transfer.sent = at + TRICKLE_BYTES
                time.sleep(TRICKLE_INTERVAL)
            with Transfer.lock:
                Transfer.finished = True
        except (BrokenPipeError, ConnectionResetError):
            with Transfer.lock:
                Transfer.cut_off = True


def launcher_pid():
    """The launcher WebKitWebDriver started (its executable is the test's)."""
    target = os.path.realpath(opts.launcher)
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.path.realpath(f"/proc/{entry}/exe") == target:
                    return int(entry)
            except OSError:
                pass
    return None


def process_gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            # A zombie waiting for the driver to reap it has exited.
            return f.read().split(") ")[1].startswith("Z")
    except OSError:
        return True


# One script: the change is made (its save is 100 ms away) and the title
# bar's close button is pressed right after, as a quick player would.
CHANGE_AND_CLOSE = """
window.dispatchEvent(new CustomEvent("quarnel:call", { detail: JSON.stringify(
  { id: 9001, cmd: "store.set", args: { path: "settings.json", key: "autoPlay", value: true } }) }));
const close = document.querySelector('button[aria-label="Close"]');
if (!close) return false;
close.click();
return true;
"""


def run():
    driver = Driver("WebKitWebDriver", opts.launcher, "quarnel-launcher", env)
    try:
        pid = wait_for("the launcher process", launcher_pid, timeout=20)
        wait_for("the page", lambda: driver.script("return document.readyState") == "complete", timeout=20)
        wait_for("the archive transfer", lambda: Transfer.sent >= 2 * TRICKLE_BYTES, timeout=30)
        check("no settings.json before the change", not os.path.exists(settings_file))
        # The driver may answer late or not at all once the window is gone,
        # so the exit is watched while the script call is still out.
        clicked = []

        def press_close():
            try:
                clicked.append(driver.script(CHANGE_AND_CLOSE))
            except Exception:  # the window went before the driver heard back
                clicked.append(None)

        clicked_at = time.monotonic()
        presser = threading.Thread(target=press_close, daemon=True)
        presser.start()
        gone = wait_for("the launcher to exit", lambda: process_gone(pid), timeout=10, interval=0.01)
        elapsed = time.monotonic() - clicked_at
        presser.join(timeout=10)
        check("the page has a close button", clicked != [False], str(clicked))
        check(f"the launcher exited within {EXIT_LIMIT_SECONDS:.0f} s of the close", gone and elapsed < EXIT_LIMIT_SECONDS,
              f"{elapsed:.3f} s")
    finally:
        driver.quit()
    wait_for("the server to see the connection end", lambda: Transfer.cut_off or Transfer.finished, timeout=5)
    check("the archive was still downloading when the window closed", Transfer.cut_off and not Transfer.finished,
          f"{Transfer.sent} of {len(archive_bytes)} bytes sent")
    try:
        with open(settings_file) as f:
            saved = json.load(f)
    except (OSError, ValueError) as e:
        saved = repr(e)
    check("the pending settings change was saved at exit", saved == {"autoPlay": True}, str(saved))


server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
server.daemon_threads = True
threading.Thread(target=server.serve_forever, daemon=True).start()
try:
    run()
except Exception as e:  # a timeout or driver failure is a failed check
    check("the run completed", False, f"{type(e).__name__}: {e}")
finally:
    server.shutdown()

if failures:
    print(f"{len(failures)} check(s) failed: {', '.join(failures)}")
    sys.exit(1)
