#!/usr/bin/env python3
"""quarnelctl.exe under Wine against nginx on 127.0.0.1: a fresh install, a
ranged update to a second release, a transfer resumed from a partial archive
left in temp/, and a publish byte-identical to the native tool's.

usage: quarnelctl_wine.py WINE QUARNELCTL_EXE NATIVE_QUARNELCTL
The caller provides the Wine prefix (WINEPREFIX). Exit 77 without nginx."""
import hashlib
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
from local_nginx import free_port, start_nginx  # noqa: E402

wine, exe, native = sys.argv[1:4]
failures = []


def check(ok, what, detail=""):
    print(("ok: " if ok else "FAIL: ") + what)
    if not ok:
        if detail:
            print(detail)
        failures.append(what)


def win(path):
    """The path as the Windows program sees it (Wine maps Z: to /)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def ctl_exe(*args):
    return subprocess.run([wine, exe, *args], capture_output=True, text=True, timeout=300,
                          env=dict(os.environ, WINEDEBUG="-all"))


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def archive_requests(log, name):
    """(status, bytes sent) of each request for the archive since the log was read last."""
    with open(log) as f:
        lines = f.readlines()
    seen = archive_requests.seen.get(log, 0)
    archive_requests.seen[log] = len(lines)
    out = []
    for line in lines[seen:]:
        m = re.search(r'"GET /[^ ]*?' + re.escape(name) + r'\?[^"]*" (\d+) (\d+)', line)
        if m:
            out.append((int(m.group(1)), int(m.group(2))))
    return out


archive_requests.seen = {}


def main():
    if shutil.which("nginx") is None:
        print("SKIPPED: nginx is not installed (scripts/bootstrap installs it)")
        return 77
    work = tempfile.mkdtemp(prefix="quarnelctl-wine.")
    os.chmod(work, 0o755)  # nginx's workers run as another user
    server = None
    try:
        rng = random.Random(5)
        client = os.path.join(work, "client")
        # Compressible and incompressible files, so entries differ in method and size.
        for i in range(12):
            write(os.path.join(client, "data", f"pack{i:02}.bin"), rng.randbytes(200_000))
        write(os.path.join(client, "data", "text.txt"), b"quarnel " * 50_000)
        write(os.path.join(client, "readme.txt"), b"first release\n")
        www = os.path.join(work, "www")
        release = os.path.join(www, "latest")

        # 1. Publishing: the Windows build writes the same bytes as the native one.
        ran = ctl_exe("publish", win(client), win(os.path.join(work, "pub-win")))
        check(ran.returncode == 0, "quarnelctl.exe publish", ran.stdout + ran.stderr)
        subprocess.run([native, "publish", client, release], check=True, capture_output=True)
        for name in ("client.zip", "manifest.json"):
            same = subprocess.run(["cmp", os.path.join(work, "pub-win", name), os.path.join(release, name)]).returncode == 0
            check(same, f"published {name} byte-identical to the native publish")
        refused = ctl_exe("publish", win(client), win(os.path.join(work, "pub-zstd")), "--method", "zstd")
        check(refused.returncode == 2 and "not available in this build" in refused.stdout + refused.stderr,
              "publish --method zstd is refused as not available", refused.stdout + refused.stderr)
        subprocess.run(["chmod", "-R", "a+rX", www], check=True)

        port = free_port()
        server = start_nginx(work, www, port)
        log = os.path.join(work, "access.log")
        base = f"http://127.0.0.1:{port}/latest"
        install = os.path.join(work, "game", "quarn")
        with open(os.path.join(release, "manifest.json")) as f:
            first = json.load(f)
        size = first["archive"]["size"]

        # 2. A fresh install fetches the whole archive once.
        ran = ctl_exe("sync", "--cdn", base, "--dir", win(install))
        got = archive_requests(log, "client.zip")
        check(ran.returncode == 0 and "whole archive" in ran.stdout, "fresh install", ran.stdout + ran.stderr)
        check(got == [(200, size)], "the fresh install fetched the archive once, whole", str(got))
        with open(os.path.join(install, "data", "pack03.bin"), "rb") as f:
            check(f.read() == open(os.path.join(client, "data", "pack03.bin"), "rb").read(), "installed files are the release's")

        # 3. A second release changing one file: only its entry travels.
        write(os.path.join(client, "readme.txt"), b"second release\n")
        subprocess.run([native, "publish", client, release], check=True, capture_output=True)
        subprocess.run(["chmod", "-R", "a+rX", www], check=True)
        with open(os.path.join(release, "manifest.json")) as f:
            second = json.load(f)
        ran = ctl_exe("sync", "--cdn", base, "--dir", win(install))
        got = archive_requests(log, second["archive"]["name"])
        check(ran.returncode == 0 and "ranged: 1 entries" in ran.stdout, "ranged update to the second release",
              ran.stdout + ran.stderr)
        fetched = sum(n for _, n in got)
        check(got and all(status == 206 for status, _ in got) and fetched < second["archive"]["size"] // 10,
              f"the update fetched ranges only ({fetched} of {second['archive']['size']} bytes)", str(got))
        check(open(os.path.join(install, "readme.txt"), "rb").read() == b"second release\n", "the changed file is in place")

        # 4. A transfer cut after its first part: the archive's first bytes in
        # temp/ with the sidecar naming them, as a killed run leaves them.
        fresh = os.path.join(work, "fresh", "quarn")
        temp = os.path.join(work, "fresh", "temp")
        name = second["archive"]["name"]
        held = second["archive"]["size"] * 2 // 3
        with open(os.path.join(release, name), "rb") as f:
            write(os.path.join(temp, name), f.read(held))
        with urllib.request.urlopen(urllib.request.Request(f"{base}/{name}", method="HEAD")) as answer:
            etag = answer.headers["ETag"]
        sidecar = {"hash": second["archive"]["hash"], "size": second["archive"]["size"], "validator": etag,
                   "ranges": [[0, held]]}
        write(os.path.join(temp, name + ".ranges.json"), json.dumps(sidecar).encode())
        archive_requests(log, name)  # skip the HEAD above
        ran = ctl_exe("sync", "--cdn", base, "--dir", win(fresh), "--adopt")
        got = archive_requests(log, name)
        check(ran.returncode == 0 and "resumed at" in ran.stdout, "the held bytes were resumed", ran.stdout + ran.stderr)
        check(got == [(206, second["archive"]["size"] - held)], "only the bytes not held were fetched", str(got))
        mismatched = [path for path, entry in second["files"].items()
                      if hashlib.md5(open(os.path.join(fresh, path), "rb").read()).hexdigest() != entry["hash"]]
        check(not mismatched, "the resumed install holds the release's bytes", str(mismatched))
        check(not os.path.exists(os.path.join(temp, name)), "temp/ no longer holds the archive")
    finally:
        if server is not None:
            server.terminate()
            server.wait()
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
