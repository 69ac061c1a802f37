"""Driver of bench/sync/run: generates the client, serves it with nginx, times the contenders."""
import hashlib
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import local_nginx  # noqa: E402
from local_nginx import free_port  # noqa: E402
import types
import zipfile

QUARNELCTL, WORK, RUNS, DISK_BENCH = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
MIB = 1024 * 1024
WWW = os.path.join(WORK, "www")
CDN = os.path.join(WWW, "cdn")


def load_generator():
    """The disk benchmark's tree generator, pointed at our work directory.
    Its script ends by running its own benchmark; only its definitions are taken."""
    with open(DISK_BENCH) as f:
        source = f.read()
    source = source[: source.rstrip().rfind("\nmain()")]
    saved = sys.argv
    sys.argv = [DISK_BENCH, "unused", WORK, "1"]
    module = types.ModuleType("disk_bench")
    exec(compile(source, DISK_BENCH, "exec"), module.__dict__)
    sys.argv = saved
    return module


def md5_of(path):
    h = hashlib.md5()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def write_manifest(tree, archive):
    files = {}
    for dirpath, _, names in os.walk(tree):
        for n in names:
            p = os.path.join(dirpath, n)
            rel = os.path.relpath(p, tree)
            files[rel] = {"size": os.path.getsize(p), "hash": md5_of(p)}
    manifest = {"version": 1, "files": files,
                "archive": {"name": "client.zip", "size": os.path.getsize(archive), "hash": md5_of(archive)}}
    with open(os.path.join(CDN, "manifest.json"), "w") as f:
        json.dump(manifest, f)


def start_nginx(port):
    return local_nginx.start_nginx(WORK, WWW, port)

def timed(cmd, shell=False):
    """Wall time and peak resident memory (MiB) of one run."""
    t0 = time.perf_counter()
    log = open(os.path.join(WORK, "last-run.log"), "w+b")
    proc = subprocess.Popen(cmd, shell=shell, stdout=log, stderr=subprocess.STDOUT)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - t0
    if status != 0:
        log.seek(0)
        tail = log.read()[-2000:].decode(errors="replace")
        raise SystemExit("failed: %s\n%s" % (cmd, tail))
    return elapsed, usage.ru_maxrss / 1024


def archive_bytes_sent(since_line):
    """Body bytes nginx sent for the archive after the first since_line lines of its log, and the line count."""
    with open(os.path.join(WORK, "access.log")) as f:
        lines = f.read().splitlines()
    sent = 0
    for line in lines[since_line:]:
        fields = line.split()
        if len(fields) > 9 and fields[6].startswith("/cdn/client.zip"):
            sent += int(fields[9])
    return sent, len(lines)


def log_lines():
    return archive_bytes_sent(0)[1]


def bench_one_file_patch(base, tree, target):
    """Release 2 changes one file of about 52 KB; the installation holds release 1. The ranged update
    against the whole-archive update (--whole-archive) of the same change."""
    archive = os.path.join(CDN, "client.zip")
    candidates = []
    for dirpath, _, names in os.walk(tree):
        for n in names:
            p = os.path.join(dirpath, n)
            candidates.append((abs(os.path.getsize(p) - 52 * 1024), p))
    _, changed = min(candidates)
    rel = os.path.relpath(changed, tree)
    with open(changed, "rb") as f:
        old = f.read()
    new = bytes(reversed(old))  # same size, other content
    with open(changed, "wb") as f:
        f.write(new)
    release1 = archive + ".release1"
    shutil.copyfile(archive, release1)
    subprocess.run(["zip", "-q", archive, rel], cwd=tree, check=True)  # updates that one entry
    write_manifest(tree, archive)
    with zipfile.ZipFile(archive) as z:
        entry = z.getinfo(rel)
        cd_size = os.path.getsize(archive) - z.start_dir
    size = os.path.getsize(archive)

    def put_back():
        with open(os.path.join(target, rel), "wb") as f:
            f.write(old)

    put_back()
    since = log_lines()
    t_ranged, _ = timed([QUARNELCTL, "sync", "--cdn", base, "--dir", target])
    ranged_sent, _ = archive_bytes_sent(since)
    with open(os.path.join(WORK, "last-run.log")) as f:
        path_line = next((l.strip() for l in f if l.startswith(("ranged:", "whole archive", "resumed"))), "?")
    put_back()
    since = log_lines()
    t_whole, _ = timed([QUARNELCTL, "sync", "--cdn", base, "--dir", target, "--whole-archive"])
    whole_sent, _ = archive_bytes_sent(since)
    limit = entry.compress_size + cd_size + 64 * 1024
    print("one-file patch (%s, %d bytes, %d compressed): quarnelctl said \"%s\"; %d archive bytes sent "
          "(limit entry + central directory %d + 64 KiB = %d), %.3f s; whole archive %d bytes, %.2f s; "
          "time ratio %.3f (target <= 0.05)"
          % (rel, len(new), entry.compress_size, path_line, ranged_sent, cd_size, limit, t_ranged,
             whole_sent, t_whole, t_ranged / t_whole))
    os.remove(release1)
    return size


