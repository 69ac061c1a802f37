"""Start to first paint and peak memory of a webview program under X.

  first_paint.py PROGRAM                 one run of PROGRAM
  first_paint.py --runs N BARE REAL      N runs of each, alternating BARE and
                                         REAL on the same display; medians
                                         and REAL/BARE ratios (any two
                                         command lines, split at spaces:
                                         "env VAR=x PROGRAM URL" works)

First paint: ms from starting the program until the window's area shows a
dark, non-black page pixel (the launcher's page and the bare page are both
dark; the empty window is black or GTK grey). CPU to first paint: user and
system time of the program and its children (web and network processes)
when the paint is seen, and the program's own (UI process) share of it; on
a loaded machine it varies far less than the wall time. "3 s later": the
same sum when the watch ends, 3 s after the paint (the page's script,
hydration and first work included). Memory: peak RSS (VmHWM) of the UI
process and of its largest child (the web process). The load average is
printed before and after the runs. Polls the X display in-process every
10 ms.

With QUARNEL_BENCH_SHOTS=DIR set, the window's pixels at the moment the
paint is seen are written to DIR as PPM pictures (one per run), to check what
the counted first paint showed."""
import ctypes
import os
import statistics
import subprocess
import sys
import time

x11 = ctypes.CDLL("libX11.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XDefaultRootWindow.restype = ctypes.c_ulong
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XGetImage.restype = ctypes.c_void_p
x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                          ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
x11.XGetPixel.restype = ctypes.c_ulong
x11.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
x11.XDestroyImage.argtypes = [ctypes.c_void_p]

display = x11.XOpenDisplay(None)
if not display:
    sys.exit("first_paint.py: cannot open the X display")
root = x11.XDefaultRootWindow(display)


def page_shown():
    # A point inside the centred 960 x 680 window on the 1280 x 800 screen.
    image = x11.XGetImage(display, root, 600, 400, 8, 8, 0xFFFFFFFF, 2)
    if not image:
        return False
    pixel = x11.XGetPixel(image, 4, 4)
    # XDestroyImage is a macro in Xlib; the struct's first function pointer
    # is the destructor, so leave the few bytes to the process's end instead.
    return pixel not in (0, 0xF6F5F4) and (pixel & 0xFF) < 0x80


def save_window(path):
    """The 960 x 680 window area of the screen, as it is now, to a PPM file."""
    image = x11.XGetImage(display, root, 160, 60, 960, 680, 0xFFFFFFFF, 2)
    if not image:
        return
    # XImage: data pointer at offset 16, bytes_per_line at 44; 32-bit BGRX pixels.
    data = ctypes.c_void_p.from_address(image + 16).value
    stride = ctypes.c_int.from_address(image + 44).value
    raw = ctypes.string_at(data, stride * 680)
    rgb = bytearray()
    for y in range(680):
        row = raw[y * stride:y * stride + 960 * 4]
        pixels = bytearray(960 * 3)
        pixels[0::3], pixels[1::3], pixels[2::3] = row[2::4], row[1::4], row[0::4]
        rgb += pixels
    with open(path, "wb") as f:
        f.write(b"P6 960 680 255\n" + bytes(rgb))


def peak_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime
    except (OSError, ValueError, IndexError):
        return 0.0


def children(parent):
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            if ppid == parent:
                found.append(int(pid))
        except (OSError, ValueError, IndexError):
            pass
    return found


def measure(program, shot=None):
    """(first paint in s or None, UI peak KiB, largest child's peak KiB, CPU s at first paint,
    UI process CPU s at first paint, CPU s 3 s after the paint)"""
    program = program.split()  # "PROGRAM ARG" runs PROGRAM with ARG
    # The previous window must be gone, or its pixels would count.
    deadline = time.monotonic() + 5
    while page_shown() and time.monotonic() < deadline:
        time.sleep(0.05)
    start = time.monotonic()
    proc = subprocess.Popen(program, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    painted = None
    cpu = ui_cpu = None
    ui_peak = web_peak = 0
    while time.monotonic() - start < 30:
        if painted is None and page_shown():
            painted = time.monotonic() - start
            ui_cpu = cpu_seconds(proc.pid)
            cpu = ui_cpu + sum(cpu_seconds(p) for p in children(proc.pid))
            if shot:
                save_window(shot)
        ui_peak = max(ui_peak, peak_kib(proc.pid))
        web_peak = max(web_peak, *(peak_kib(p) for p in children(proc.pid)), 0)
        # Memory keeps growing while the page settles: watch 3 s past the paint.
        if painted is not None and time.monotonic() - start > painted + 3:
            break
        time.sleep(0.01)
    settled = cpu_seconds(proc.pid) + sum(cpu_seconds(p) for p in children(proc.pid))
    proc.terminate()
    proc.wait()
    return painted, ui_peak, web_peak, cpu, ui_cpu, settled


def line(painted, ui, web, cpu, ui_cpu, settled):
    paint = (f"{painted * 1000:.0f} ms (CPU {cpu * 1000:.0f} ms, of which UI process {ui_cpu * 1000:.0f} ms; "
             f"{settled * 1000:.0f} ms 3 s later)"
             if painted is not None else "none in 30 s")
    return f"first paint {paint}, UI process peak RSS {ui // 1024} MiB, web process peak RSS {web // 1024} MiB"


def shot_path(name):
    folder = os.environ.get("QUARNEL_BENCH_SHOTS")
    return os.path.join(folder, f"{name}.ppm") if folder else None


def main(argv):
    if len(argv) == 1:
        print(line(*measure(argv[0], shot_path("first-paint"))))
        return 0
    if len(argv) != 4 or argv[0] != "--runs":
        print(__doc__)
        return 2
    runs, programs = int(argv[1]), {"bare": argv[2], "real": argv[3]}
    print("load average at the start: {:.2f} {:.2f} {:.2f}".format(*os.getloadavg()))
    results = {"bare": [], "real": []}
    for i in range(runs):
        for name in ("bare", "real"):
            result = measure(programs[name], shot_path(f"{name}-{i + 1}"))
            results[name].append(result)
            print(f"run {i + 1} {name}: {line(*result)}", flush=True)
    medians = {}
    for name, rows in results.items():
        paints = [r[0] for r in rows if r[0] is not None]
        if not paints:
            print(f"{name}: no first paint")
            return 1
        medians[name] = (statistics.median(paints), statistics.median(r[3] for r in rows if r[0] is not None),
                         statistics.median(r[1] for r in rows) / 1024, statistics.median(r[2] for r in rows) / 1024,
                         statistics.median(r[4] for r in rows if r[0] is not None),
                         statistics.median(r[5] for r in rows if r[0] is not None))
        p, c, u, w, uc, s = medians[name]
        print(f"median {name}: first paint {p * 1000:.0f} ms (CPU {c * 1000:.0f} ms, UI process {uc * 1000:.0f} ms; "
              f"{s * 1000:.0f} ms 3 s later), UI {u:.0f} MiB, web {w:.0f} MiB")
    print("load average at the end: {:.2f} {:.2f} {:.2f}".format(*os.getloadavg()))
    (bp, bc, bu, bw, _, bs), (rp, rc, ru, rw, _, rs) = medians["bare"], medians["real"]
    print(f"ratio real/bare: first paint {rp / bp:.2f}x, CPU to first paint {rc / bc:.2f}x, "
          f"CPU 3 s after it {rs / bs:.2f}x, UI process {ru / bu:.2f}x, web process {rw / bw:.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
