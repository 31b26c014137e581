#!/usr/bin/env python3
"""How fast the X keyboard reaches the screen, and what asking X costs.

Runs the real game on a plain pseudo-terminal (no keyboard protocol) whose
window is an xterm on a private Xvfb, with the focus, as a player's would be.
Left Shift, which a terminal never reports, is pressed and released through
XTEST a few hundred times; each is timed from the server's acknowledgement
of the fake event (XSync) to the end of the repaint that shows the model, and
back to the switches. Then the game idles at play for ten seconds while the
processor time of its threads and of the X server is read from /proc.

Usage: python3 bench/x_key_probe.py [--build build] [--presses 200]
"""

import argparse
import ctypes
import json
import os
import select
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

SYNC_END = b"\x1b[?2026l"
MODEL_ROW = b"o O O"
SWITCHES_ROW = b"x X X"


class FakeKeys:
    """XTEST through Xlib, so that the time of a press is known to the
    microsecond (xdotool would add its own start-up)."""

    def __init__(self, display):
        self.x = ctypes.CDLL("libX11.so.6")
        self.xtest = ctypes.CDLL("libXtst.so.6")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.xtest.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                                 ctypes.c_ulong]
        self.display = self.x.XOpenDisplay(display.encode())
        if not self.display:
            raise SystemExit("cannot open display %s" % display)
        self.left_shift = self.x.XKeysymToKeycode(self.display, 0xFFE1)

    def key(self, keycode, down):
        self.xtest.XTestFakeKeyEvent(self.display, keycode, 1 if down else 0, 0)
        self.x.XSync(self.display, 0)
        return time.monotonic()

    def close(self):
        self.x.XCloseDisplay(self.display)


def read_until(master, wanted, deadline):
    """Reads the terminal until a repaint that holds `wanted` has ended;
    returns when it ended."""
    seen = b""
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 0.05)
        if not ready:
            continue
        seen += os.read(master, 65536)
        end = seen.rfind(SYNC_END)
        if end >= 0 and wanted in seen[seen.rfind(b"\x1b[?2026h", 0, end):end]:
            return time.monotonic()
    raise SystemExit("the screen never showed %r" % wanted)


def cpu_ticks(pid):
    ticks = {}
    for task in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/stat" % (pid, task)) as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        with open("/proc/%d/task/%s/comm" % (pid, task)) as comm:
            name = comm.read().strip()
        ticks["%s (%s)" % (name, task)] = int(fields[11]) + int(fields[12])
    return ticks


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--presses", type=int, default=200)
    parser.add_argument("--idle", type=float, default=10.0)
    parser.add_argument("--json")
    options = parser.parse_args()
    os.environ["QUORVEL_BINARY"] = os.path.abspath(os.path.join(options.build, "quorvel"))
    os.environ["QUORVEL_KEYS_BINARY"] = os.path.abspath(os.path.join(options.build, "quorvel-keys"))
    from fake_terminal import LEVEL_SCREEN_EASY, FakeTerminal
    from test_terminal import VirtualDisplay

    x = VirtualDisplay()
    keys = None
    term = None
    try:
        window = x.new_window()
        x.focus(window)
        keys = FakeKeys(x.display)
        term = FakeTerminal(kind="plain", env=x.env(WINDOWID=window))
        term.wait_for_screen(LEVEL_SCREEN_EASY)
        term.wait_for_setup()
        term.tap("space")
        term.wait_for_screen("Escape to quit")
        time.sleep(0.3)
        term.paused = True  # from here on the probe reads the terminal itself
        time.sleep(0.1)
        while select.select([term.master], [], [], 0)[0]:
            os.read(term.master, 65536)

        shown, hidden = [], []
        for _ in range(options.presses):
            pressed = keys.key(keys.left_shift, True)
            shown.append(read_until(term.master, MODEL_ROW, pressed + 2) - pressed)
            time.sleep(0.02)  # held a while, as a player does: no tap
            released = keys.key(keys.left_shift, False)
            hidden.append(read_until(term.master, SWITCHES_ROW, released + 2) - released)
            time.sleep(0.02)

        game = term.game_pid()
        before_game, before_x = cpu_ticks(game), cpu_ticks(x.server.pid)
        started = time.monotonic()
        deadline = started + options.idle
        while time.monotonic() < deadline:  # the clock repaints: keep reading
            if select.select([term.master], [], [], 0.1)[0]:
                os.read(term.master, 65536)
        seconds = time.monotonic() - started
        after_game, after_x = cpu_ticks(game), cpu_ticks(x.server.pid)
        per_second = os.sysconf("SC_CLK_TCK") * seconds

        def busy(before, after):
            return {name: round(100 * (after[name] - before[name]) / per_second, 1)
                    for name in after if name in before}

        def summary(values):
            ms = sorted(v * 1000 for v in values)
            return {"median_ms": round(statistics.median(ms), 3),
                    "p99_ms": round(ms[int(len(ms) * 0.99) - 1], 3),
                    "worst_ms": round(ms[-1], 3)}

        result = {
            "left_shift_down_to_model_on_screen": summary(shown),
            "left_shift_up_to_switches_on_screen": summary(hidden),
            "game_threads_cpu_percent": busy(before_game, after_game),
            "x_server_cpu_percent": sum(busy(before_x, after_x).values()),
        }
        print(json.dumps(result, indent=2))
        if options.json:
            with open(options.json, "w") as out:
                json.dump(result, out, indent=2)
    finally:
        if keys is not None:
            keys.close()
        if term is not None:
            term.close()
        x.close()


if __name__ == "__main__":
    main()
