"""Driver of bench/chunks/run: generates the pack, publishes, serves with nginx, counts bytes."""
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import local_nginx  # noqa: E402
from local_nginx import free_port  # noqa: E402

if sys.argv[1] == "--pack-only":
    QUARNELCTL, WORK, SIZE_MIB = None, None, int(sys.argv[3])
else:
    QUARNELCTL, WORK, SIZE_MIB = sys.argv[1], sys.argv[2], int(sys.argv[3])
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


def start_nginx(port):
    return local_nginx.start_nginx(WORK, WWW, port)

def bytes_sent(since):
    """Body bytes nginx sent below /cdn/ other than the manifest after line `since`, and the line count."""
    with open(os.path.join(WORK, "access.log")) as f:
        lines = f.read().splitlines()
    sent = 0
    for line in lines[since:]:
        fields = line.split()
        if len(fields) > 9 and fields[6].startswith("/cdn/") and not fields[6].startswith("/cdn/manifest"):
            sent += int(fields[9])
    return sent, len(lines)


def run(*args):
    done = subprocess.run([QUARNELCTL, *args], capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit("failed: %s\n%s%s" % (args, done.stdout, done.stderr))
    return done.stdout


def publish(tree, out):
    shutil.rmtree(out, ignore_errors=True)
    text = run("publish", tree, out, "--force")
    sizes = dict(re.findall(r"^(archive|chunk index): \S+ \((\d+) bytes", text, re.M))
    return int(sizes["archive"]), int(sizes.get("chunk index", 0))


def write_tree(tree, pack):
    shutil.rmtree(tree, ignore_errors=True)
    os.makedirs(os.path.join(tree, "data"))
    with open(os.path.join(tree, "data", "pack.bin"), "wb") as f:
        f.write(pack)
    with open(os.path.join(tree, "readme.txt"), "w") as f:
        f.write("the client\n")


def main():
    os.chmod(WORK, 0o755)  # nginx's workers run as another user
    os.makedirs(CDN)
    port = free_port()
    base = f"http://127.0.0.1:{port}/cdn"
    size = SIZE_MIB * 1024 * 1024
    print(f"generating a {SIZE_MIB} MiB mixed pack ...", flush=True)
    pack = mixed_pack(size)
    middle = size // 2 + 12345
    changes = {
        "4 KiB overwritten": pack[:middle] + random.Random(2).randbytes(4096) + pack[middle + 4096:],
        "4 KiB inserted": pack[:middle] + random.Random(3).randbytes(4096) + pack[middle:],
    }
    tree = os.path.join(WORK, "tree")
    install = os.path.join(WORK, "install")
    write_tree(tree, pack)
    shutil.rmtree(os.path.join(WORK, "plain"), ignore_errors=True)
    plain = run("publish", tree, os.path.join(WORK, "plain"), "--force", "--chunk-threshold", "0")
    plain_archive = int(re.search(r"^archive: \S+ \((\d+) bytes", plain, re.M).group(1))
    nginx = start_nginx(port)
    rows = []
    try:
        for name, changed in changes.items():
            for mode in ("chunks", "no-chunks"):
                write_tree(tree, pack)
                publish(tree, CDN)
                shutil.rmtree(install, ignore_errors=True)
                run("sync", "--cdn", base, "--dir", install, "--adopt")
                write_tree(tree, changed)
                archive, index = publish(tree, CDN)
                _, since = bytes_sent(0)
                args = ["sync", "--cdn", base, "--dir", install]
                if mode == "no-chunks":
                    args.append("--no-chunks")
                out = run(*args)
                sent, _ = bytes_sent(since)
                with open(os.path.join(install, "data", "pack.bin"), "rb") as f:
                    if f.read() != changed:
                        raise SystemExit(f"{name}, {mode}: the installed pack differs")
                said = re.search(r"^chunked: .*$", out, re.M)
                rows.append((name, mode, sent, archive, index, said.group(0) if said else "-"))
    finally:
        nginx.send_signal(signal.SIGTERM)
        nginx.wait()
    print(f"\npack {SIZE_MIB} MiB; archive without chunks {plain_archive:,} bytes")
    print("| change | launcher | bytes sent (index included) | archive | index | quarnelctl says |")
    print("|---|---|---|---|---|---|")
    for name, mode, sent, archive, index, said in rows:
        print(f"| {name} | {mode} | {sent:,} | {archive:,} | {index:,} | {said} |")
    by = {(n, m): s for n, m, s, *_ in rows}
    for name in changes:
        print(f"{name}: chunked / whole entry = {by[(name, 'chunks')] / by[(name, 'no-chunks')]:.4f}")
    print(f"flush cost: archive {rows[0][3]:,} vs {plain_archive:,} without chunks "
          f"(+{(rows[0][3] - plain_archive) / plain_archive * 100:.2f} %)")


if QUARNELCTL is None:
    with open(sys.argv[2], "wb") as f:
        f.write(mixed_pack(SIZE_MIB * 1024 * 1024))
else:
    main()
