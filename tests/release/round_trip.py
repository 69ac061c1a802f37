"""The self-update as a player sees it, in the real window under Xvfb.

Version A is built by scripts/release with a test endpoint and a test key,
and installed from its archive with install.sh into a scratch HOME. Version
B (A's patch number plus one) is made by scripts/release with the same key
and served with latest.json by nginx over HTTPS, with a certificate
authority made here (the WebDriver-enabled test build trusts it through
QUARNEL_TEST_CA_BUNDLE). The window is driven through WebKit's WebDriver.

1. A tampered B and a B signed by another key: after "Download" the banner
   ends in "Update check failed" and the installed folder is unchanged,
   byte for byte.
2. The real B: the banner offers "v<B> available", "Download" shows
   "Downloading update... N%" rising to "Update ready!" (screenshot),
   "Restart now" restarts the same process into the installed B: the
   window reports B, offers no update, and the installed program's
   --version prints B.

usage: round_trip.py --source DIR --launcher-build DIR --work DIR
"""
import argparse
import hashlib
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tarfile
import time
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "shell"))
from webdriver import Driver, free_port  # noqa: E402

parser = argparse.ArgumentParser()
for name in ("source", "launcher-build", "work"):
    parser.add_argument("--" + name, required=True)
opts = parser.parse_args()

failures = []
started_at = time.monotonic()


def check(name, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + name + (f": {detail}" if detail else ""), flush=True)
    if not ok:
        failures.append(name)
    return ok


def wait_for(what, predicate, timeout=30.0, interval=0.1):
    deadline = time.monotonic() + timeout
    while True:
        try:
            value = predicate()
        except Exception:  # the window may be between sessions
            value = None
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(interval)


for tool in ("nginx", "minisign", "openssl"):
    if shutil.which(tool) is None:
        print(f"SKIPPED: {tool} is not installed (scripts/bootstrap installs it)")
        sys.exit(77)

source = os.path.realpath(opts.source)
artefacts = os.path.realpath(opts.work)
work = os.path.join(artefacts, "run")
shutil.rmtree(artefacts, ignore_errors=True)
os.makedirs(work)
os.chmod(artefacts, 0o755)  # nginx's workers run as another user
os.chmod(work, 0o755)
port = free_port()
base = f"https://127.0.0.1:{port}"
www = os.path.join(work, "www")
latest_dir = os.path.join(www, "launcher", "linux", "latest")
home = os.path.join(work, "home")
data_home = os.path.join(home, ".local", "share")
installed = os.path.join(home, ".local", "opt", "quarnel-launcher")
os.makedirs(latest_dir)
os.makedirs(home)


def sh(args, **kw):
    r = subprocess.run(args, capture_output=True, text=True, **kw)
    if r.returncode != 0:
        raise RuntimeError(f"{' '.join(args)} failed ({r.returncode}):\n{r.stdout}\n{r.stderr}")
    return r.stdout


# --- Test material ---------------------------------------------------------
pki = os.path.join(work, "pki")
os.makedirs(pki)
with open(os.path.join(pki, "ext"), "w") as f:
    f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
sh(["openssl", "req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
    "-subj", "/CN=Quarnel Release Test CA"], cwd=pki)
sh(["openssl", "req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"], cwd=pki)
sh(["openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
    "-out", "server.pem", "-days", "2", "-extfile", "ext"], cwd=pki)
keys = os.path.join(work, "keys")
os.makedirs(keys)
for name in ("release", "other"):
    sh(["minisign", "-G", "-W", "-p", f"{keys}/{name}.pub", "-s", f"{keys}/{name}.key"])


def b64file(path):
    import base64
    with open(path, "rb") as f:
        return base64.b64encode(f.read()).decode()


def release(out, version_override, notes, public_key="release"):
    """scripts/release into the shared launcher build; returns its latest.json."""
    t0 = time.monotonic()
    # The page as the main build made it; building it again would only repeat npm's work.
    page = os.path.join(source, "page", "dist")
    page_args = [f"-DQUARNEL_PAGE_DIST={page}"] if os.path.isfile(os.path.join(page, "index.html")) else []
    sh([os.path.join(source, "scripts", "release"),
        "--endpoint", base + "/launcher/{{target}}/latest/latest.json",
        "--public-key", f"{keys}/{public_key}.pub", "--secret-key", f"{keys}/release.key",
        "--download-url", base + "/launcher/linux/latest", "--out", out, "--notes", notes,
        "--build-dir", os.path.realpath(opts.launcher_build),
        "--", "-DQUARNEL_AUTOMATION=ON", f"-DQUARNEL_VERSION_OVERRIDE={version_override}", *page_args])
    print(f"     scripts/release ({version_override or 'project version'}): {time.monotonic() - t0:.0f} s", flush=True)
    with open(os.path.join(out, "latest.json")) as f:
        return json.load(f)


