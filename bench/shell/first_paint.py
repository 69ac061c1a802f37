"""Starts the launcher and reports ms until its window area shows the page,
and peak memory of the UI and web processes. Polls the X display in-process."""
import ctypes
import os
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
# Images are left to the process's end: a few hundred bytes per poll.

display = x11.XOpenDisplay(None)
root = x11.XDefaultRootWindow(display)


def page_shown():
    # The page's dark background (#0a0a0c) at the window's centre region.
    image = x11.XGetImage(display, root, 600, 400, 8, 8, 0xFFFFFFFF, 2)
    if not image:
        return False
    pixel = x11.XGetPixel(image, 4, 4)
    return pixel not in (0, 0xF6F5F4) and (pixel & 0xFF) < 0x80


def peak_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def web_processes(parent):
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


start = time.monotonic()
proc = subprocess.Popen([sys.argv[1]], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
painted = None
ui_peak = web_peak = 0
while time.monotonic() - start < 30:
    if painted is None and page_shown():
        painted = time.monotonic() - start
    ui_peak = max(ui_peak, peak_kib(proc.pid))
    web_peak = max(web_peak, *(peak_kib(p) for p in web_processes(proc.pid)), 0)
    if painted is not None and time.monotonic() - start > painted + 1.5:
        break
    time.sleep(0.01)
proc.terminate()
proc.wait()
paint = f"{painted * 1000:.0f} ms" if painted is not None else "none in 30 s"
print(f"first paint {paint}, UI process peak RSS {ui_peak // 1024} MiB, "
      f"web processes peak RSS {web_peak // 1024} MiB")
