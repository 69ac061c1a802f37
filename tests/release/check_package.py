"""The release archive as a player gets it, without a window.

1. `cpack` packs the build: the archive's name carries the version that
   `quarnel-launcher --version` prints; it holds one top-level folder with
   exactly the expected files, programs executable and data files not, no
   special files, and no byte string naming the source or build tree.
2. The PNG icons have the size their folder says.
3. install.sh from the unpacked archive, for a HOME with a space in it and
   for a custom XDG_DATA_HOME: the folder lands in ~/.local/opt, the menu
   entry runs it by its full path, desktop-file-validate and
   `appstreamcli validate --no-net` accept what was installed.
4. --uninstall keeps the game client and settings; --purge removes them.
5. A launcher whose system libraries are missing is not installed, and the
   one apt-get line for them is printed.

usage: check_package.py --build BUILD_DIR --source SOURCE_DIR --work DIR
"""
import argparse
import os
import shutil
import stat
import struct
import subprocess
import sys
import tarfile

parser = argparse.ArgumentParser()
for name in ("build", "source", "work"):
    parser.add_argument("--" + name, required=True)
opts = parser.parse_args()

APP_ID = "net.quarnel.launcher"
ICON_SIZES = [32, 48, 64, 128, 256, 512]
failures = []


def check(name, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + name + (f": {detail}" if detail else ""), flush=True)
    if not ok:
        failures.append(name)
    return ok


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, **kw)


for tool in ("cpack", "desktop-file-validate", "appstreamcli", "gcc"):
    if shutil.which(tool) is None:
        print(f"SKIPPED: {tool} is not installed (scripts/bootstrap installs it)")
        sys.exit(77)

work = os.path.realpath(opts.work)
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
build = os.path.realpath(opts.build)
source = os.path.realpath(opts.source)

version = run([os.path.join(build, "src", "quarnel-launcher"), "--version"]).stdout.split()[-1]
arch = os.uname().machine
stem = f"quarnel-launcher-{version}-linux-{arch}"

# 1. The archive.
packed = run(["cpack", "-G", "TGZ", "-B", os.path.join(work, "dist")], cwd=build)
if not check("cpack packs the build", packed.returncode == 0, packed.stdout + packed.stderr):
    sys.exit(1)
archive = os.path.join(work, "dist", stem + ".tar.gz")
check(f"the archive is named {stem}.tar.gz", os.path.isfile(archive), str(os.listdir(os.path.join(work, "dist"))))

expected = {
    "quarnel-launcher": 0o755,
    "quarnelctl": 0o755,
    "install.sh": 0o755,
    "README.txt": 0o644,
    f"share/applications/{APP_ID}.desktop": 0o644,
    f"share/metainfo/{APP_ID}.metainfo.xml": 0o644,
    f"share/icons/hicolor/scalable/apps/{APP_ID}.svg": 0o644,
}
expected.update({f"share/icons/hicolor/{s}x{s}/apps/{APP_ID}.png": 0o644 for s in ICON_SIZES})

with tarfile.open(archive) as tar:
    members = tar.getmembers()
    tops = {m.name.split("/")[0] for m in members}
    check("one top-level folder, named like the archive", tops == {stem}, str(sorted(tops)))
    check("no absolute names or '..'",
          all(not m.name.startswith("/") and ".." not in m.name.split("/") for m in members))
    check("only files and folders", all(m.isfile() or m.isdir() for m in members),
          str([m.name for m in members if not (m.isfile() or m.isdir())]))
    files = {m.name[len(stem) + 1:]: m for m in members if m.isfile()}
    check("exactly the expected files", set(files) == set(expected),
          f"missing {sorted(set(expected) - set(files))}, extra {sorted(set(files) - set(expected))}")
    modes = {n: stat.S_IMODE(m.mode) for n, m in files.items() if n in expected}
    wrong = {n: oct(mode) for n, mode in modes.items() if mode != expected[n]}
    check("programs are 0755, data files 0644", not wrong, str(wrong))
    tar.extractall(os.path.join(work, "unpacked"))

unpacked = os.path.join(work, "unpacked", stem)
needles = {p.encode() for p in (source, build)}
leaks = []
for name in files:
    with open(os.path.join(unpacked, name), "rb") as f:
        data = f.read()
    leaks += [f"{name} names {n.decode()}" for n in needles if n in data]
check("no file names the source or build tree", not leaks, "; ".join(leaks))
check("the programs are stripped", b".debug_info" not in open(os.path.join(unpacked, "quarnel-launcher"), "rb").read())

# 2. Icons.
for size in ICON_SIZES:
    with open(os.path.join(unpacked, f"share/icons/hicolor/{size}x{size}/apps/{APP_ID}.png"), "rb") as f:
        head = f.read(24)
    w, h = struct.unpack(">II", head[16:24])
    check(f"the {size}x{size} icon is a {size}×{size} PNG", head[:8] == b"\x89PNG\r\n\x1a\n" and (w, h) == (size, size),
          f"{w}×{h}")