def bench_resume_after_cut(base, target):
    """A fresh install whose transfer is stopped (Ctrl-C) at half the archive, then run again."""
    shutil.rmtree(os.path.dirname(target), ignore_errors=True)
    size = os.path.getsize(os.path.join(CDN, "client.zip"))
    since = log_lines()
    proc = subprocess.Popen([QUARNELCTL, "sync", "--cdn", base, "--dir", target],
                            stdout=subprocess.PIPE, text=True)
    for line in proc.stdout:
        if line.startswith("downloaded ") and int(line.split()[1]) >= size // 2:
            proc.send_signal(signal.SIGINT)
            break
    proc.communicate()
    first_sent, _ = archive_bytes_sent(since)
    t, _ = timed([QUARNELCTL, "sync", "--cdn", base, "--dir", target])
    with open(os.path.join(WORK, "last-run.log")) as f:
        path_line = next((l.strip() for l in f if l.startswith(("ranged:", "whole archive", "resumed"))), "?")
    total_sent, _ = archive_bytes_sent(since)
    print("cut at 50%% and resumed: first run sent %d bytes, second said \"%s\" (%.2f s) and was sent %d of "
          "the archive's %d bytes, ratio %.3f (target <= 0.55)"
          % (first_sent, path_line, t, total_sent - first_sent, size, (total_sent - first_sent) / size))


