"""The launcher end to end: the real window under Xvfb, driven through WebKit's
WebDriver like a player would, against nginx on 127.0.0.1 serving releases
made by `quarnelctl publish`.

1. Nothing is published yet: the first synchronisation fails and "Retry" shows,
   with the reason in the status line.
2. Release 1 is published but the installation folder cannot be created (a
   regular file stands where the "Quarnel" folder must go, which fails for
   root too): "Retry" fails again and the status line says the folder is not
   writable. With the file gone, "Retry" installs release 1: the bar shows
   100.0%, the installation holds exactly the manifest's files with their MD5s.
3. The settings dialog's switches write settings.json in its exact form.
4. "Play" starts the sample client; with "Close on launch" off the window stays.
5. Release 2 changes two files; a restarted launcher installs it (and drops
   a file no release lists) and, with "Auto-play" on, starts the updated
   client by itself.

Screenshots go to the artefact directory.

usage: e2e_test.py --launcher BIN --ctl BIN --client BIN --port N --demo-dir DIR --artefacts DIR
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

failures = []
started_at = time.monotonic()


def check(name, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + name + (f": {detail}" if detail else ""), flush=True)
    if not ok:
        failures.append(name)
    return ok


def wait_for(what, predicate, timeout=30.0, interval=0.2):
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
www = os.path.join(work, "www")
cdn = os.path.join(www, "client", "linux", "latest")
os.makedirs(cdn)
os.chmod(artefacts, 0o755)  # nginx's workers run as another user
home = os.path.join(work, "home")
data_home = os.path.join(home, ".local", "share")
install_dir = os.path.join(data_home, "Quarnel", "quarn")
settings_file = os.path.join(data_home, "net.quarnel.launcher", "settings.json")
marker_log = os.path.join(work, "quarn.log")
access_log = os.path.join(work, "nginx", "access.log")

env = dict(os.environ)
env.update(HOME=home, XDG_DATA_HOME=data_home, XDG_CONFIG_HOME=home + "/.config",
           XDG_CACHE_HOME=home + "/.cache", QUARN_LOG=marker_log, QUARN_SHOW_SECONDS="2")
# The launcher sets this for its web process only when it is not set already.
env.pop("JSC_useJIT", None)


def publish(release):
    tree = os.path.join(work, f"client-{release}")
    subprocess.run([os.path.join(opts.demo_dir, "make-sample-client"), tree, str(release), opts.client], check=True)
    subprocess.run([opts.ctl, "publish", tree, cdn], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["chmod", "-R", "a+rX", www], check=True)
    with open(os.path.join(cdn, "manifest.json")) as f:
        return json.load(f)


def installed_files():
    out = subprocess.run([opts.ctl, "inventory", install_dir], check=True, capture_output=True, text=True).stdout
    return {path: entry["hash"] for path, entry in json.loads(out).items()}


def markers():
    try:
        with open(marker_log) as f:
            return [line.strip() for line in f if line.strip()]
    except FileNotFoundError:
        return []


def read_environment(pid):
    """The environment PID was started with, or None once it has exited."""
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            return f.read().decode(errors="replace").split("\0")
    except OSError:
        return None


def process_gone(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    # A zombie left by the launcher that started it counts as gone.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[1].startswith("Z")
    except OSError:
        return True


def archive_requests():
    with open(access_log) as f:
        return re.findall(r'"GET (/client/linux/latest/client\.zip\S*) HTTP[^"]*" (\d+)', f.read())


def archive_bytes_since(line_count):
    """Body bytes nginx sent for the archive in the log lines after the first line_count."""
    with open(access_log) as f:
        lines = f.read().splitlines()[line_count:]
    sent = re.findall(r'"GET /client/linux/latest/client\.zip\S* HTTP[^"]*" \d+ (\d+)', "\n".join(lines))
    return sum(int(n) for n in sent)


def access_lines():
    with open(access_log) as f:
        return len(f.read().splitlines())


shot_n = 0


def screenshot(driver, name):
    """The whole Xvfb screen (the window and anything it started)."""
    global shot_n
    shot_n += 1
    path = os.path.join(artefacts, f"e2e-{shot_n}-{name}.png")
    subprocess.run(["import", "-window", "root", path], check=True)
    return path


# Page helpers: elements found the way a person sees them, clicked through
# the driver (real pointer events in the window).
FIND_BUTTON = """
const [text] = arguments;
return [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === text) || null;
"""


def element_id(ref):
    return next(iter(ref.values())) if isinstance(ref, dict) else None


def button(driver, text):
    return driver.script(FIND_BUTTON, text)


def click_button(driver, text):
    ref = wait_for(f'the "{text}" button', lambda: button(driver, text), timeout=30)
    driver.click(element_id(ref))


def panel(driver):
    return driver.script("""
      const section = document.querySelector('section[aria-label="Play"]');
      const label = document.querySelector('[data-testid="progress-label"]');
      const status = document.querySelector('[data-testid="status-line"]');
      const hint = status && document.getElementById(status.getAttribute('aria-describedby') || '');
      const play = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Play');
      return { state: section && section.dataset.state, label: label && label.textContent.trim(),
               status: status && status.textContent.trim(), detail: hint ? hint.textContent : null,
               playEnabled: !!play && !play.disabled && play.getAttribute('aria-disabled') !== 'true',
               retry: [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Retry') };
    """)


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


def ready(driver):
    p = panel(driver)
    return p if p["label"] == "100.0%" and p["playEnabled"] and p["state"] in ("complete", "up-to-date") else None


def check_installation(manifest, release):
    expected = {path: entry["hash"] for path, entry in manifest["files"].items()}
    actual = installed_files()
    check(f"release {release}: the installation holds exactly the manifest's files with their MD5s",
          actual == expected,
          "" if actual == expected else f"missing/different {sorted(k for k in expected if actual.get(k) != expected[k])}, "
                                        f"extra {sorted(set(actual) - set(expected))}")
    check(f"release {release}: quarn is executable", os.access(os.path.join(install_dir, "quarn"), os.X_OK))


def main():
    nginx = subprocess.Popen([os.path.join(opts.demo_dir, "serve"), www, str(port), os.path.join(work, "nginx")],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for("nginx", lambda: socket.socket().connect_ex(("127.0.0.1", port)) == 0, timeout=10, interval=0.05)
        run(nginx)
    finally:
        nginx.terminate()
        nginx.wait(timeout=10)


def run(nginx):
    # 1. Nothing published: the manifest is 404 and the run ends in error.
    driver = start_launcher()
    try:
        failed = wait_for('"Retry"', lambda: (lambda p: p if p["retry"] else None)(panel(driver)))
        check("with no manifest on the server the panel shows the error state and Retry",
              failed["state"] == "error" and not failed["playEnabled"], json.dumps(failed))
        check("the status line says why: the server has no files (404)",
              failed["status"] == "The server has no game files for this system (404)"
              and "404" in (failed["detail"] or ""), json.dumps(failed))
        screenshot(driver, "no-release")

        # 2. Release 1, first with an installation folder that cannot be created.
        manifest1 = publish(1)
        quarnel_dir = os.path.dirname(install_dir)
        shutil.rmtree(quarnel_dir, ignore_errors=True)
        with open(quarnel_dir, "w") as f:
            f.write("a file where the installation folder must go\n")
        click_button(driver, "Retry")
        # The new run ends in "Retry" again, with another reason than the 404.
        blocked = wait_for('the second failure', lambda: (lambda p: p if p["retry"] and p["status"] != failed["status"] else None)(
            panel(driver)))
        check("with the installation folder not writable the status line says so",
              blocked["status"] == "The installation folder is not writable", json.dumps(blocked))
        check("its hint holds the system's own text",
              any(t in (blocked["detail"] or "") for t in ("Not a directory", "File exists")), json.dumps(blocked))
        screenshot(driver, "folder-not-writable")
        os.remove(quarnel_dir)

        # Release 1, installed through "Retry".
        click_button(driver, "Retry")
        done = wait_for("100.0% after Retry", lambda: ready(driver), timeout=90)
        check("Retry installs release 1: 100.0%, Play enabled, state complete",
              done["state"] == "complete", json.dumps(done))
        screenshot(driver, "release-1-installed")
        check_installation(manifest1, 1)
        requests = archive_requests()
        check("the archive was fetched once, addressed with its MD5",
              [r[0] for r in requests] == [f"/client/linux/latest/client.zip?hash={manifest1['archive']['hash']}"]
              and requests[0][1] == "200", str(requests))

        # 3. Settings from the dialog.
        check("no settings.json before any change", not os.path.exists(settings_file))
        driver.click(driver.find_css('button[aria-label="Settings"]'))
        wait_for("the settings dialog", lambda: driver.script("return !!document.querySelector('[role=dialog]')"))
        auto = element_id(wait_for("the Auto-play switch", lambda: driver.script(
            "return document.querySelector('input[aria-label=\"Auto-play\"]')")))
        close = driver.find_css('input[aria-label="Close on launch"]')
        switches = lambda: driver.script(  # noqa: E731
            "return ['Auto-play','Close on launch'].map((l) => document.querySelector(`input[aria-label=\"${l}\"]`).checked)")
        check("a fresh dialog shows Auto-play off and Close on launch on", switches() == [False, True], str(switches()))
        driver.click(auto)
        driver.click(close)
        check("the switches moved", switches() == [True, False], str(switches()))
        wait_for("settings.json", lambda: os.path.exists(settings_file), timeout=20, interval=0.05)
        time.sleep(0.5)  # any later save would land within 100 ms
        with open(settings_file, "rb") as f:
            text = f.read().decode()
        forms = ['{\n  "autoPlay": true,\n  "closeOnLaunch": false\n}',
                 '{\n  "closeOnLaunch": false,\n  "autoPlay": true\n}']
        check("settings.json holds both keys, two-space members, no trailing newline", text in forms, repr(text))
        screenshot(driver, "settings")
        driver.click(driver.find_css('button[aria-label="Close settings"]'))
        wait_for("the dialog to close", lambda: driver.script("return !document.querySelector('[role=dialog]')"), timeout=20)

        # 4. Play.
        before = len(markers())
        click_button(driver, "Play")
        lines = wait_for("the sample client's marker", lambda: markers()[before:] or None, timeout=20)
        check("Play started the installed client (release 1) in the installation directory",
              len(lines) == 1 and "release=1 " in lines[0] and lines[0].endswith("cwd=" + os.path.realpath(install_dir)),
              str(lines))
        client_env = read_environment(int(re.search(r"pid=(\d+)", lines[0]).group(1)))
        check("the client does not inherit the interpreter-only setting meant for the web process",
              client_env is not None and not any(v.startswith("JSC_useJIT=") for v in client_env),
              "its environment could not be read" if client_env is None else "")
        screenshot(driver, "played")
        time.sleep(2.5)
        check("with Close on launch off the window stays open after the start",
              panel(driver)["state"] == "complete")
        pid = int(re.search(r"pid=(\d+)", lines[0]).group(1))
        # A running client would make the next synchronisation stage the update.
        wait_for("the sample client to exit", lambda: process_gone(pid), timeout=20)
    finally:
        close_launcher(driver)

    # 5. Release 2, picked up by a restarted launcher; auto-play starts it.
    manifest2 = publish(2)
    changed = sorted(p for p in manifest2["files"] if manifest2["files"][p]["hash"] != manifest1["files"][p]["hash"])
    check("release 2 differs in its two text files and 4 KiB inside its data pack",
          changed == ["data/notes.txt", "data/pack.bin", "data/release.txt"], str(changed))
    # A file no release lists must go when the update is installed.
    with open(os.path.join(install_dir, "data", "left-over.txt"), "w") as f:
        f.write("not in any manifest\n")
    before = len(markers())
    log_before = access_lines()
    driver = start_launcher()
    try:
        done = wait_for("100.0% after the restart", lambda: ready(driver), timeout=90)
        check("the restarted launcher installs release 2: 100.0%, state complete", done["state"] == "complete",
              json.dumps(done))
        check_installation(manifest2, 2)
        # nginx answers Range: only the end records, the directory and the
        # changed entries travel, not the 3 MB that stayed the same.
        sent, size = archive_bytes_since(log_before), manifest2["archive"]["size"]
        check("the update fetched only a small part of the archive (ranged)", 0 < sent < size // 10,
              f"{sent} of {size} bytes")
        lines = wait_for("auto-play's marker", lambda: markers()[before:] or None, timeout=20)
        check("Auto-play started the updated client once", len(lines) == 1 and "release=2 " in lines[0], str(lines))
        screenshot(driver, "release-2-autoplayed")
        with open(settings_file) as f:
            check("the settings survived the restart", json.load(f) == {"autoPlay": True, "closeOnLaunch": False})
    finally:
        close_launcher(driver)


try:
    main()
except Exception as e:  # a timeout or driver failure is a failed check, with its screenshot
    check("the run completed", False, f"{type(e).__name__}: {e}")
    subprocess.run(["import", "-window", "root", os.path.join(artefacts, "e2e-failure.png")])

print(f"end to end: {time.monotonic() - started_at:.1f} s; screenshots in {artefacts}")
if failures:
    print(f"{len(failures)} check(s) failed: {', '.join(failures)}")
    sys.exit(1)
