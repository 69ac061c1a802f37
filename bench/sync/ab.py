"""A/B driver of bench/sync/run: two quarnelctl builds timed in one sitting.

Both builds sync the same generated clients from the same nginx; runs
alternate A and B (and the shell baseline where there is one), rotating the
order each round so that load on the shared machine hits all alike. Every
figure is the median of RUNS runs; the ratio B/A compares the builds, and
each build is also set against the baseline measured in the same rounds.

Scenarios (SCENARIO=name,name,... picks some; default all, in this order):
  fresh     fresh install of the 1 GiB, 2,000-file client; baseline
            curl + md5sum + unzip + xargs -P2 md5sum
  check     up-to-date check with a settled record; baseline xargs -P2 md5sum
  full      the check of an installation without its record (the record
            deleted before every run); baseline xargs -P2 md5sum
  patch     one-file patch of the 1 GiB client: a new release (new version,
            one file changed) over an installation whose record was settled
            more than two seconds before; against --whole-archive of the
            same change; also the installation's files each build reads
  patch320  the same on a 320 MiB, 1,200-file client
  small     fresh install of 50,000 files of 0.5-4 KiB; baseline as fresh
"""
import hashlib
import json
import os
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import time
import types

A, B, WORK, RUNS, SYNC_BENCH, DISK_BENCH = sys.argv[1:7]
RUNS = int(RUNS)
BUILDS = {"A": A, "B": B}
WWW = os.path.join(WORK, "www")
MIB = 1024 * 1024
SETTLE = 2.2  # the record trusts a file's times only if they lie 2 s before its stats were taken
med = statistics.median


def load(path, argv):
    """The definitions of another bench driver (its trailing main() call left out)."""
    with open(path) as f:
        source = f.read()
    source = source[: source.rstrip().rfind("\nmain()")]
    saved = sys.argv
    sys.argv = argv
    module = types.ModuleType(os.path.basename(path))
    module.__file__ = path  # the driver finds its neighbours from it
    exec(compile(source, path, "exec"), module.__dict__)
    sys.argv = saved
    return module


disk = load(DISK_BENCH, [DISK_BENCH, A, WORK, "1"])
sync_bench = load(SYNC_BENCH, [SYNC_BENCH, A, WORK, str(RUNS), DISK_BENCH])


def load_line():
    with open("/proc/loadavg") as f:
        return "load average " + " ".join(f.read().split()[:3])


def run(cmd, shell=False):
    """Wall seconds of one run, which must succeed; its output in WORK/last-run.log."""
    log_path = os.path.join(WORK, "last-run.log")
    with open(log_path, "w+b") as log:
        t0 = time.perf_counter()
        status = subprocess.run(cmd, shell=shell, stdout=log, stderr=subprocess.STDOUT).returncode
        elapsed = time.perf_counter() - t0
        if status != 0:
            log.seek(0)
            raise SystemExit("failed: %s\n%s" % (cmd, log.read()[-2000:].decode(errors="replace")))
    return elapsed


def last_path_line():
    with open(os.path.join(WORK, "last-run.log")) as f:
        return next((l.strip() for l in f if l.startswith(("ranged:", "whole archive", "resumed"))), "-")


def flush():
    """Write-back of the previous run's files is not charged to the next one."""
    subprocess.run(["sync"], check=True)


def target(name):
    return os.path.join(WORK, "inst", name, "quarn")


def sync_cmd(name, url, *extra):
    return [BUILDS[name], "sync", "--cdn", url, "--dir", target(name), *extra]


def rounds(contenders):
    """RUNS rounds over {name: callable giving seconds}, the order rotated each
    round; returns {name: [seconds...]}."""
    names = list(contenders)
    times = {n: [] for n in names}
    for i in range(RUNS):
        order = names[i % len(names):] + names[: i % len(names)]
        for n in order:
            times[n].append(contenders[n]())
        print("    round %d: %s; %s" % (i + 1, ", ".join("%s %.3f s" % (n, times[n][-1]) for n in names),
                                        load_line()), flush=True)
    return times


