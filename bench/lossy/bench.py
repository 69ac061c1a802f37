"""Driver of bench/lossy/run: the client, nginx in the server namespace, the contenders timed in the client one."""
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import time

CTL, WORK, RUNS, SRV, CLI, LOSSES, SHIM = sys.argv[1:8]
# Another build timed beside the first, run by run, for an A/B in one sitting.
CTL_B = os.environ.get("QUARNELCTL_B", "")
RUNS = int(RUNS)
PORT = 8080
BASE = f"http://10.200.0.1:{PORT}"
# The same files over HTTPS with HTTP/2, as content networks serve them,
# signed by an authority made for the run.
TLS_PORT = 8443
TLS_BASE = f"https://10.200.0.1:{TLS_PORT}"
CA = os.path.join(WORK, "ca.pem")
WWW = os.path.join(WORK, "www")
DIRS = 400
BIG = 168 * 1024  # 400 x 168 KiB: a 64 MiB client
# At 1 % loss one connection would take many minutes: it is stopped here,
# and its rate is what arrived by then.
CURL_LIMIT = int(os.environ.get("CURL_LIMIT", "120"))
SYNC_LIMIT = int(os.environ.get("SYNC_LIMIT", "300"))


def sh(*cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def in_cli(*cmd):
    return ["ip", "netns", "exec", CLI, *cmd]


def make_client(dest, release):
    """400 folders, each a large file that never changes and a small one that changes with every release."""
    rng = random.Random(27)
    for i in range(DIRS):
        d = os.path.join(dest, f"d{i:03}")
        os.makedirs(d)
        with open(os.path.join(d, "big.bin"), "wb") as f:
            f.write(rng.randbytes(BIG))
        with open(os.path.join(d, "small.txt"), "w") as f:
            f.write(f"folder {i}, release {release}\n" * 8)


def make_certificates():
    q = lambda name: os.path.join(WORK, name)
    with open(q("san.ext"), "w") as f:
        f.write("subjectAltName=IP:10.200.0.1\n")
    quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    sh("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=bench-ca",
       "-keyout", q("ca.key"), "-out", CA, **quiet)
    sh("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=10.200.0.1", "-keyout", q("server.key"),
       "-out", q("server.csr"), **quiet)
    sh("openssl", "x509", "-req", "-days", "2", "-in", q("server.csr"), "-CA", CA, "-CAkey", q("ca.key"),
       "-CAcreateserial", "-extfile", q("san.ext"), "-out", q("server.pem"), **quiet)


def start_nginx():
    conf = os.path.join(WORK, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""
daemon on;
worker_processes 1;
pid {WORK}/nginx.pid;
error_log {WORK}/nginx-error.log;
events {{ worker_connections 256; }}
http {{
  access_log {WORK}/access.log;
  client_body_temp_path {WORK}/tmp; proxy_temp_path {WORK}/tmp; fastcgi_temp_path {WORK}/tmp;
  uwsgi_temp_path {WORK}/tmp; scgi_temp_path {WORK}/tmp;
  types {{ application/zip zip; application/json json; }}
  sendfile on;
  keepalive_requests 10000;
  server {{ listen 10.200.0.1:{PORT}; root {WWW}; }}
  server {{
    listen 10.200.0.1:{TLS_PORT} ssl http2;
    ssl_certificate {WORK}/server.pem; ssl_certificate_key {WORK}/server.key;
    root {WWW};
  }}
}}
""")
    os.makedirs(os.path.join(WORK, "tmp"), exist_ok=True)
    env = dict(os.environ, LD_PRELOAD=SHIM, SHIM_CC="cubic")
    sh("ip", "netns", "exec", SRV, "nginx", "-c", conf, "-p", WORK, env=env, stderr=subprocess.DEVNULL)
    for _ in range(100):
        if subprocess.run(in_cli("curl", "-sf", "-o", "/dev/null", f"{BASE}/r1/manifest.json")).returncode == 0:
            return
        time.sleep(0.1)
    raise SystemExit("nginx did not start")


def timed(cmd, limit):
    """Wall time of one run, and whether it finished within `limit` seconds."""
    t0 = time.perf_counter()
    try:
        proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=limit)
    except subprocess.TimeoutExpired:
        return time.perf_counter() - t0, False, ""
    elapsed = time.perf_counter() - t0
    out = proc.stdout.decode(errors="replace")
    if proc.returncode != 0:
        raise SystemExit(f"{cmd[3:]} failed ({proc.returncode}):\n{out[-2000:]}")
    return elapsed, True, out


def requests_logged():
    with open(os.path.join(WORK, "access.log")) as f:
        return sum(1 for _ in f)


def main():
    for release in (1, 2):
        src = os.path.join(WORK, f"client{release}")
        make_client(src, release)
        sh(CTL, "publish", src, os.path.join(WWW, f"r{release}"), "--method", "store", stdout=subprocess.DEVNULL)
        shutil.rmtree(src)
    for d in (WORK, WWW):
        os.chmod(d, 0o755)
    archive = os.path.join(WWW, "r1", "client.zip")
    size = os.path.getsize(archive)
    subprocess.run(["bash", "-c", "set_loss 0"], check=True)
    make_certificates()
    start_nginx()
    mb = size / 1e6
    print(f"archive {size} bytes ({size / 2**20:.1f} MiB); medians of {RUNS}; MB = 10^6 bytes")

    rows = []
    for loss in LOSSES.split():
        subprocess.run(["bash", "-c", f"set_loss {loss}"], check=True)
        times = {"sync": [], "aria2c": [], "curl": []}
        if CTL_B:
            times["sync B"] = []
        unfinished = {k: 0 for k in times}
        conns = []
        for run in range(RUNS):
            dest = os.path.join(WORK, "install")
            shutil.rmtree(dest, ignore_errors=True)
            t, done, out = timed(in_cli(CTL, "sync", "--cdn", f"{BASE}/r1", "--dir", dest, "--adopt"), SYNC_LIMIT)
            times["sync"].append(t)
            unfinished["sync"] += not done
            conns += re.findall(r"connections: (\d+)", out)
            if CTL_B:
                shutil.rmtree(dest, ignore_errors=True)
                t, done, _ = timed(in_cli(CTL_B, "sync", "--cdn", f"{BASE}/r1", "--dir", dest, "--adopt"), SYNC_LIMIT)
                times["sync B"].append(t)
                unfinished["sync B"] += not done
            shutil.rmtree(dest, ignore_errors=True)
            os.makedirs(dest)
            t, done, _ = timed(in_cli("aria2c", "-q", "-x8", "-s8", "-k1M", "--file-allocation=none",
                                      "--allow-overwrite=true", "-d", dest, "-o", "a.zip", f"{BASE}/r1/client.zip"),
                               SYNC_LIMIT)
            times["aria2c"].append(t)
            unfinished["aria2c"] += not done
            # Stopped by its own time limit, curl says how much arrived: the
            # rate is that over the limit.
            proc = subprocess.run(in_cli("curl", "-s", "-o", "/dev/null", "--max-time", str(CURL_LIMIT), "-w",
                                         "%{size_download} %{time_total}", f"{BASE}/r1/client.zip"),
                                  stdout=subprocess.PIPE)
            got, took = proc.stdout.decode().split()
            times["curl"].append(float(took) * size / max(1, int(got)))
            unfinished["curl"] += proc.returncode == 28
        med = {k: statistics.median(v) for k, v in times.items()}
        # curl's time is scaled to the whole archive when it was stopped.
        rate = {k: mb / med[k] for k in med}
        rows.append((loss, rate, unfinished, conns))
        print(f"loss {float(loss) * 100:g} %: sync {rate['sync']:.2f} MB/s (connections {','.join(conns)}), "
              f"aria2c {rate['aria2c']:.2f}, curl {rate['curl']:.2f}; unfinished {unfinished}; "
              f"sync/aria2c {rate['sync'] / rate['aria2c']:.2f}, sync/curl {rate['sync'] / rate['curl']:.2f}"
              + (f"; B {rate['sync B']:.2f} MB/s, B/aria2c {rate['sync B'] / rate['aria2c']:.2f}, "
                 f"B/curl {rate['sync B'] / rate['curl']:.2f}" if CTL_B else ""),
              flush=True)

    # A ranged update of 400 changed entries over the 100 ms link without
    # loss: over HTTP/1.1, where each connection carries one request at a
    # time, and over HTTPS with HTTP/2, where one carries many.
    subprocess.run(["bash", "-c", "set_loss 0"], check=True)
    for label, base, extra in (("HTTP/1.1", BASE, []), ("HTTPS, HTTP/2", TLS_BASE, ["--ca-file", CA])):
        updates = []
        for run in range(RUNS):
            dest = os.path.join(WORK, "install")
            shutil.rmtree(dest, ignore_errors=True)
            timed(in_cli(CTL, "sync", "--cdn", f"{base}/r1", "--dir", dest, "--adopt", *extra), SYNC_LIMIT)
            before = requests_logged()
            t, done, out = timed(in_cli(CTL, "sync", "--cdn", f"{base}/r2", "--dir", dest, *extra), SYNC_LIMIT)
            updates.append((t, requests_logged() - before, out))
        t, requests, out = sorted(updates)[len(updates) // 2]
        line = next((l for l in out.splitlines() if l.startswith("ranged:")), "?")
        conn = re.findall(r"connections: (\d+)", out)
        rtt = 0.1
        print(f"ranged update over {label}, 400 changed entries: {t:.2f} s, {requests} requests, '{line}', "
              f"connections {conn}; {t / rtt:.1f} round trips, {t / rtt / (400 / 64):.1f} round trips per 64 requests")
    print()
    print("| loss each way | curl, 1 connection | aria2c -x8 -s8 -k1M | `quarnelctl sync`, fresh install | sync / aria2c | sync / curl |")
    print("|---|---|---|---|---|---|")
    for loss, rate, unfinished, conns in rows:
        def cell(k):
            return f"{rate[k]:.2f} MB/s" + (f" ({unfinished[k]} of {RUNS} stopped)" if unfinished[k] else "")
        print(f"| {float(loss) * 100:g} % | {cell('curl')} | {cell('aria2c')} | {cell('sync')}, "
              f"{'/'.join(conns) or '?'} connections | {rate['sync'] / rate['aria2c']:.2f} | {rate['sync'] / rate['curl']:.2f} |")


main()
