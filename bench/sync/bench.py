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
import types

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


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_nginx(port):
    conf = os.path.join(WORK, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""
daemon off;
worker_processes 1;
pid {WORK}/nginx.pid;
error_log {WORK}/nginx-error.log;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {WORK}/tmp; proxy_temp_path {WORK}/tmp; fastcgi_temp_path {WORK}/tmp;
  uwsgi_temp_path {WORK}/tmp; scgi_temp_path {WORK}/tmp;
  types {{ application/zip zip; application/json json; }}
  sendfile on;
  server {{ listen 127.0.0.1:{port}; root {WWW}; }}
}}
""")
    os.makedirs(os.path.join(WORK, "tmp"), exist_ok=True)
    proc = subprocess.Popen(["nginx", "-c", conf, "-p", WORK], stderr=subprocess.DEVNULL)
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
            return proc
        except OSError:
            time.sleep(0.05)
    raise SystemExit("nginx did not start")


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


def main():
    os.chmod(WORK, 0o755)  # nginx's workers run as another user
    gen = load_generator()
    gen.generate()
    os.makedirs(CDN, exist_ok=True)
    archive = os.path.join(CDN, "client.zip")
    shutil.move(gen.ARCHIVE, archive)
    write_manifest(gen.TREE, archive)
    shutil.rmtree(gen.TREE)
    port = free_port()
    nginx = start_nginx(port)
    base = "http://127.0.0.1:%d/cdn" % port
    try:
        ours, theirs, rss = [], [], []
        for _ in range(RUNS):
            target = os.path.join(WORK, "q", "quarn")
            shutil.rmtree(os.path.join(WORK, "q"), ignore_errors=True)
            t, m = timed([QUARNELCTL, "sync", "--cdn", base, "--dir", target])
            ours.append(t)
            rss.append(m)
            out = os.path.join(WORK, "b")
            shutil.rmtree(out, ignore_errors=True)
            os.makedirs(out)
            t, _ = timed("cd %s && curl -s -o archive.zip %s/client.zip && md5sum archive.zip && "
                         "unzip -q archive.zip -d DIR && (cd DIR && find . -type f -print0 | xargs -0 -P2 md5sum)"
                         % (out, base), shell=True)
            theirs.append(t)
            shutil.rmtree(out, ignore_errors=True)
        print("fresh sync: quarnelctl median %.2f s, baseline median %.2f s, ratio %.2f (target <= 0.5); "
              "peak RSS median %.1f MiB (target < 100)"
              % (statistics.median(ours), statistics.median(theirs),
                 statistics.median(ours) / statistics.median(theirs), statistics.median(rss)))

        target = os.path.join(WORK, "q", "quarn")
        check, base_check = [], []
        for _ in range(RUNS):
            t, _ = timed([QUARNELCTL, "sync", "--cdn", base, "--dir", target])
            check.append(t)
            t, _ = timed("cd %s && find . -type f -print0 | xargs -0 -P2 md5sum" % target, shell=True)
            base_check.append(t)
        print("up-to-date check: quarnelctl median %.2f s, xargs -P2 md5sum median %.2f s, ratio %.2f (target <= 0.7)"
              % (statistics.median(check), statistics.median(base_check),
                 statistics.median(check) / statistics.median(base_check)))
    finally:
        nginx.send_signal(signal.SIGTERM)
        nginx.wait()


main()