def report(title, times, baseline=None, target_ratio=None):
    a, b = med(times["A"]), med(times["B"])
    print("  %s (median of %d):" % (title, RUNS))
    print("    | | A | B | B/A |")
    print("    |---|---|---|---|")
    print("    | seconds | %.3f | %.3f | %.3f |" % (a, b, b / a))
    if baseline:
        base = med(times[baseline])
        goal = "" if target_ratio is None else " (target <= %.2f)" % target_ratio
        print("    %s median %.3f s; A/%s %.3f, B/%s %.3f%s"
              % (baseline, base, baseline, a / base, baseline, b / base, goal))
    print("    ", load_line(), flush=True)


# ---------------------------------------------------------------- clients

def hash_tree(tree):
    files = {}
    for dirpath, _, names in os.walk(tree):
        for n in names:
            p = os.path.join(dirpath, n)
            files[os.path.relpath(p, tree)] = {"size": os.path.getsize(p), "hash": sync_bench.md5_of(p)}
    return files


class Client:
    """A generated client under WWW/<name>: its archive, a second archive in
    which one file of about 52 KB differs, and manifests of any version."""

    def __init__(self, name, tree):
        self.name = name
        self.cdn = os.path.join(WWW, name)
        self.tree = tree
        self.files = hash_tree(tree)
        self.version = 1
        self.changed = None

    def url(self, port):
        return "http://127.0.0.1:%d/%s" % (port, self.name)

    def publish(self, changed=False):
        """A new release: the next version number, with or without the changed file."""
        self.version += 1
        files = dict(self.files)
        archive = "client.zip"
        if changed:
            files[self.changed] = self.changed_entry
            archive = "client-changed.zip"
        path = os.path.join(self.cdn, archive)
        manifest = {"version": self.version, "files": files,
                    "archive": {"name": archive, "size": os.path.getsize(path), "hash": self.archive_md5[archive]}}
        with open(os.path.join(self.cdn, "manifest.json"), "w") as f:
            json.dump(manifest, f)

    def make_archives(self):
        os.makedirs(self.cdn, exist_ok=True)
        archive = os.path.join(self.cdn, "client.zip")
        if not os.path.exists(archive):
            subprocess.run(["zip", "-q", "-r", archive, "."], cwd=self.tree, check=True)
        # The release that changes one file of about 52 KB: same size, other bytes.
        _, self.changed = min((abs(v["size"] - 52 * 1024), k) for k, v in self.files.items())
        with open(os.path.join(self.tree, self.changed), "rb") as f:
            new = bytes(reversed(f.read()))
        self.changed_entry = {"size": len(new), "hash": hashlib.md5(new).hexdigest()}
        other = os.path.join(WORK, "changed-" + self.name)
        shutil.rmtree(other, ignore_errors=True)
        os.makedirs(os.path.dirname(os.path.join(other, self.changed)))
        with open(os.path.join(other, self.changed), "wb") as f:
            f.write(new)
        changed_archive = os.path.join(self.cdn, "client-changed.zip")
        shutil.copyfile(archive, changed_archive)
        subprocess.run(["zip", "-q", changed_archive, self.changed], cwd=other, check=True)
        shutil.rmtree(other)
        self.archive_md5 = {n: sync_bench.md5_of(os.path.join(self.cdn, n))
                            for n in ("client.zip", "client-changed.zip")}
        self.version = 0
        self.publish()


def client_1gib():
    disk.generate()  # into WORK/tree, archive WORK/client.zip
    c = Client("cdn", disk.TREE)
    os.makedirs(c.cdn, exist_ok=True)
    shutil.move(disk.ARCHIVE, os.path.join(c.cdn, "client.zip"))
    c.make_archives()
    return c