# A: the project's version.
a_out = os.path.join(work, "release-a")
a_manifest = release(a_out, "", "Version A of the round trip.")
version_a = a_manifest["version"]
# Beside it, quarnelctl for Windows, of the same version.
win_zip = os.path.join(a_out, f"quarnelctl-{version_a}-windows-x86_64.zip")
win_names = sorted(zipfile.ZipFile(win_zip).namelist()) if os.path.isfile(win_zip) else sorted(os.listdir(a_out))
check("scripts/release packs quarnelctl.exe and its README for Windows",
      win_names == ["README.txt", "quarnelctl.exe"], str(win_names))
major, minor, patch = (int(x) for x in version_a.split("."))
version_b = f"{major}.{minor}.{patch + 1}"
# A release whose secret key does not match the public key built in is
# stopped by its own verification, before latest.json exists.
mismatch_out = os.path.join(work, "release-mismatch")
try:
    release(mismatch_out, version_b, "Signed with the wrong key.", public_key="other")
    check("scripts/release refuses a secret key that does not match the public key", False)
except RuntimeError as e:
    check("scripts/release refuses a secret key that does not match the public key",
          "different key" in str(e) and not os.path.exists(os.path.join(mismatch_out, "latest.json")), str(e)[-300:])
# B: the same sources, one patch later, published in the served folder.
b_manifest = release(latest_dir, version_b, "Version B of the round trip.")
check("scripts/release wrote latest.json for B with its version, notes, date, and the linux-x86_64-tar.gz entry",
      b_manifest["version"] == version_b and b_manifest["notes"] == "Version B of the round trip."
      and re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", b_manifest["pub_date"])
      and list(b_manifest["platforms"]) == [f"linux-{os.uname().machine}-tar.gz"], json.dumps(b_manifest))
platform_key = next(iter(b_manifest["platforms"]))
b_entry = b_manifest["platforms"][platform_key]
b_name = b_entry["url"].rsplit("/", 1)[1]
b_archive = os.path.join(latest_dir, b_name)

# The refused variants: one byte of B changed under B's signature, and B
# signed by another key.
tampered = os.path.join(latest_dir, "tampered-" + b_name)
with open(b_archive, "rb") as f:
    data = bytearray(f.read())
