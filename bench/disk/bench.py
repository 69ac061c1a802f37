"""Driver of bench/disk/run: generates the tree, times the contenders, prints medians."""
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import time

QUARNELCTL, WORK, RUNS = sys.argv[1], sys.argv[2], int(sys.argv[3])
TREE = os.path.join(WORK, "tree")
ARCHIVE = os.path.join(WORK, "client.zip")
OUT = os.path.join(WORK, "out")
MIB = 1024 * 1024


def loadavg():
    return "load average %.2f %.2f %.2f" % os.getloadavg()


def content(rng, size, kind):
    """Client-like bytes: text/scripts compress well, assets barely, media not at all."""
    if kind == "random":
        return rng.randbytes(size)
    if kind == "text":
        words = [b"local", b"function", b"return", b"end", b"if", b"then", b"self", b"item",
                 b"creature", b"=", b"(", b")", b"\n", b"  ", b"0", b"1", b"sprite", b"otui"]
        out = bytearray()
        while len(out) < size:
            out += b" ".join(rng.choice(words) for _ in range(64)) + b"\n"
        return bytes(out[:size])
    # "asset": random blocks interleaved with repeats and zero runs, ~55 % deflate ratio
    out = bytearray()
    while len(out) < size:
        block = rng.randbytes(rng.randint(2048, 16384))
        out += block
        out += block[: rng.randint(512, 4096)]
        out += bytes(rng.randint(256, 4096))
    return bytes(out[:size])


def generate():
    rng = random.Random(20240603)
    t0 = time.perf_counter()
    total = 0
    # One dominant file (the client's sprite sheet), as real clients have.
    os.makedirs(os.path.join(TREE, "data", "things"), exist_ok=True)
    big = os.path.join(TREE, "data", "things", "sprites.qpk")
    with open(big, "wb") as f:
        chunk_rng = random.Random(7)
        for _ in range(512 // 8):
            f.write(content(chunk_rng, 8 * MIB, "asset"))
    total += 512 * MIB
    # 1,999 more files, sizes log-uniform from a few bytes up to ~24 MiB,
    # scaled so the whole tree is about 1 GiB.
    sizes = [int(2 ** rng.uniform(2, 24.5)) for _ in range(1999)]
    scale = (512 * MIB) / sum(sizes)
    sizes = [max(3, int(s * scale)) for s in sizes]
    dirs = ["bin", "data/sprites", "data/sounds", "data/fonts", "modules/game_inventory",
            "modules/game_battle", "modules/client_options", "modules/corelib/ui",
            "data/images/ui", "data/images/game/states", "mods", "layouts/retro"]
    for i, size in enumerate(sizes):
        d = dirs[i % len(dirs)]
        kind = ("text" if size < 64 * 1024 else "asset") if i % 5 else "random"
        ext = {"text": ".lua", "asset": ".png", "random": ".ogg"}[kind]
        path = os.path.join(TREE, d, "file%04d%s" % (i, ext))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content(rng, size, kind))
        total += size
    os.chmod(os.path.join(TREE, "bin", "file0000.ogg"), 0o755)
    print("tree: 2000 files, %.1f MiB, generated in %.1f s" % (total / MIB, time.perf_counter() - t0))
    t0 = time.perf_counter()
    subprocess.run(["zip", "-q", "-r", ARCHIVE, "."], cwd=TREE, check=True)
    print("archive (zip -q -r, Deflate): %.1f MiB in %.1f s"
          % (os.path.getsize(ARCHIVE) / MIB, time.perf_counter() - t0))


def timed(cmd, shell=False):
    """Wall seconds and peak RSS (KiB, via /usr/bin/time -f %M) of one run."""
    rss_file = os.path.join(WORK, "rss")
    full = ["/usr/bin/time", "-f", "%M", "-o", rss_file] + (["sh", "-c", cmd] if shell else cmd)
    t0 = time.perf_counter()
    subprocess.run(full, check=True, stdout=subprocess.DEVNULL)
    wall = time.perf_counter() - t0
    with open(rss_file) as f:
        rss = int(f.read().strip().splitlines()[-1])
    return wall, rss


def warm():
    subprocess.run("find %s -type f -print0 | xargs -0 cat > /dev/null" % TREE, shell=True, check=True)