def client_320():
    """320 MiB in 1,200 files, made like the 1 GiB client: one dominant file
    of half the size, the rest log-uniform from a few bytes to ~24 MiB."""
    tree = os.path.join(WORK, "tree320")
    rng = random.Random(320)
    os.makedirs(os.path.join(tree, "data", "things"), exist_ok=True)
    with open(os.path.join(tree, "data", "things", "sprites.qpk"), "wb") as f:
        chunk_rng = random.Random(8)
        for _ in range(160 // 8):
            f.write(disk.content(chunk_rng, 8 * MIB, "asset"))
    sizes = [int(2 ** rng.uniform(2, 24.5)) for _ in range(1199)]
    scale = (160 * MIB) / sum(sizes)
    sizes = [max(3, int(s * scale)) for s in sizes]
    dirs = ["bin", "data/sprites", "data/sounds", "modules/game_inventory", "modules/corelib/ui", "mods"]
    for i, size in enumerate(sizes):
        kind = ("text" if size < 64 * 1024 else "asset") if i % 5 else "random"
        ext = {"text": ".lua", "asset": ".png", "random": ".ogg"}[kind]
        path = os.path.join(tree, dirs[i % len(dirs)], "file%04d%s" % (i, ext))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(disk.content(rng, size, kind))
    c = Client("c320", tree)
    c.make_archives()
    print("320 MiB client: %d files, %.1f MiB, archive %.1f MiB"
          % (len(c.files), sum(v["size"] for v in c.files.values()) / MIB,
             os.path.getsize(os.path.join(c.cdn, "client.zip")) / MIB), flush=True)
    return c


# ---------------------------------------------------------------- scenarios

def pipeline(url):
    def go():
        out = os.path.join(WORK, "pipeline")
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        flush()
        t = run("cd %s && curl -s -o archive.zip %s/client.zip && md5sum archive.zip && "
                "unzip -q archive.zip -d DIR && (cd DIR && find . -type f -print0 | xargs -0 -P2 md5sum)"
                % (out, url), shell=True)
        shutil.rmtree(out, ignore_errors=True)
        return t
    return go


def fresh_install(name, url):
    def go():
        shutil.rmtree(os.path.dirname(target(name)), ignore_errors=True)
        flush()
        return run(sync_cmd(name, url))
    return go


def md5sum_tree(name):
    return lambda: run("cd %s && find . -type f -print0 | xargs -0 -P2 md5sum" % target(name), shell=True)


def install_both(url):
    for name in BUILDS:
        fresh_install(name, url)()


def settle(url):
    """Every file's times more than two seconds before the stats of the
    record that the next run reads."""
    time.sleep(SETTLE)
    for name in BUILDS:
        run(sync_cmd(name, url))


def scenario_fresh(url, title, target_ratio):
    print("%s, %d rounds of A, B and the pipeline" % (title, RUNS), flush=True)
    t = rounds({"A": fresh_install("A", url), "B": fresh_install("B", url), "pipeline": pipeline(url)})
    report(title, t, "pipeline", target_ratio)


def scenario_check(url):
    print("up-to-date check with a settled record", flush=True)
    settle(url)
    t = rounds({n: (lambda n=n: run(sync_cmd(n, url))) for n in BUILDS} | {"md5sum": md5sum_tree("A")})
    report("up-to-date check", t, "md5sum")


def scenario_full(url):
    print("check without a record (%s deleted before each run)" % os.path.basename(target("A") + ".installed.json"),
          flush=True)

    def without_record(name):
        def go():
            os.remove(target(name) + ".installed.json")
            # A folder without a record is taken over only when asked.
            return run(sync_cmd(name, url, "--adopt"))
        return go

    t = rounds({n: without_record(n) for n in BUILDS} | {"md5sum": md5sum_tree("A")})
    report("full check without a record", t, "md5sum", 0.65)


def files_read(name, url, written):
    """One patch run under strace: the installation's regular files opened
    without write access, other than the one the release changes."""
    trace = os.path.join(WORK, "strace-%s.txt" % name)
    run(["strace", "-f", "-y", "-qq", "-s", "4096", "-e", "trace=openat", "-o", trace] + sync_cmd(name, url))
    root = target(name)
    opened = set()
    # With -y strace names the opened file after the descriptor it returns:
    #   openat(AT_FDCWD</cwd>, "rel/path", O_RDONLY|O_CLOEXEC) = 7</abs/path>
    pattern = re.compile(r'openat\(.*, ([A-Z_|]+)(?:, 0?\d+)?\) = \d+<(.*)>$')
    with open(trace) as f:
        for line in f:
            m = pattern.search(line.rstrip("\n"))
            if not m or any(flag in m.group(1) for flag in ("O_WRONLY", "O_RDWR", "O_DIRECTORY")):
                continue
            path = m.group(2)
            if path.startswith(root + "/") and os.path.isfile(path):
                opened.add(os.path.relpath(path, root))
    others = sorted(opened - {written})
    return len(opened), others


def scenario_patch(client, url, title):
    print("%s: one file (%s, %d bytes) changed in a new release, %d rounds" %
          (title, client.changed, client.changed_entry["size"], RUNS), flush=True)
    install_both(url)
    ranged = {n: [] for n in BUILDS}
    whole = {n: [] for n in BUILDS}
    notes = {}
    changed = False
    for i in range(RUNS):
        order = list(BUILDS) if i % 2 == 0 else list(reversed(BUILDS))
        for kind, times, extra in (("ranged", ranged, ()), ("whole", whole, ("--whole-archive",))):
            settle(url)
            changed = not changed
            client.publish(changed)
            for n in order:
                flush()
                times[n].append(run(sync_cmd(n, url, *extra)))
                notes[(n, kind)] = last_path_line()
        print("    round %d: ranged A %.3f s, B %.3f s; whole archive A %.3f s, B %.3f s; %s"
              % (i + 1, ranged["A"][-1], ranged["B"][-1], whole["A"][-1], whole["B"][-1], load_line()), flush=True)
    for n in BUILDS:
        print("    %s said \"%s\" (ranged) and \"%s\" (--whole-archive)" % (n, notes[(n, "ranged")], notes[(n, "whole")]))
    print("  %s (median of %d):" % (title, RUNS))
    print("    | | A | B | B/A |")
    print("    |---|---|---|---|")
    ra, rb, wa, wb = med(ranged["A"]), med(ranged["B"]), med(whole["A"]), med(whole["B"])
    print("    | sync (ranged) | %.3f | %.3f | %.3f |" % (ra, rb, rb / ra))
    print("    | sync --whole-archive | %.3f | %.3f | %.3f |" % (wa, wb, wb / wa))
    print("    | ranged / whole | %.4f | %.4f | (target <= 0.05) |" % (ra / wa, rb / wb))
    # What a patch run reads: strace of one more ranged run per build.
    settle(url)
    changed = not changed
    client.publish(changed)
    for n in BUILDS:
        count, others = files_read(n, url, client.changed)
        print("    %s: installation files opened for reading (strace openat, without O_WRONLY/O_RDWR/O_DIRECTORY): "
              "%d, of which other than the written one: %d%s"
              % (n, count, len(others), (" e.g. " + ", ".join(others[:5])) if others else ""))
    print("    ", load_line(), flush=True)


def main():
    os.makedirs(WWW, exist_ok=True)
    os.chmod(WORK, 0o755)  # nginx's workers run as another user
    wanted = os.environ.get("SCENARIO", "fresh,check,full,patch,patch320,small").split(",")
    print("A = %s\nB = %s\n%d cores; %s; %d runs per figure"
          % (A, B, os.cpu_count(), subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip(), RUNS),
          flush=True)
    port = sync_bench.free_port()
    sync_bench.WWW = WWW  # its nginx serves our www
    nginx = sync_bench.start_nginx(port)
    try:
        if {"fresh", "check", "full", "patch"} & set(wanted):
            big = client_1gib()
            url = big.url(port)
            if "fresh" in wanted:
                scenario_fresh(url, "fresh install, 1 GiB, 2,000 files", 0.36)
            else:
                install_both(url)
            if "check" in wanted:
                scenario_check(url)
            if "full" in wanted:
                scenario_full(url)
            if "patch" in wanted:
                scenario_patch(big, url, "one-file patch, 1 GiB client")
            shutil.rmtree(os.path.join(WORK, "inst"), ignore_errors=True)
            shutil.rmtree(big.tree, ignore_errors=True)
            shutil.rmtree(big.cdn, ignore_errors=True)
        if "patch320" in wanted:
            c = client_320()
            scenario_patch(c, c.url(port), "one-file patch, 320 MiB, 1,200-file client")
            shutil.rmtree(os.path.join(WORK, "inst"), ignore_errors=True)
            shutil.rmtree(c.tree, ignore_errors=True)
            shutil.rmtree(c.cdn, ignore_errors=True)
        if "small" in wanted:
            sync_bench.small_files_client(os.path.join(WWW, "small"), 50000)
            scenario_fresh("http://127.0.0.1:%d/small/cdn" % port, "fresh install, 50,000 small files", 0.5)
            shutil.rmtree(os.path.join(WORK, "inst"), ignore_errors=True)
    finally:
        nginx.send_signal(signal.SIGTERM)
        nginx.wait()
    print("end:", subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())


main()