# 3. install.sh for a player.
def player_env(home, data_home=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
    env["HOME"] = home
    if data_home:
        env["XDG_DATA_HOME"] = data_home
    return env


for case, home_name, custom_data in [("default locations, HOME with a space", "player home", False),
                                     ("custom XDG_DATA_HOME", "home2", True)]:
    home = os.path.join(work, home_name)
    os.makedirs(home)
    data_home = os.path.join(work, home_name + "-data") if custom_data else os.path.join(home, ".local", "share")
    env = player_env(home, data_home if custom_data else None)
    r = run([os.path.join(unpacked, "install.sh")], env=env)
    if not check(f"{case}: install.sh succeeds", r.returncode == 0, r.stdout + r.stderr):
        continue
    target = os.path.join(home, ".local", "opt", "quarnel-launcher")
    out = run([os.path.join(target, "quarnel-launcher"), "--version"]).stdout.strip()
    check(f"{case}: the installed launcher reports {version}", out == f"quarnel-launcher {version}", out)
    check(f"{case}: install.sh names the version and the folder", version in r.stdout and target in r.stdout, r.stdout)
    same = all(open(os.path.join(target, n), "rb").read() == open(os.path.join(unpacked, n), "rb").read() for n in expected)
    check(f"{case}: the folder is the archive's, byte for byte, and the player's",
          same and os.stat(target).st_uid == os.getuid() and os.access(target, os.W_OK))
    entry = os.path.join(data_home, "applications", f"{APP_ID}.desktop")
    text = open(entry).read() if os.path.exists(entry) else ""
    exec_line = next((l for l in text.splitlines() if l.startswith("Exec=")), "")
    check(f"{case}: the menu entry runs the installed program by its full path",
          exec_line == f'Exec="{target}/quarnel-launcher"', exec_line)
    for path in (entry, os.path.join(unpacked, "share/applications", f"{APP_ID}.desktop")):
        v = run(["desktop-file-validate", path])
        check(f"{case}: desktop-file-validate accepts {os.path.relpath(path, work)}",
              v.returncode == 0 and not v.stdout.strip(), v.stdout + v.stderr)
    meta = os.path.join(data_home, "metainfo", f"{APP_ID}.metainfo.xml")
    v = run(["appstreamcli", "validate", "--no-net", "--pedantic", meta])
    check(f"{case}: appstreamcli validate --no-net accepts the metadata", v.returncode == 0, v.stdout + v.stderr)
    meta_text = open(meta).read()
    check(f"{case}: the metadata's release is this version",
          f'<release version="{version}"' in meta_text and "<screenshot " in meta_text)
    icons = [os.path.join(data_home, "icons/hicolor", d, "apps", f"{APP_ID}.png") for d in (f"{s}x{s}" for s in ICON_SIZES)]
    icons.append(os.path.join(data_home, "icons/hicolor/scalable/apps", f"{APP_ID}.svg"))
    check(f"{case}: the icons are registered", all(os.path.isfile(i) for i in icons),
          str([i for i in icons if not os.path.isfile(i)]))
    link = os.path.join(home, ".local", "bin", "quarnel-launcher")
    check(f"{case}: ~/.local/bin/quarnel-launcher links the program",
          os.path.islink(link) and os.readlink(link) == os.path.join(target, "quarnel-launcher"))

    # 4. Uninstall keeps the player's game and settings unless asked.
    game = os.path.join(data_home, "Quarnel", "quarn", "quarn")
    settings = os.path.join(data_home, APP_ID, "settings.json")
    for path in (game, settings):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        open(path, "w").write("player data\n")
    r = run([os.path.join(target, "install.sh"), "--uninstall"], env=env)
    gone = [p for p in [target, entry, meta, link] + icons if os.path.lexists(p)]
    check(f"{case}: --uninstall removes the folder, the menu entry, the icons and the link",
          r.returncode == 0 and not gone, r.stdout + r.stderr + str(gone))
    check(f"{case}: --uninstall keeps the game client and the settings",
          os.path.isfile(game) and os.path.isfile(settings))
    r = run([os.path.join(unpacked, "install.sh"), "--uninstall", "--purge"], env=env)
    check(f"{case}: --uninstall --purge removes them",
          r.returncode == 0 and not os.path.exists(os.path.dirname(os.path.dirname(game)))
          and not os.path.exists(os.path.dirname(settings)), r.stdout + r.stderr)

# 5. Missing system libraries: a copy of the folder whose program needs a
# WebKitGTK soname that no system has (the stub that satisfied the linker is
# not on the library path).
broken = os.path.join(work, "broken", stem)
shutil.copytree(unpacked, broken)
libdir = os.path.join(work, "fakelib")
os.makedirs(libdir)
stub = os.path.join(libdir, "libwebkit2gtk-4.1.so.99")
r1 = run(["gcc", "-shared", "-fPIC", "-x", "c", "-", "-o", stub, "-Wl,-soname,libwebkit2gtk-4.1.so.99"], input="int quarnel_stub;\n")
r2 = run(["gcc", "-x", "c", "-", "-o", os.path.join(broken, "quarnel-launcher"), "-Wl,--no-as-needed", "-x", "none", stub],
         input="int main(void) { return 0; }\n")
if check("the stand-in program builds", r1.returncode == 0 and r2.returncode == 0, r1.stderr + r2.stderr):
    home = os.path.join(work, "home-missing")
    os.makedirs(home)
    r = run([os.path.join(broken, "install.sh")], env=player_env(home))
    check("missing WebKitGTK: install.sh refuses with the apt-get line for it",
          r.returncode == 1 and "sudo apt-get install libwebkit2gtk-4.1-0" in r.stderr, r.stdout + r.stderr)
    check("missing WebKitGTK: nothing is installed", not os.path.exists(os.path.join(home, ".local")))

print(f"{len(failures)} check(s) failed" if failures else "package: all checks passed")
sys.exit(1 if failures else 0)