def bench_inventory():
    warm()
    baseline = "find %s -type f -print0 | xargs -0 -P2 -n 64 md5sum > /dev/null" % TREE
    # Same digests, checked once.
    inv = json.loads(subprocess.run([QUARNELCTL, "inventory", TREE], check=True,
                                    capture_output=True).stdout)
    assert len(inv) == 2000, len(inv)
    ref = subprocess.run("cd %s && find . -type f -print0 | xargs -0 md5sum" % TREE, shell=True,
                         check=True, capture_output=True, text=True).stdout
    for line in ref.splitlines():
        digest, name = line.split("  ", 1)
        assert inv[name[2:]]["hash"] == digest, name
    rows = []
    for i in range(RUNS):
        order = [("baseline", baseline), ("quarnel", None)]
        if i % 2:
            order.reverse()
        r = {}
        for name, cmd in order:
            if cmd:
                r[name] = timed(cmd, shell=True)
            else:
                r[name] = timed([QUARNELCTL, "inventory", TREE])
        rows.append(r)
        print("  inventory run %d: baseline %.2f s, quarnel %.2f s (ratio %.2f), quarnel RSS %.1f MiB; %s"
              % (i + 1, r["baseline"][0], r["quarnel"][0], r["quarnel"][0] / r["baseline"][0],
                 r["quarnel"][1] / 1024, loadavg()))
    return rows


def bench_extract():
    def fresh():
        shutil.rmtree(OUT, ignore_errors=True)
        os.makedirs(OUT)
        subprocess.run(["sync"], check=True)

    contenders = {
        "unzip": ["unzip", "-q", ARCHIVE, "-d", OUT],
        "bsdtar": ["bsdtar", "-xf", ARCHIVE, "-C", OUT],
        "quarnel": [QUARNELCTL, "extract", ARCHIVE, OUT],
    }
    # Same bytes as the tree, checked once.
    fresh()
    subprocess.run(contenders["quarnel"], check=True)
    subprocess.run(["diff", "-r", "-q", TREE, OUT], check=True)
    subprocess.run(["cat", ARCHIVE], check=True, stdout=subprocess.DEVNULL)  # archive warm
    rows = []
    for i in range(RUNS):
        names = list(contenders)
        names = names[i % 3:] + names[: i % 3]  # rotate the order
        r = {}
        for name in names:
            fresh()
            r[name] = timed(contenders[name])
        rows.append(r)
        faster = min(r["unzip"][0], r["bsdtar"][0])
        print("  extract run %d: unzip %.2f s, bsdtar %.2f s, quarnel %.2f s (ratio to faster %.2f), "
              "quarnel RSS %.1f MiB; %s"
              % (i + 1, r["unzip"][0], r["bsdtar"][0], r["quarnel"][0], r["quarnel"][0] / faster,
                 r["quarnel"][1] / 1024, loadavg()))
    shutil.rmtree(OUT, ignore_errors=True)
    return rows


def main():
    print("machine: %d cores; %s" % (os.cpu_count(), loadavg()))
    generate()
    print("(a) inventory, %d runs" % RUNS)
    inv = bench_inventory()
    print("(b) extraction, %d runs" % RUNS)
    ext = bench_extract()

    med = statistics.median
    ratio_inv = med(r["quarnel"][0] / r["baseline"][0] for r in inv)
    ratio_ext = med(r["quarnel"][0] / min(r["unzip"][0], r["bsdtar"][0]) for r in ext)
    print()
    print("inventory: baseline median %.2f s, quarnel median %.2f s; median of per-run ratios %.2f "
          "(target <= 0.70); quarnel peak RSS max %.1f MiB (target < 64)"
          % (med(r["baseline"][0] for r in inv), med(r["quarnel"][0] for r in inv), ratio_inv,
             max(r["quarnel"][1] for r in inv) / 1024))
    print("extract: unzip median %.2f s, bsdtar median %.2f s, quarnel median %.2f s; median of "
          "per-run ratios to the faster %.2f (target <= 1.00); quarnel peak RSS max %.1f MiB"
          % (med(r["unzip"][0] for r in ext), med(r["bsdtar"][0] for r in ext),
             med(r["quarnel"][0] for r in ext), ratio_ext, max(r["quarnel"][1] for r in ext) / 1024))
    print("end: %s" % loadavg())


main()
