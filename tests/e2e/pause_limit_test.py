"""Pause, quit, restart, resume, with a download limit, in the real window
against nginx on 127.0.0.1.

1. settings.json asks for a download limit of 512 KiB/s. The launcher starts
   installing a release of about 6 MB; once a fifth of it has arrived the
   player presses "Pause". The transfer stops, what arrived stays in temp/,
   and the window is closed.
2. A restarted launcher shows the download paused (no archive request is
   made); "Resume" asks nginx only for the rest, from the kept offset
   (a 206 answer to "bytes=N-"), and the installation ends equal to the
   release.
3. The resumed transfer's rate, taken from nginx's log (bytes sent and
   request time, with the server's send buffer pinned so the log's time is
   the client's), is within 10 % of the limit.

usage: pause_limit_test.py --launcher BIN --ctl BIN --client BIN --port N --demo-dir DIR --artefacts DIR
"""
import argparse
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "shell"))
from webdriver import Driver  # noqa: E402

parser = argparse.ArgumentParser()
for name in ("launcher", "ctl", "client", "port", "demo-dir", "artefacts"):
    parser.add_argument("--" + name, required=True)
opts = parser.parse_args()

LIMIT = 512 * 1024
EXTRA_BYTES = 3_000_000  # added to the sample client's 3 MB: a rate measured over seconds, few megabytes moved

failures = []


def check(name, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + name + (f": {detail}" if detail else ""), flush=True)
    if not ok:
        failures.append(name)
    return ok


def wait_for(what, predicate, timeout=30.0, interval=0.1):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(interval)


if shutil.which("nginx") is None:
    print("SKIPPED: nginx is not installed (scripts/bootstrap installs it)")
    sys.exit(77)

port = int(opts.port)
with socket.socket() as probe:
    if probe.connect_ex(("127.0.0.1", port)) == 0:
        print(f"FAIL port {port} on 127.0.0.1 is taken; reconfigure with -DQUARNEL_E2E_PORT=<free port>")
        sys.exit(1)

artefacts = opts.artefacts
work = os.path.join(artefacts, "run")
shutil.rmtree(artefacts, ignore_errors=True)
os.makedirs(work)
os.chmod(artefacts, 0o755)  # nginx's workers run as another user
www = os.path.join(work, "www")
cdn = os.path.join(www, "client", "linux", "latest")
os.makedirs(cdn)
home = os.path.join(work, "home")
data_home = os.path.join(home, ".local", "share")
install_dir = os.path.join(data_home, "Quarnel", "quarn")
temp_dir = os.path.join(data_home, "Quarnel", "temp")
settings_dir = os.path.join(data_home, "net.quarnel.launcher")
settings_file = os.path.join(settings_dir, "settings.json")
access_log = os.path.join(work, "nginx", "access.log")

env = dict(os.environ)
env.update(HOME=home, XDG_DATA_HOME=data_home, XDG_CONFIG_HOME=home + "/.config", XDG_CACHE_HOME=home + "/.cache")
env.pop("JSC_useJIT", None)

ARCHIVE_LINE = re.compile(
    r'"GET /client/linux/latest/client\.zip\S* HTTP[^"]*" (\d+) (\d+) "[^"]*" "[^"]*" rt=([\d.]+) range="([^"]*)"')


def archive_requests():
    """(status, bytes sent, request time, Range header) of each archive request nginx logged."""
    try:
        with open(access_log) as f:
            return [(int(s), int(b), float(t), r) for s, b, t, r in ARCHIVE_LINE.findall(f.read())]
    except FileNotFoundError:
        return []


def publish():
    tree = os.path.join(work, "client")
    subprocess.run([os.path.join(opts.demo_dir, "make-sample-client"), tree, "1", opts.client], check=True)
    with open(os.path.join(tree, "data", "maps", "more.dat"), "wb") as f:
        f.write(os.urandom(EXTRA_BYTES))
    subprocess.run([opts.ctl, "publish", tree, cdn], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["chmod", "-R", "a+rX", www], check=True)
    with open(os.path.join(cdn, "manifest.json")) as f:
        return json.load(f)


def installed_files():
    out = subprocess.run([opts.ctl, "inventory", install_dir], check=True, capture_output=True, text=True).stdout
    return {path: entry["hash"] for path, entry in json.loads(out).items()}


def panel(driver):
    return driver.script("""
      const section = document.querySelector('section[aria-label="Play"]');
      const label = document.querySelector('[data-testid="progress-label"]');
      const status = document.querySelector('[data-testid="status-line"]');
      const names = [...document.querySelectorAll('button')].map((b) => b.textContent.trim());
      return { state: section && section.dataset.state, label: label && label.textContent.trim(),
               status: status && status.textContent.trim(), buttons: names };
    """)


FIND_BUTTON = """
const [text] = arguments;
return [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === text) || null;
"""


def click_button(driver, text):
    ref = wait_for(f'the "{text}" button', lambda: driver.script(FIND_BUTTON, text), timeout=30)
    driver.click(next(iter(ref.values())))