def small_files_client(root, count):
    """A client of `count` files of 0.5-4 KiB in 250 directories, its archive
    and manifest under root/cdn; returns that cdn directory."""
    import random
    import zipfile
    rng = random.Random(count)
    tree = os.path.join(root, "tree")
    cdn = os.path.join(root, "cdn")
    os.makedirs(cdn, exist_ok=True)
    words = [b"local", b"function", b"return", b"end", b"self", b"item", b"0", b"1", b"\n"]
    archive = os.path.join(cdn, "client.zip")
    files = {}
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
        for i in range(count):
            size = rng.randint(512, 4096)
            half = size // 2
            data = (b" ".join(rng.choice(words) for _ in range(half // 3)) + b"\n")[:half]
            data += rng.randbytes(size - len(data))
            rel = "modules/m%03d/file%05d.lua" % (i % 250, i)
            z.writestr(rel, data)
            files[rel] = {"size": len(data), "hash": hashlib.md5(data).hexdigest()}
    manifest = {"version": 1, "files": files,
                "archive": {"name": "client.zip", "size": os.path.getsize(archive), "hash": md5_of(archive)}}
    with open(os.path.join(cdn, "manifest.json"), "w") as f:
        json.dump(manifest, f)
    shutil.rmtree(tree, ignore_errors=True)
    return cdn


def timed_rss(cmd):
    """timed(), with the peak resident memory taken by /usr/bin/time: the
    rusage of a child forked from this script also counts the pages it
    shared with the script before exec, which the generated manifest inflates."""
    out = os.path.join(WORK, "rss.txt")
    t, _ = timed(["/usr/bin/time", "-f", "%M", "-o", out] + cmd)
    with open(out) as f:
        return t, int(f.read().split()[-1]) / 1024


def fresh_sync_runs(base, name, measure):
    """RUNS fresh syncs into WORK/name against the curl + md5sum + unzip +
    md5sum pipeline; returns the medians of ours, theirs and peak memory.
    `measure` times one quarnelctl run and gives (seconds, MiB)."""
    ours, theirs, rss = [], [], []
    for _ in range(RUNS):
        target = os.path.join(WORK, name, "quarn")
        shutil.rmtree(os.path.join(WORK, name), ignore_errors=True)
        t, m = measure([QUARNELCTL, "sync", "--cdn", base, "--dir", target])
        ours.append(t)
        rss.append(m)
        out = os.path.join(WORK, name + "-pipeline")
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        t, _ = timed("cd %s && curl -s -o archive.zip %s/client.zip && md5sum archive.zip && "
                     "unzip -q archive.zip -d DIR && (cd DIR && find . -type f -print0 | xargs -0 -P2 md5sum)"
                     % (out, base), shell=True)
        theirs.append(t)
        shutil.rmtree(out, ignore_errors=True)
    return statistics.median(ours), statistics.median(theirs), statistics.median(rss)


def bench_small_files(port, counts=(25000, 50000)):
    """Fresh sync and up-to-date check of clients made of many small files:
    time ratios against the same shell pipelines, and peak memory at two
    sizes, which shows how memory grows per file."""
    peaks = {}
    for count in counts:
        root = os.path.join(WWW, "small%d" % count)
        small_files_client(root, count)
        base = "http://127.0.0.1:%d/small%d/cdn" % (port, count)
        ours, theirs, peaks[count] = fresh_sync_runs(base, "s", timed_rss)
        print("%d small files, fresh sync: quarnelctl median %.2f s, baseline median %.2f s, ratio %.2f; "
              "peak RSS median %.1f MiB (target < 64 at 50,000)"
              % (count, ours, theirs, ours / theirs, peaks[count]))
        target = os.path.join(WORK, "s", "quarn")
        # The first check after a fresh sync re-hashes the files written in
        # the last seconds of it and refreshes the record; starts after that
        # are what this measures.
        timed([QUARNELCTL, "sync", "--cdn", base, "--dir", target])
        check, base_check, check_rss, floor = [], [], [], []
        for _ in range(RUNS):
            t, m = timed_rss([QUARNELCTL, "sync", "--cdn", base, "--dir", target])
            check.append(t)
            check_rss.append(m)
            t, _ = timed("cd %s && find . -type f -print0 | xargs -0 -P2 md5sum" % target, shell=True)
            base_check.append(t)
            # The least any check that notices a change can do: read every
            # file's metadata once (find stats each file for -printf).
            t, _ = timed("cd %s && find . -type f -printf '%%s %%T@ %%C@ %%i\\n' >/dev/null" % target, shell=True)
            floor.append(t)
        print("%d small files, up-to-date check with an intact record: quarnelctl median %.3f s, "
              "xargs -P2 md5sum median %.2f s, ratio %.3f (target <= 0.05); peak RSS median %.1f MiB; "
              "one stat per file (find -printf) median %.3f s, ratio %.3f"
              % (count, statistics.median(check), statistics.median(base_check),
                 statistics.median(check) / statistics.median(base_check), statistics.median(check_rss),
                 statistics.median(floor), statistics.median(floor) / statistics.median(base_check)))
        shutil.rmtree(os.path.join(WORK, "s"), ignore_errors=True)
        shutil.rmtree(root, ignore_errors=True)
    if len(counts) == 2:
        a, b = counts
        print("fresh sync peak RSS grows %.0f bytes per file (%d -> %d files)"
              % ((peaks[b] - peaks[a]) * MIB / (b - a), a, b))


def main():
    os.chmod(WORK, 0o755)  # nginx's workers run as another user
    if os.environ.get("SCENARIO") == "small":
        port = free_port()
        nginx = start_nginx(port)
        try:
            bench_small_files(port)
        finally:
            nginx.send_signal(signal.SIGTERM)
            nginx.wait()
        return
    gen = load_generator()
    gen.generate()
    os.makedirs(CDN, exist_ok=True)
    archive = os.path.join(CDN, "client.zip")
    shutil.move(gen.ARCHIVE, archive)
    write_manifest(gen.TREE, archive)
    port = free_port()
    nginx = start_nginx(port)
    base = "http://127.0.0.1:%d/cdn" % port
    try:
        ours, theirs, rss = fresh_sync_runs(base, "q", timed)
        print("fresh sync: quarnelctl median %.2f s, baseline median %.2f s, ratio %.2f (target <= 0.5); "
              "peak RSS median %.1f MiB (target < 100)" % (ours, theirs, ours / theirs, rss))

        target = os.path.join(WORK, "q", "quarn")
        # Refreshes the record for the files the fresh sync wrote last.
        timed([QUARNELCTL, "sync", "--cdn", base, "--dir", target])
        check, base_check = [], []
        for _ in range(RUNS):
            t, _ = timed([QUARNELCTL, "sync", "--cdn", base, "--dir", target])
            check.append(t)
            t, _ = timed("cd %s && find . -type f -print0 | xargs -0 -P2 md5sum" % target, shell=True)
            base_check.append(t)
        print("up-to-date check: quarnelctl median %.2f s, xargs -P2 md5sum median %.2f s, ratio %.3f (target <= 0.05 with an intact record)"
              % (statistics.median(check), statistics.median(base_check),
                 statistics.median(check) / statistics.median(base_check)))

        bench_one_file_patch(base, gen.TREE, target)
        shutil.rmtree(gen.TREE)
        bench_resume_after_cut(base, target)
        bench_small_files(port)
    finally:
        nginx.send_signal(signal.SIGTERM)
        nginx.wait()


main()