data[len(data) // 2] ^= 0x01
with open(tampered, "wb") as f:
    f.write(data)
other_dir = os.path.join(work, "other")
os.makedirs(other_dir)
shutil.copy(b_archive, os.path.join(other_dir, b_name))
sh(["minisign", "-S", "-s", f"{keys}/other.key", "-m", os.path.join(other_dir, b_name)])
other_signature = b64file(os.path.join(other_dir, b_name + ".minisig"))
subprocess.run(["chmod", "-R", "a+rX", www], check=True)


def publish(url, signature):
    manifest = dict(b_manifest, platforms={platform_key: {"url": url, "signature": signature}})
    with open(os.path.join(latest_dir, "latest.json"), "w") as f:
        json.dump(manifest, f)
    os.chmod(os.path.join(latest_dir, "latest.json"), 0o644)


# --- A, installed as a player would ------------------------------------------
unpack = os.path.join(work, "unpack")
os.makedirs(unpack)
a_archive = os.path.join(a_out, a_manifest["platforms"][platform_key]["url"].rsplit("/", 1)[1])
with tarfile.open(a_archive) as tar:
    tar.extractall(unpack)
(a_folder,) = os.listdir(unpack)
env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
env.update(HOME=home)
sh([os.path.join(unpack, a_folder, "install.sh")], env=env)
program = os.path.join(installed, "quarnel-launcher")


def installed_version():
    return sh([program, "--version"]).split()[-1]


check(f"install.sh installed A ({version_a}) from its archive", installed_version() == version_a)


def tree_digest(root):
    """Every entry below root with its type, mode and content hash."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in sorted(dirnames + filenames):
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            h = ""
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as f:
                    h = hashlib.sha256(f.read()).hexdigest()
            out[os.path.relpath(path, root)] = (st.st_mode, h)
    return out


# --- The window ----------------------------------------------------------------
BANNER = """
const b = document.querySelector('[data-testid="update-banner"]');
if (!b) return null;
const button = b.querySelector('button');
const text = b.querySelector('.banner-text') || b;
return { state: b.dataset.state, text: text.textContent.trim(),
         button: button && button.textContent.trim(), enabled: !!button && !button.disabled };
"""

# Records every text the banner shows, so a fast local download's progress
# is not missed between polls.
RECORD_BANNER = """
window.__bannerLog = [];
const note = () => {
  const b = document.querySelector('[data-testid="update-banner"]');
  const t = b ? b.dataset.state + '|' + b.textContent.trim() : 'absent';
  if (window.__bannerLog[window.__bannerLog.length - 1] !== t) window.__bannerLog.push(t);
};
new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
note();
"""

INVOKE = """
const [cmd, args, done] = arguments;
const id = 800000 + Math.floor(Math.random() * 100000);
const onReply = (e) => {
  const reply = JSON.parse(e.detail);
  if (reply.id !== id) return;
  window.removeEventListener("quarnel:reply", onReply);
  done(reply);
};
window.addEventListener("quarnel:reply", onReply);
window.dispatchEvent(new CustomEvent("quarnel:call", { detail: JSON.stringify({ id, cmd, args }) }));
"""

FIND_BUTTON = """
const [text] = arguments;
return [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === text) || null;
"""


def screenshot(name):
    path = os.path.join(artefacts, f"{name}.png")
    subprocess.run(["import", "-window", "root", path], check=True)
    return path


class Launcher:
    """The installed launcher, started by the test (not by the driver) so
    that its restart, which keeps the process, can be attached to again."""

    def __init__(self):
        self.inspector = f"127.0.0.1:{free_port()}"
        run_env = dict(env, XDG_DATA_HOME=data_home, WEBKIT_INSPECTOR_SERVER=self.inspector,
                       QUARNEL_TEST_CA_BUNDLE=os.path.join(pki, "ca.pem"))
        self.log = open(os.path.join(work, "launcher.log"), "a")
        self.proc = subprocess.Popen([program, "--automation"], env=run_env, stdout=self.log, stderr=self.log)
        self.driver = None
        self.attach()

    def attach(self):
        def connect():
            try:
                return Driver("WebKitWebDriver", None, "quarnel-launcher", env, target=self.inspector)
            except Exception:
                return None
        if self.driver:
            self.driver.quit()
        self.driver = wait_for("a WebDriver session", connect, timeout=60, interval=0.5)
        wait_for("the page", lambda: self.driver.script("return document.readyState") == "complete")

    def banner(self):
        return self.driver.script(BANNER)

    def click(self, text):
        ref = wait_for(f'the "{text}" button', lambda: self.driver.script(FIND_BUTTON, text))
        self.driver.click(next(iter(ref.values())))

    def call(self, cmd, args=None):
        return self.driver.async_script(INVOKE, cmd, args or {})

    def close(self):
        if self.driver:
            try:
                self.driver.script("""window.dispatchEvent(new CustomEvent("quarnel:call",
                    { detail: JSON.stringify({ id: 1, cmd: "window.close", args: {} }) }));""")
            except Exception:
                pass
            self.driver.quit()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


def state_is(launcher, state):
    b = launcher.banner()
    return b if b and b["state"] == state else None


def offered(launcher):
    # The banner's content is a script loaded on demand: its state can be
    # "available" a moment before its text is drawn.
    b = wait_for('the banner offering the update',
                 lambda: (lambda s: s if s and s["text"] else None)(state_is(launcher, "available")),
                 timeout=40)
    check(f"the banner offers v{version_b}", b["text"] == f"Launcher update v{version_b} available"
          and b["button"] == "Download", json.dumps(b))


def refused(case, url, signature):
    publish(url, signature)
    before = tree_digest(installed)
    launcher = Launcher()
    try:
        offered(launcher)
        launcher.click("Download")
        b = wait_for('"Update check failed"', lambda: state_is(launcher, "error"), timeout=60)
        check(f"{case}: the banner ends in its error state", b["text"] == "Update check failed" and b["button"] is None,
              json.dumps(b))
        screenshot(f"refused-{case.replace(' ', '-')}")
    finally:
        launcher.close()
    check(f"{case}: the installed folder is unchanged, byte for byte", tree_digest(installed) == before)
    check(f"{case}: nothing is left beside the installed folder",
          sorted(os.listdir(os.path.dirname(installed))) == ["quarnel-launcher"],
          str(os.listdir(os.path.dirname(installed))))
    check(f"{case}: the installed program is still A", installed_version() == version_a)


def accepted():
    publish(b_entry["url"], b_entry["signature"])
    launcher = Launcher()
    try:
        offered(launcher)
        launcher.driver.script(RECORD_BANNER)
        launcher.click("Download")
        b = wait_for('"Update ready!" with "Restart now" enabled',
                     lambda: (lambda s: s if s and s["enabled"] else None)(state_is(launcher, "ready")), timeout=90)
        check('the banner shows "Update ready!" and "Restart now"',
              b["text"] == "Update ready!" and b["button"] == "Restart now", json.dumps(b))
        shot = screenshot("update-ready")
        print(f"     screenshot of the ready banner: {shot}")
        log = launcher.driver.script("return window.__bannerLog")
        percents = [int(m.group(1)) for t in log for m in [re.fullmatch(r"downloading\|Downloading update\.\.\. (\d+)%", t)] if m]
        # nginx sends the archive at a limited rate, so the page has time to show its percentages.
        check('the download showed "Downloading update... N%" rising through 1..99, then "Update ready!"',
              percents and percents == sorted(percents) and any(0 < p < 100 for p in percents)
              and percents[-1] <= 100 and log[-1] == "ready|Update ready!Restart now", str(log))
        check(f"the installed program is B ({version_b}) before the restart", installed_version() == version_b)

        pid = launcher.proc.pid
        try:
            launcher.click("Restart now")
        except Exception:  # the process may be replaced before the driver answers
            pass
        wait_for("the process to run the installed program again",
                 lambda: os.path.realpath(f"/proc/{pid}/exe") == os.path.realpath(program), timeout=30)
        wait_for("the restarted window", lambda: launcher.attach() or True, timeout=90)
        check("the restart kept the process and runs the installed program",
              launcher.proc.poll() is None and os.path.realpath(f"/proc/{pid}/exe") == os.path.realpath(program),
              os.path.realpath(f"/proc/{pid}/exe"))
        reply = launcher.call("app.version")
        check(f"the restarted window reports {version_b}", reply.get("ok") == version_b, json.dumps(reply))
        # The same release is now current: the check finds nothing and the banner stays away.
        time.sleep(3)
        check("the restarted window offers no update", launcher.banner() is None, json.dumps(launcher.banner()))
        screenshot("restarted")
    finally:
        launcher.close()
    check(f"the installed program's --version prints {version_b}", installed_version() == version_b)
    check("nothing is left beside the installed folder",
          sorted(os.listdir(os.path.dirname(installed))) == ["quarnel-launcher"],
          str(os.listdir(os.path.dirname(installed))))


def main():
    nginx = subprocess.Popen([os.path.join(source, "demo", "serve"), www, str(port), os.path.join(work, "nginx"),
                              os.path.join(pki, "server.pem"), os.path.join(pki, "server.key")],
                             env=dict(os.environ, QUARNEL_SERVE_LIMIT_RATE="600k"),
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for("nginx", lambda: socket.socket().connect_ex(("127.0.0.1", port)) == 0, timeout=10, interval=0.05)
        refused("tampered archive", f"{base}/launcher/linux/latest/tampered-{b_name}", b_entry["signature"])
        refused("signed by another key", b_entry["url"], other_signature)
        accepted()
    finally:
        nginx.terminate()
        nginx.wait(timeout=10)


try:
    main()
except Exception as e:  # a timeout or driver failure is a failed check, with its screenshot
    check("the run completed", False, f"{type(e).__name__}: {e}")
    subprocess.run(["import", "-window", "root", os.path.join(artefacts, "failure.png")])

print(f"release round trip: {time.monotonic() - started_at:.1f} s; screenshots in {artefacts}")
print(f"{len(failures)} check(s) failed: {', '.join(failures)}" if failures else "release round trip: all checks passed")
sys.exit(1 if failures else 0)