def percent(p):
    try:
        return float((p["label"] or "").rstrip("%"))
    except ValueError:
        return 0.0


def start_launcher():
    driver = Driver("WebKitWebDriver", opts.launcher, "quarnel-launcher", env)
    wait_for("the page", lambda: driver.script("return document.readyState") == "complete")
    wait_for("the play panel", lambda: panel(driver)["state"] is not None)
    return driver


def close_launcher(driver):
    try:
        driver.script("""window.dispatchEvent(new CustomEvent("quarnel:call",
            { detail: JSON.stringify({ id: 1, cmd: "window.close", args: {} }) }));""")
    except Exception:  # the window may be gone before the driver hears back
        pass
    time.sleep(0.5)
    driver.quit()


def screenshot(name):
    subprocess.run(["import", "-window", "root", os.path.join(artefacts, f"pause-{name}.png")], check=True)


def run():
    manifest = publish()
    size = manifest["archive"]["size"]
    os.makedirs(settings_dir)
    with open(settings_file, "w") as f:
        json.dump({"downloadLimit": LIMIT}, f)

    # 1. Pause mid-archive, then quit.
    driver = start_launcher()
    try:
        wait_for("a fifth of the archive", lambda: panel(driver)["state"] == "downloading" and percent(panel(driver)) >= 20,
                 timeout=60)
        click_button(driver, "Pause")
        paused = wait_for("the paused state", lambda: (lambda p: p if p["state"] == "paused" else None)(panel(driver)))
        check("Pause shows the paused state with Resume", "Resume" in paused["buttons"] and paused["status"].startswith("Paused"),
              json.dumps(paused))
        screenshot("paused")
        wait_for("the pause in settings.json", lambda: "pausedDownload" in open(settings_file).read(), timeout=10)
    finally:
        close_launcher(driver)
    first = archive_requests()
    check("one archive request before the pause, cut short", len(first) == 1 and first[0][1] < size, str(first))
    kept = sorted(os.listdir(temp_dir)) if os.path.isdir(temp_dir) else []
    check("temp/ keeps the partial archive and its record of held bytes", len(kept) >= 2, str(kept))

    # 2. Restart: still paused, nothing fetched until Resume.
    driver = start_launcher()
    try:
        restored = wait_for("the paused state after the restart",
                            lambda: (lambda p: p if p["state"] == "paused" else None)(panel(driver)), timeout=20)
        check("the restarted launcher shows the download paused", restored["status"].startswith("Paused ·"), json.dumps(restored))
        time.sleep(1.0)
        check("no archive request while paused", len(archive_requests()) == 1, str(archive_requests()))
        screenshot("paused-after-restart")
        click_button(driver, "Resume")
        done = wait_for("the installation", lambda: (lambda p: p if p["state"] == "complete" and p["label"] == "100.0%" else None)(
            panel(driver)), timeout=60)
        check("Resume finishes the installation", done["state"] == "complete", json.dumps(done))
        screenshot("resumed")
    finally:
        close_launcher(driver)

    requests = archive_requests()
    check("one more archive request after Resume", len(requests) == 2, str(requests))
    if len(requests) == 2:
        status, sent, seconds, asked = requests[1]
        offset = int(asked[len("bytes="):-1]) if re.fullmatch(r"bytes=\d+-", asked) else -1
        check("the rest was asked for from the kept offset", status == 206 and 0 < offset <= first[0][1],
              f"{status} {asked!r}, {first[0][1]} bytes sent before the pause")
        check("only the rest travelled", sent == size - offset, f"{sent} sent, {size - offset} missing")
        rate = sent / seconds if seconds > 0 else float("inf")
        check("the resumed transfer kept within 10 % of the download limit", abs(rate - LIMIT) <= LIMIT * 0.10,
              f"{rate:.0f} B/s over {seconds:.2f} s against {LIMIT} B/s")
    expected = {path: entry["hash"] for path, entry in manifest["files"].items()}
    actual = installed_files()
    check("the installation holds exactly the release's files with their MD5s", actual == expected,
          "" if actual == expected else f"differs in {sorted(set(actual) ^ set(expected))}")


def main():
    nginx = subprocess.Popen([os.path.join(opts.demo_dir, "serve"), www, str(port), os.path.join(work, "nginx")],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             env=dict(os.environ, QUARNEL_SERVE_SNDBUF="32k"))
    try:
        wait_for("nginx", lambda: socket.socket().connect_ex(("127.0.0.1", port)) == 0, timeout=10, interval=0.05)
        run()
    finally:
        nginx.terminate()
        nginx.wait(timeout=10)


try:
    main()
except Exception as e:  # a timeout or driver failure is a failed check, with its screenshot
    check("the run completed", False, f"{type(e).__name__}: {e}")
    subprocess.run(["import", "-window", "root", os.path.join(artefacts, "pause-failure.png")])

if failures:
    print(f"{len(failures)} check(s) failed: {', '.join(failures)}")
    sys.exit(1)
