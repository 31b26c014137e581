#!/usr/bin/env python3
"""How fast the X keyboard reaches the screen, and what asking X costs.

Runs the real game on a plain pseudo-terminal (no keyboard protocol) whose
window is an xterm on a private Xvfb, owned, as a terminal's window is, by
the process that holds the other side of the game's terminal. Two games:

- The first, connected to the server itself: Left Shift, which a terminal
  never reports, is pressed and released through XTEST a few hundred times;
  each is timed from the server's acknowledgement of the fake event (XSync)
  to the end of the repaint that shows the model, and back to the switches.
  Then the game idles at play, the focus on its window and no key held, while
  the processor time of its threads and of the X server is read from /proc.
- The second, connected through a proxy that counts the game's X requests:
  in play with the focus on its window and no key held, with the focus on
  another window (Left Shift pressed there now and then), and at the end
  prompt; each phase counts the requests and the processor time.

With --without-xkb the game finds no libxcb-xkb (a library of that name
without its functions comes first), as on a server without XKB: the keymap
is then asked all the while its window has the focus.

Usage: python3 bench/x_key_probe.py [--build build] [--presses 200] [--idle 10]
           [--without-xkb]
"""

import argparse
import ctypes
import json
import os
import select
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
from game_screens import HELP_HEAD, PROMPT  # noqa: E402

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


def drain(master, seconds):
    """Reads whatever the game paints for a while (the clock repaints)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if select.select([master], [], [], 0.05)[0]:
            os.read(master, 65536)


def cpu_ticks(pid):
    ticks = {}
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, task)) as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            with open("/proc/%d/task/%s/comm" % (pid, task)) as comm:
                name = comm.read().strip()
        except OSError:
            continue
        ticks["%s (%s)" % (name, task)] = int(fields[11]) + int(fields[12])
    return ticks


class Usage:
    """Processor time of the game's threads and of the X server, and the
    game's X requests, over a phase."""

    def __init__(self, game, server, proxy=None):
        self.game, self.server, self.proxy = game, server, proxy
        self.game_before, self.x_before = cpu_ticks(game), cpu_ticks(server)
        self.requests_before = proxy.count() if proxy else 0
        self.started = time.monotonic()

    def result(self):
        seconds = time.monotonic() - self.started
        per_second = os.sysconf("SC_CLK_TCK") * seconds
        game_after, x_after = cpu_ticks(self.game), cpu_ticks(self.server)

        def busy(before, after):
            return {name: round(100 * (after[name] - before[name]) / per_second, 2)
                    for name in after if name in before}

        result = {"seconds": round(seconds, 1),
                  "game_threads_cpu_percent": busy(self.game_before, game_after),
                  "x_server_cpu_percent": round(sum(busy(self.x_before, x_after).values()), 2)}
        if self.proxy:
            result["x_requests"] = self.proxy.count() - self.requests_before
        return result


def start_playing(term, window, x, display_env):
    from fake_terminal import LEVEL_SCREEN_EASY
    term.wait_for_screen(LEVEL_SCREEN_EASY)
    term.wait_for_setup()
    term.tap("space")
    term.wait_for_screen(HELP_HEAD)
    time.sleep(0.3)
    term.paused = True  # from here on the probe reads the terminal itself
    time.sleep(0.1)
    while select.select([term.master], [], [], 0)[0]:
        os.read(term.master, 65536)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--presses", type=int, default=200)
    parser.add_argument("--idle", type=float, default=10.0)
    parser.add_argument("--json")
    parser.add_argument("--without-xkb", action="store_true")
    options = parser.parse_args()
    os.environ["QUORVEL_BINARY"] = os.path.abspath(os.path.join(options.build, "quorvel"))
    os.environ["QUORVEL_KEYS_BINARY"] = os.path.abspath(os.path.join(options.build, "quorvel-keys"))
    from fake_terminal import FakeTerminal
    from terminal_cases import VirtualDisplay
    from x_requests import CountingProxy

    x = VirtualDisplay()
    folder = tempfile.mkdtemp(prefix="x-key-probe-")
    game_env = x.env_without_xkb(folder) if options.without_xkb else x.env()
    keys = None
    terms = []
    proxy = None
    try:
        window = x.new_window()
        x.own_window(window, os.getpid())
        other = x.new_window()
        x.focus(window)
        keys = FakeKeys(x.display)

        term = FakeTerminal(kind="plain", env=dict(game_env, WINDOWID=window))
        terms.append(term)
        start_playing(term, window, x, None)
        shown, hidden = [], []
        for _ in range(options.presses):
            pressed = keys.key(keys.left_shift, True)
            shown.append(read_until(term.master, MODEL_ROW, pressed + 2) - pressed)
            time.sleep(0.02)  # held a while, as a player does: no tap
            released = keys.key(keys.left_shift, False)
            hidden.append(read_until(term.master, SWITCHES_ROW, released + 2) - released)
            time.sleep(0.02)
        drain(term.master, 1.0)
        usage = Usage(term.game_pid(), x.server.pid)
        drain(term.master, options.idle)
        focused_direct = usage.result()
        term.close()
        terms.remove(term)

        proxy = CountingProxy(x.display)
        x.focus(window)
        term = FakeTerminal(kind="plain",
                            env=dict(game_env, WINDOWID=window, DISPLAY=proxy.display))
        terms.append(term)
        start_playing(term, window, x, None)
        game = term.game_pid()
        drain(term.master, 1.0)
        phases = {}
        usage = Usage(game, x.server.pid, proxy)
        drain(term.master, options.idle)
        phases["in_play_focus_on_the_game_no_key_held"] = usage.result()
        x.focus(other)
        drain(term.master, 1.0)
        usage = Usage(game, x.server.pid, proxy)
        deadline = time.monotonic() + options.idle
        while time.monotonic() < deadline:  # Left Shift typed into the other window
            keys.key(keys.left_shift, True)
            drain(term.master, 0.2)
            keys.key(keys.left_shift, False)
            drain(term.master, 0.8)
        phases["in_play_focus_on_another_window_left_shift_typed_there"] = usage.result()
        x.focus(window)
        drain(term.master, 0.5)
        term.send("\x1b")
        deadline = time.monotonic() + 5
        seen = b""
        while PROMPT.encode() not in seen and time.monotonic() < deadline:
            if select.select([term.master], [], [], 0.05)[0]:
                seen += os.read(term.master, 65536)
        drain(term.master, 1.0)
        usage = Usage(game, x.server.pid, proxy)
        drain(term.master, options.idle)
        phases["at_the_end_prompt_focus_on_the_game"] = usage.result()

        def summary(values):
            ms = sorted(v * 1000 for v in values)
            return {"median_ms": round(statistics.median(ms), 3),
                    "p99_ms": round(ms[int(len(ms) * 0.99) - 1], 3),
                    "worst_ms": round(ms[-1], 3)}

        result = {
            "left_shift_down_to_model_on_screen": summary(shown),
            "left_shift_up_to_switches_on_screen": summary(hidden),
            "in_play_focus_on_the_game_no_key_held": focused_direct,
            "through_a_request_counting_proxy": phases,
        }
        print(json.dumps(result, indent=2))
        if options.json:
            with open(options.json, "w") as out:
                json.dump(result, out, indent=2)
    finally:
        if keys is not None:
            keys.close()
        for term in terms:
            term.close()
        if proxy is not None:
            proxy.close()
        x.close()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
