"""Driver of bench/chunks/run: generates the pack, publishes, serves with nginx, counts bytes."""
import os
import hashlib
import json
import random
import re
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

if sys.argv[1] == "--pack-only":
    QUARNELCTL, WORK, SIZE_MIB, RUNS = None, None, int(sys.argv[3]), 1
else:
    QUARNELCTL, WORK, SIZE_MIB, RUNS = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
WWW = os.path.join(WORK or "", "www")
CDN = os.path.join(WWW, "cdn")
BLOCK = 64 * 1024


def mixed_pack(size, seed=1):
    """64 KiB blocks: 30 % random, 35 % about 4 bits a byte, 20 % repeats, 15 % text records."""
    rng = random.Random(seed)
    out = bytearray()
    record = 0
    low = bytes(i & 15 for i in range(256))
    while len(out) < size:
        kind = rng.randrange(100)
        if kind < 30:
            out += rng.randbytes(BLOCK)
        elif kind < 65:
            out += rng.randbytes(BLOCK).translate(low)
        elif kind < 85 and len(out) >= BLOCK:
            start = rng.randrange(len(out) // BLOCK) * BLOCK
            out += out[start:start + BLOCK]
        else:
            text = bytearray()
            while len(text) < BLOCK:
                text += b"record %d: hp=%d name=item_%d\n" % (record, rng.randrange(1000), rng.randrange(5000))
                record += 1
            out += text[:BLOCK]
    return bytes(out[:size])


def patches():
    """The bytes the two changes write in the middle: 4 KiB overwritten, 4 KiB inserted."""
    return random.Random(2).randbytes(4096), random.Random(3).randbytes(4096)


def log_lines():
    with open(os.path.join(WORK, "access.log")) as f:
        return f.read().splitlines()


def bytes_sent(since, prefix="/cdn/"):
    """Body bytes nginx sent below `prefix` (the manifest aside) after line `since`, and the line count."""
    lines = log_lines()
    sent = 0
    for line in lines[since:]:
        fields = line.split()
        if len(fields) > 9 and fields[6].startswith(prefix) and not fields[6].startswith("/cdn/manifest"):
            sent += int(fields[9])
    return sent, len(lines)


def run(*args):
    done = subprocess.run([QUARNELCTL, *args], capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit("failed: %s\n%s%s" % (args, done.stdout, done.stderr))
    return done.stdout


def timed(cmd, cwd=None):
    """Wall time, peak resident memory (MiB, by /usr/bin/time: the rusage of
    a child forked from this script would count the pages it shared with the
    script, which holds the packs) and standard output of one run. The CPU
    seconds (user + system) go to CPU[cmd[0]], for reading wall times on a
    loaded machine."""
    rss = os.path.join(WORK, "rss.txt")
    t0 = time.perf_counter()
    done = subprocess.run(["/usr/bin/time", "-f", "%U %S %M", "-o", rss, *cmd], capture_output=True, text=True, cwd=cwd)
    elapsed = time.perf_counter() - t0
    if done.returncode != 0:
        raise SystemExit("failed: %s\n%s%s" % (cmd, done.stdout[-2000:], done.stderr[-2000:]))
    with open(rss) as f:
        user, system, peak = f.read().split()[-3:]
    LAST_CPU[0] = float(user) + float(system)
    return elapsed, int(peak) / 1024, done.stdout


def md5_of(path):
    h = hashlib.md5()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def sizes_said(text):
    sizes = dict(re.findall(r"^(archive|chunk index): \S+ \((\d+) bytes", text, re.M))
    return int(sizes["archive"]), int(sizes.get("chunk index", 0))


def write_tree(tree, pack):
    shutil.rmtree(tree, ignore_errors=True)
    os.makedirs(os.path.join(tree, "data"))
    with open(os.path.join(tree, "data", "pack.bin"), "wb") as f:
        f.write(pack)
    with open(os.path.join(tree, "readme.txt"), "w") as f:
        f.write("the client\n")


def same_as(path, expected, what):
    with open(path, "rb") as f:
        if f.read() != expected:
            raise SystemExit(f"{what}: the result differs from the new pack")


def copy_tree(src, dst):
    shutil.rmtree(dst, ignore_errors=True)
    subprocess.run(["cp", "-a", src, dst], check=True)


def tools_missing():
    need = {"zsync": "zsync", "zsyncmake": "zsync", "casync": "casync"}
    return sorted({pkg for tool, pkg in need.items() if shutil.which(tool) is None})


LAST_CPU = [0.0]  # CPU seconds of the last timed() run


def median(values):
    return statistics.median(values)


def bench_publish(tree, rel1, name):
    """Publishing the changed tree over release 1 against publishing it into
    an empty folder; returns the medians and the folder release 2 is in."""
    over_dir, full_dir = os.path.join(WORK, "over"), os.path.join(WORK, "full")
    over, full, over_cpu, full_cpu = [], [], [], []
    said = ""
    for _ in range(RUNS):
        copy_tree(rel1, over_dir)
        t, _, out = timed([QUARNELCTL, "publish", tree, over_dir, "--force"])
        over.append(t)
        over_cpu.append(LAST_CPU[0])
        said = out
        shutil.rmtree(full_dir, ignore_errors=True)
        t, _, _ = timed([QUARNELCTL, "publish", tree, full_dir, "--force"])
        full.append(t)
        full_cpu.append(LAST_CPU[0])
    archive, index = sizes_said(said)
    copied = re.search(r"^copied \d+ unchanged chunks.*$", said, re.M)
    with open(os.path.join(over_dir, "manifest.json")) as f:
        over_manifest = json.load(f)
    with open(os.path.join(full_dir, "manifest.json")) as f:
        full_manifest = json.load(f)
    same = over_manifest["archive"]["hash"] == full_manifest["archive"]["hash"]
    return {"over": median(over), "full": median(full), "over_cpu": median(over_cpu), "full_cpu": median(full_cpu),
            "archive": archive, "index": index,
            "same_bytes": same, "said": copied.group(0) if copied else "-"}, over_dir


def bench_sync(base, install1, changed, name):
    """The chunk path and the whole entry, RUNS times each, from release 1 installed."""
    install = os.path.join(WORK, "b", "quarn")
    out = {}
    for mode in ("chunks", "no-chunks"):
        times, rss, sent, cpu = [], [], [], []
        said = "-"
        for _ in range(RUNS):
            # The record of the installation lives beside it.
            copy_tree(os.path.dirname(install1), os.path.dirname(install))
            # The copy's files are new to the installation's record: a
            # check re-hashes them, which is not what is measured. Once their
            # times are older than the record's slack (2 s), the record it
            # writes vouches for them, as it does for an installation that
            # has not just been written.
            time.sleep(2.5)
            run("sync", "--cdn", base + "/rel1", "--dir", install)
            since = len(log_lines())
            args = [QUARNELCTL, "sync", "--cdn", base + "/cdn", "--dir", install]
            if mode == "no-chunks":
                args.append("--no-chunks")
            t, m, text = timed(args)
            b, _ = bytes_sent(since)
            times.append(t)
            cpu.append(LAST_CPU[0])
            rss.append(m)
            sent.append(b)
            same_as(os.path.join(install, "data", "pack.bin"), changed, f"{name}, {mode}")
            found = re.search(r"^chunked: .*$", text, re.M)
            said = found.group(0) if found else "-"
        out[mode] = {"time": median(times), "cpu": median(cpu), "rss": median(rss), "sent": median(sent), "said": said}
    return out


def bench_zsync(base, old_path, changed, name):
    """zsync 0.6.2 on the plain file: the .zsync made from the new file, then
    fetched with the old one as the seed. Counts the .zsync and the ranges."""
    plain = os.path.join(WWW, "plain")
    shutil.rmtree(plain, ignore_errors=True)
    os.makedirs(plain)
    new = os.path.join(plain, "pack.bin")
    with open(new, "wb") as f:
        f.write(changed)
    subprocess.run(["zsyncmake", "-u", "pack.bin", "-o", new + ".zsync", new], check=True,
                   capture_output=True, cwd=plain)
    client = os.path.join(WORK, "zsync-client")
    shutil.rmtree(client, ignore_errors=True)
    os.makedirs(client)
    since = len(log_lines())
    t, m, _ = timed(["zsync", "-q", "-i", old_path, "-o", os.path.join(client, "pack.bin"),
                     base + "/plain/pack.bin.zsync"], cwd=client)
    sent, _ = bytes_sent(since, "/plain/")
    same_as(os.path.join(client, "pack.bin"), changed, f"{name}, zsync")
    return {"sent": sent, "control": os.path.getsize(new + ".zsync"), "time": t, "rss": m}


def bench_casync(base, old_path, changed, name):
    """casync: the new file's chunk store and index served by nginx, extracted
    with the old file as the seed. Counts the index and the chunks."""
    top = os.path.join(WWW, "casync")
    shutil.rmtree(top, ignore_errors=True)
    os.makedirs(top)
    new = os.path.join(WORK, "casync-new.bin")
    with open(new, "wb") as f:
        f.write(changed)
    subprocess.run(["casync", "make", "--store=" + os.path.join(top, "store.castr"),
                    os.path.join(top, "new.caibx"), new], check=True, capture_output=True)
    os.remove(new)
    subprocess.run(["chmod", "-R", "a+rX", top], check=True)
    out = os.path.join(WORK, "casync-out.bin")
    if os.path.exists(out):
        os.remove(out)
    since = len(log_lines())
    t, m, _ = timed(["casync", "extract", "--seed=" + old_path, "--store=" + base + "/casync/store.castr",
                     base + "/casync/new.caibx", out])
    sent, _ = bytes_sent(since, "/casync/")
    same_as(out, changed, f"{name}, casync")
    os.remove(out)
    return {"sent": sent, "index": os.path.getsize(os.path.join(top, "new.caibx")), "time": t, "rss": m}


def main():
    missing = tools_missing()
    if missing:
        raise SystemExit("the comparison needs the Debian package(s) %s: apt-get install %s"
                         % (", ".join(missing), " ".join(missing)))
    os.chmod(WORK, 0o755)  # nginx's workers run as another user
    os.makedirs(WWW)
    port = free_port()
    base = f"http://127.0.0.1:{port}"
    size = SIZE_MIB * 1024 * 1024
    print(f"generating a {SIZE_MIB} MiB mixed pack ...", flush=True)
    pack = mixed_pack(size)
    middle = size // 2 + 12345
    overwrite, insert = patches()
    changes = {
        "4 KiB overwritten": pack[:middle] + overwrite + pack[middle + 4096:],
        "4 KiB inserted": pack[:middle] + insert + pack[middle:],
    }
    tree = os.path.join(WORK, "tree")
    write_tree(tree, pack)
    rel1 = os.path.join(WWW, "rel1")
    print("publishing release 1 ...", flush=True)
    archive1, _ = sizes_said(run("publish", tree, rel1, "--force"))
    plain = os.path.join(WORK, "plain")
    plain_archive, _ = sizes_said(run("publish", tree, plain, "--force", "--chunk-threshold", "0"))
    shutil.rmtree(plain)
    old_path = os.path.join(WORK, "old-pack.bin")
    with open(old_path, "wb") as f:
        f.write(pack)
    install1 = os.path.join(WORK, "a", "quarn")
    nginx = local_nginx.start_nginx(WORK, WWW, port)
    results = {}
    try:
        run("sync", "--cdn", base + "/rel1", "--dir", install1, "--adopt")
        for name, changed in changes.items():
            print(f"{name}: publishing ...", flush=True)
            write_tree(tree, changed)
            pub, rel2 = bench_publish(tree, rel1, name)
            cdn = os.path.join(WWW, "cdn")
            shutil.rmtree(cdn, ignore_errors=True)
            os.rename(rel2, cdn)
            subprocess.run(["chmod", "-R", "a+rX", WWW], check=True)
            print(f"{name}: updating ...", flush=True)
            sync = bench_sync(base, install1, changed, name)
            print(f"{name}: zsync and casync ...", flush=True)
            zs = bench_zsync(base, old_path, changed, name)
            ca = bench_casync(base, old_path, changed, name)
            results[name] = (pub, sync, zs, ca)
    finally:
        nginx.send_signal(signal.SIGTERM)
        nginx.wait()
    report(results, archive1, plain_archive)


def report(results, archive1, plain_archive):
    print(f"\npack {SIZE_MIB} MiB, medians of {RUNS} runs where times are involved; load at the end:"
          f" {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} {os.getloadavg()[2]:.2f}")
    print("\n| change | method | bytes on the wire | time s | peak RSS MiB |")
    print("|---|---|---|---|---|")
    for name, (pub, sync, zs, ca) in results.items():
        c, n = sync["chunks"], sync["no-chunks"]
        print(f"| {name} | quarnelctl, chunk path (index {pub['index']:,} B) | {c['sent']:,} | {c['time']:.2f} | {c['rss']:.1f} |")
        print(f"| {name} | quarnelctl --no-chunks (the entry) | {n['sent']:,} | {n['time']:.2f} | {n['rss']:.1f} |")
        print(f"| {name} | zsync, plain file + .zsync ({zs['control']:,} B) | {zs['sent']:,} | {zs['time']:.2f} | {zs['rss']:.1f} |")
        print(f"| {name} | casync, index ({ca['index']:,} B) + chunks | {ca['sent']:,} | {ca['time']:.2f} | {ca['rss']:.1f} |")
    print()
    for name, (pub, sync, zs, ca) in results.items():
        c, n = sync["chunks"], sync["no-chunks"]
        print(f"{name}: quarnelctl says \"{c['said']}\"")
        print(f"  bytes: chunk path / casync {c['sent'] / ca['sent']:.3f} (goal <= 0.75), "
              f"/ zsync {c['sent'] / zs['sent']:.3f} (goal <= 0.3), / whole entry {c['sent'] / n['sent']:.5f}")
        print(f"  update time: chunk path {c['time']:.2f} s / whole entry {n['time']:.2f} s = "
              f"{c['time'] / n['time']:.3f} (goal <= 0.1); CPU {c['cpu']:.2f} s / {n['cpu']:.2f} s = "
              f"{c['cpu'] / n['cpu']:.3f}; chunk path peak RSS {c['rss']:.1f} MiB (goal < 64)")
        print(f"  publish over release 1 {pub['over']:.2f} s / into an empty folder {pub['full']:.2f} s = "
              f"{pub['over'] / pub['full']:.3f} (goal <= 0.2); CPU {pub['over_cpu']:.2f} s / {pub['full_cpu']:.2f} s = "
              f"{pub['over_cpu'] / pub['full_cpu']:.3f}; {pub['said']}; archive "
              f"{'the same bytes as' if pub['same_bytes'] else 'NOT the same bytes as'} the full publish's")
    print(f"\nflush points: archive {archive1:,} bytes against {plain_archive:,} without chunks "
          f"= {archive1 / plain_archive:.4f} (goal <= 1.005)")


if QUARNELCTL is None:
    with open(sys.argv[2], "wb") as f:
        f.write(mixed_pack(SIZE_MIB * 1024 * 1024))
    for suffix, data in zip((".overwrite", ".insert"), patches()):
        with open(sys.argv[2] + suffix, "wb") as f:
            f.write(data)
else:
    main()
