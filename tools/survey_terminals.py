#!/usr/bin/env python3
"""Plays a whole game of quorvel in every terminal Debian ships, and in the
ways a desktop starts it, with real key events, and prints the table of
terminals from what each run showed (doc/terminals.md holds it, filled in
with --table).

In each terminal: quorvel-keys names the key source (Escape held to leave,
and how late its press was seen), then the game: the level screen (a held
arrow steps once, two quick taps step twice), moves and a toggle, Left Shift
held (or its stand-in, Shift+Tab, where a Shift key alone sends nothing),
Right Shift held, Tab, the win, the end prompt waiting for Enter, the exit
status, and the terminal's settings, keyboard flags and cursor before and
after.

The rigs: X11 terminals run under Xvfb, with openbox as their window
manager, and get their keys through XTEST (xdotool); foot runs under a
headless sway and gets them from wtype; the Windows console is wine's, under
Xvfb; the Linux console is a virtual machine (tools/linux_console_rig.py).
Beside the terminals: the menu entry started as a desktop starts it (dex,
Terminal=true, in xterm, whose log gives the screen), Ctrl+Z included;
`ssh -t localhost quorvel` with no shell on the far side, then Ctrl+Z and
kill -9 from another shell; xfce4-terminal with the game in one tab and keys
typed in the other; ssh -X and QUORVEL_NO_X11=1, which must fall back to
inferred holds. It takes the pictures in doc/ on the way.

Run as root: foot's compositor needs a user of its own, made on the way, and
missing packages are installed. The Debian packages it needs (PACKAGES
below):
- the rigs: xvfb, xdotool, x11-utils, openbox, dbus, dbus-x11, xfonts-base,
  fonts-dejavu-core, libgl1-mesa-dri, xauth, strace, dex, sway, wtype,
  openssh-server, openssh-client, and imagemagick for the pictures;
- the terminals: kitty, xterm, rxvt-unicode, alacritty, xfce4-terminal,
  stterm, mlterm, gnome-terminal, konsole, terminator, tilix, lxterminal,
  qterminal, terminology, sakura, mate-terminal, gnome-console, zutty,
  cool-retro-term, foot, tmux, screen;
- the Linux console rig's: qemu-system-x86, kbd (Debian's kernel and
  static busybox are unpacked into build/linux-console, not installed);
- for the Windows console: wine, wine64, and g++-mingw-w64-x86-64-posix,
  with which the tool makes the Windows build (--windows-build) when it has
  none.

Usage: python3 tools/survey_terminals.py [--build build]
           [--windows-build build-windows] [--only NAME ...] [--keep DIR]
           [--table doc/terminals.md] [--pictures doc]
"""

import argparse
import glob
import json
import os
import pwd
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import game_screens  # noqa: E402
from game_screens import cursor_of, same_switches  # noqa: E402

PACKAGES = [
    "xvfb", "xdotool", "x11-utils", "openbox", "dbus", "dbus-x11", "xfonts-base",
    "fonts-dejavu-core", "libgl1-mesa-dri", "imagemagick", "strace", "dex", "xauth",
    "kitty", "xterm", "rxvt-unicode", "alacritty", "xfce4-terminal", "stterm", "mlterm",
    "gnome-terminal", "konsole", "terminator", "tilix", "lxterminal", "qterminal",
    "terminology", "sakura", "mate-terminal", "gnome-console", "zutty", "cool-retro-term",
    "tmux", "screen", "openssh-server", "openssh-client", "sway", "foot", "wtype",
    "wine", "wine64", "g++-mingw-w64-x86-64-posix",
]

# What terminals write around the text: CSI and OSC sequences, and the two
# sequences a Windows build's clear leaves in a file.
_SEQUENCE = re.compile(r"\x1b\[[0-?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(\x07|\x1b\\)|\x1b[=>]|\r")
# Level 3, "Very hard", is won by pressing at these three cells.
SOLUTION = [(0, 2), (1, 0), (2, 2)]
# The key sources that report true presses and releases.
TRUE_SOURCES = ("keyboard protocol", "Windows console", "X keyboard", "Linux console keycodes")


# ---------------------------------------------------------------------------
# Inside the terminal: the state a player would find it in.

def probe(path):
    """Writes the terminal's settings and its answers to the keyboard-flags and
    cursor-mode queries to `path`. Device attributes end the answers: every
    terminal answers them."""
    fd = os.open("/dev/tty", os.O_RDWR | os.O_NOCTTY)
    found = termios.tcgetattr(fd)
    raw = termios.tcgetattr(fd)
    raw[3] &= ~(termios.ICANON | termios.ECHO)
    raw[6][termios.VMIN], raw[6][termios.VTIME] = 0, 0
    termios.tcsetattr(fd, termios.TCSANOW, raw)
    replies = b""
    try:
        os.write(fd, b"\x1b[?u\x1b[?25$p\x1b[c")
        deadline = time.monotonic() + 2.0
        while not re.search(rb"\x1b\[\?[\d;]*c", replies) and time.monotonic() < deadline:
            if select.select([fd], [], [], 0.1)[0]:
                replies += os.read(fd, 256)
    finally:
        termios.tcsetattr(fd, termios.TCSANOW, found)
    flags = re.search(rb"\x1b\[\?(\d+)u", replies)
    cursor = re.search(rb"\x1b\[\?25;(\d)\$y", replies)
    with open(path, "w") as f:
        json.dump({
            "settings": [found[0], found[1], found[2], found[3],
                         [c if isinstance(c, int) else c.hex() for c in found[6]]],
            "keyboard flags": flags.group(1).decode() if flags else "no answer",
            "cursor": {b"1": "shown", b"2": "hidden"}.get(cursor.group(1), "?") if cursor
            else "no answer",
        }, f)


# ---------------------------------------------------------------------------
# Reading what the game wrote.

def read_text(path):
    try:
        with open(path, "rb") as f:
            return _SEQUENCE.sub("", f.read().decode("latin-1"))
    except FileNotFoundError:
        return ""


def level_shown(path):
    return game_screens.level(read_text(path))


def settled(read, path, timeout=1.5):
    """What `read` finds once the screen is not being written: the same
    answer twice, 50 ms apart (a look in the middle of a repaint finds
    none)."""
    deadline = time.monotonic() + timeout
    last = read(path)
    while time.monotonic() < deadline:
        time.sleep(0.05)
        now = read(path)
        if now is not None and now == last:
            return now
        last = now
    return last


def grid_shown(path):
    """The grid rows of the latest game screen, the clock cut off, or None."""
    return game_screens.grid(read_text(path))


def grids_since(path, offset):
    """The grid rows of every game screen written after `offset` characters
    of the text: a model shown and hidden again in between is among them."""
    return game_screens.grids(read_text(path)[offset:])


def wait_until(predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    return predicate()


def read_file(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return None


# ---------------------------------------------------------------------------
# Key events. A step is ("down", key), ("up", key) or ("wait", seconds);
# keys go by X keysym name.

def hold(key, seconds):
    return [("down", key), ("wait", seconds), ("up", key)]


def tap(key):
    return hold(key, 0.06)


def quick_taps(key, count):
    steps = []
    for n in range(count):
        steps += tap(key) + ([("wait", 0.08)] if n + 1 < count else [])
    return steps


def chord(modifier, key, seconds):
    return [("down", modifier), ("wait", 0.1)] + hold(key, seconds) + [
        ("wait", 0.05), ("up", modifier)]


class XKeys:
    """Real key events through the X server's XTEST extension. The Shift keys
    go by keycode: by name, xdotool may press Left Shift to reach Right."""
    KEYCODES = {"Shift_L": "50", "Shift_R": "62"}
    lead = 0.0  # seconds from run() to the first key event

    def __init__(self, env):
        self.env = env

    def run(self, steps):
        for what, arg in steps:
            if what == "wait":
                time.sleep(arg)
            else:
                subprocess.run(["xdotool", "key" + what, self.KEYCODES.get(arg, arg)],
                               env=self.env, capture_output=True)


class WaylandKeys:
    """wtype: each call is a new virtual keyboard whose keys are released when
    it exits, so a whole group of steps goes in one call, after a pause for
    its keymap to reach the terminal. A real keyboard sends a Shift key, then
    the modifier state."""
    lead = 0.2

    def __init__(self, run_as):
        self.run_as = run_as

    def run(self, steps):
        argv = ["wtype", "-s", str(int(self.lead * 1000))]
        for what, arg in steps:
            if what == "wait":
                argv += ["-s", str(int(arg * 1000))]
            elif what == "down":
                argv += ["-P", arg] + (["-M", "shift"] if arg.startswith("Shift") else [])
            else:
                argv += (["-m", "shift"] if arg.startswith("Shift") else []) + ["-p", arg]
        self.run_as(argv)


# ---------------------------------------------------------------------------
# One whole game.

def play(keys, files, notes, snap=None, ctrl_z=False):
    """Plays the game through `keys`; returns what each step showed. `snap`,
    if given, takes a picture of the window at the level screen ("level"),
    with the model shown ("model") and in play ("game"). With `ctrl_z`, the
    game is sent Ctrl+Z in play and must play on: nothing could continue it."""
    screen = files["screen"]
    seen = {}
    snap = snap or (lambda what: None)
    if not wait_until(lambda: level_shown(screen) == 0, 15):
        notes.append("no level screen")
        return seen
    time.sleep(0.8)
    snap("level")
    keys.run(hold("Right", 1.5))
    time.sleep(0.8)
    seen["held arrow steps once"] = settled(level_shown, screen) == 1
    keys.run(quick_taps("Right", 2))
    time.sleep(0.8)
    seen["two quick taps step twice"] = settled(level_shown, screen) == 3
    if settled(level_shown, screen) != 3:
        notes.append("level %s after the taps" % level_shown(screen))
        for _ in range(3):
            keys.run(tap("Right"))
            time.sleep(0.7)
    keys.run(tap("space"))
    start = wait_until(lambda: grid_shown(screen), 5)
    if not start:
        notes.append("no game screen")
        return seen
    time.sleep(0.7)

    def moves_to(cell):
        cursor = cursor_of(grid_shown(screen)) or (0, 0)
        return ["Down"] * ((cell[0] - cursor[0]) % 3) + ["Right"] * ((cell[1] - cursor[1]) % 3)

    def press_at(cell):
        for key in moves_to(cell) + ["space"]:
            keys.run(tap(key))
            time.sleep(0.35)
        time.sleep(0.4)

    press_at(SOLUTION[0])
    toggled = settled(grid_shown, screen)
    seen["moves and a toggle"] = (cursor_of(toggled or []) == SOLUTION[0]
                                  and not same_switches(toggled, start))
    snap("game")
    if ctrl_z:
        keys.run(chord("Control_L", "z", 0.1))
        time.sleep(1.0)
        keys.run(tap("Left"))
        moved = wait_until(lambda: cursor_of(grid_shown(screen) or []) == (0, 1), 2)
        keys.run(tap("Right"))
        time.sleep(0.5)
        seen["Ctrl+Z does not freeze it"] = bool(moved)

    def shown_while(steps, at, picture=None):
        """The grid a moment into `steps`, and the grid once they are over."""
        during = {}

        def sample():
            time.sleep(at)
            during["rows"] = grid_shown(screen)
            if picture:
                snap(picture)

        sampler = threading.Thread(target=sample)
        sampler.start()
        keys.run(steps)
        sampler.join()
        time.sleep(0.9)
        return during.get("rows"), grid_shown(screen)

    lead = keys.lead
    during, after = shown_while(hold("Shift_L", 1.6), lead + 0.9, "model")
    if not same_switches(during, toggled) and same_switches(after, toggled):
        seen["Left Shift"] = "true"
        model = during
    else:
        during, after = shown_while(chord("Shift_L", "Tab", 1.4), lead + 1.0)
        if not same_switches(during, toggled) and same_switches(after, toggled):
            seen["Left Shift"] = "stand-in (Shift+Tab)"
            model = during
        else:
            seen["Left Shift"] = "none"
            model = None
            if after is not None and not same_switches(after, toggled):
                notes.append("Shift+Tab changed the switches")
                toggled = after
    during, after = shown_while(hold("Shift_R", 1.4), lead + 0.9)
    seen["Right Shift does nothing"] = same_switches(during, toggled) and same_switches(
        after, toggled)
    keys.run(tap("Tab"))
    time.sleep(0.8)
    seen["Tab"] = same_switches(settled(grid_shown, screen), start)
    for cell in SOLUTION:
        press_at(cell)
    won = wait_until(lambda: game_screens.won(read_text(screen)), 3)
    seen["win"] = bool(won)
    if won and model is not None:
        seen["Left Shift"] += "" if same_switches(model, grid_shown(screen)) else " (not the model)"
    time.sleep(0.8)
    seen["prompt waits for Enter"] = not os.path.exists(files.get("status", "/nonexistent"))
    keys.run(tap("Return"))
    if "status" in files:
        status = wait_until(lambda: read_file(files["status"]), 5)
        seen["exit status"] = status.strip() if status else "none"
    return seen


def escape_seen_after(keys, files, notes):
    """Holds Escape until quorvel-keys leaves, and notes how late its press
    was seen where that is more than a player would notice: a plain terminal
    waits to tell the Escape key from the start of a sequence."""
    holder = threading.Thread(target=keys.run, args=(hold("Escape", 1.8),))
    pressed = time.monotonic() + keys.lead
    holder.start()
    seen = wait_until(lambda: "DOWN  Escape" in read_text(files["keys"]) and time.monotonic(), 1.8)
    holder.join()
    if seen and seen - pressed > 0.25:
        notes.append("Escape acts %.1f s after its press" % (seen - pressed))
    return bool(seen)


def key_source(files):
    found = re.findall(r"Key source: ([^\n]*)", read_text(files["keys"]))
    return found[-1].strip() if found else "no answer"


def compare_probes(seen, before, after):
    if before and after:
        b, a = json.loads(before), json.loads(after)
        changed = [k for k in b if b[k] != a.get(k)]
        # What the terminal did not answer before the game cannot be compared.
        checked = [k for k in b if b[k] != "no answer"]
        seen["as found"] = ("yes: " + ", ".join(checked) if not changed
                            else "no: " + ", ".join(changed))
        seen["keyboard flags"] = "%s / %s" % (b["keyboard flags"], a["keyboard flags"])
    elif before:
        seen["as found"] = "not checked (the terminal was not read after the game)"


def run_in_terminal(name, keys, files, stop, snap=None):
    """quorvel-keys, then the game; stops the terminal with `stop`."""
    notes = []
    seen = {}
    try:
        if not wait_until(lambda: os.path.exists(files["before"]), 30):
            return {"name": name, "failed": "did not start"}
        wait_until(lambda: "Key source" in read_text(files["keys"]), 10)
        # The X keyboard answers a moment after the start.
        time.sleep(1.0)
        if not escape_seen_after(keys, files, notes):
            return {"name": name, "failed": NO_KEY}
        source = key_source(files)
        time.sleep(0.5)
        with open(files["go"], "w"):
            pass
        seen = play(keys, files, notes, snap)
        wait_until(lambda: os.path.exists(files["after"]), 10)
    finally:
        stop()
    compare_probes(seen, read_file(files["before"]), read_file(files["after"]))
    return {"name": name, "source": source, "seen": seen, "notes": notes}


def run_files(work):
    return {k: os.path.join(work, k + ext) for k, ext in [
        ("before", ".json"), ("after", ".json"), ("keys", ".out"), ("screen", ".out"),
        ("status", ""), ("go", "")]}


def write_run_script(work, tools, environment=""):
    files = run_files(work)
    script = os.path.join(work, "run.sh")
    with open(script, "w") as f:
        f.write("""cd '{work}'
{environment}
python3 '{survey}' --probe '{before}'
'{keys_tool}' > '{keys}'
while [ ! -e '{go}' ]; do sleep 0.1; done
'{game}' | tee '{screen}'
echo "${{PIPESTATUS[0]}}" > '{status}'
python3 '{survey}' --probe '{after}'
sleep 600
""".format(work=work, survey=tools["survey"], keys_tool=tools["keys"], game=tools["game"],
           environment=environment, **files))
    os.chmod(work, 0o777)
    return script, files


def kill_group(process):
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    process.wait()


def focus(env, window):
    # A click gives the window the keyboard focus, with a window manager or
    # without one (where activation is never confirmed); in its middle, away
    # from any tab bar or menu.
    try:
        subprocess.run(["xdotool", "windowactivate", "--sync", window], env=env,
                       capture_output=True, timeout=10)
    except subprocess.TimeoutExpired:
        pass
    geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], env=env,
                              capture_output=True, text=True, timeout=10).stdout
    size = dict(line.split("=", 1) for line in geometry.split() if "=" in line)
    x, y = int(size.get("WIDTH", "100")) // 2, int(size.get("HEIGHT", "100")) // 2
    subprocess.run(["xdotool", "windowfocus", "--sync", window, "mousemove", "--window", window,
                    str(x), str(y), "click", "1"], env=env, capture_output=True, timeout=10)


def x_window(env, title=None, window_class=None, timeout=30):
    """The newest visible window with this title or class."""
    deadline = time.monotonic() + timeout
    how = ["--name", title] if title else ["--class", window_class]
    while time.monotonic() < deadline:
        found = subprocess.run(["xdotool", "search", "--onlyvisible"] + how,
                               env=env, capture_output=True, text=True).stdout.split()
        if found:
            return found[-1]
        time.sleep(0.2)
    return None


class Pictures:
    """Pictures of terminal windows for doc/, taken during the runs."""

    def __init__(self, folder):
        self.folder = folder
        if folder:
            os.makedirs(folder, exist_ok=True)

    def taker(self, env, window, names):
        """A snap() for play(): takes the pictures named in `names`, a dict
        from play()'s moments to file names."""
        def snap(moment):
            if self.folder and moment in names:
                path = os.path.join(self.folder, names[moment])
                subprocess.run(["import", "-window", window, "-strip",
                                "-define", "png:exclude-chunks=date,time", path],
                               env=env, capture_output=True, timeout=30)
                # Small: the text needs few colours.
                subprocess.run(["convert", path, "-strip", "-colors", "32", path],
                               capture_output=True, timeout=30)
        return snap


# ---------------------------------------------------------------------------
# The terminals.

class X11Terminal:
    """An X11 terminal: its Debian package, its program, how it runs a command
    under a title, and how its window is found (by that title, or by class
    where the title cannot be set)."""

    def __init__(self, key, name, package, program, argv, window_class=None, env=None,
                 version_of=None, settle=0.0):
        self.key, self.name, self.package, self.program = key, name, package, program
        self.argv, self.window_class, self.env = argv, window_class, env or {}
        self.version_of = version_of or package
        # Seconds after its window shows before it takes keys.
        self.settle = settle


def joined(command):
    return " ".join(command)


X11_TERMINALS = [
    X11Terminal("kitty", "kitty", "kitty", "kitty",
                lambda t, c: ["kitty", "--config", "NONE", "-T", t] + c),
    X11Terminal("xterm", "xterm", "xterm", "xterm", lambda t, c: ["xterm", "-T", t, "-e"] + c),
    X11Terminal("rxvt-unicode", "rxvt-unicode (urxvt)", "rxvt-unicode", "urxvt",
                lambda t, c: ["urxvt", "-title", t, "-e"] + c),
    X11Terminal("alacritty", "Alacritty", "alacritty", "alacritty",
                lambda t, c: ["alacritty", "-t", t, "-e"] + c),
    X11Terminal("xfce4-terminal", "xfce4-terminal", "xfce4-terminal", "xfce4-terminal",
                lambda t, c: ["dbus-run-session", "xfce4-terminal", "--disable-server", "-T", t,
                              "-x"] + c),
    X11Terminal("stterm", "st", "stterm", "stterm", lambda t, c: ["stterm", "-t", t, "-e"] + c),
    X11Terminal("mlterm", "mlterm", "mlterm", "mlterm",
                lambda t, c: ["mlterm", "--title", t, "-e"] + c),
    X11Terminal("gnome-terminal", "GNOME Terminal", "gnome-terminal", "gnome-terminal",
                lambda t, c: ["dbus-run-session", "--", "gnome-terminal", "--wait", "--"] + c,
                window_class="gnome-terminal"),
    X11Terminal("konsole", "Konsole", "konsole", "konsole",
                lambda t, c: ["konsole", "--separate", "-e"] + c, window_class="konsole",
                env={"QT_QPA_PLATFORM": "xcb"}),
    X11Terminal("terminator", "Terminator", "terminator", "terminator",
                lambda t, c: ["terminator", "-u", "-T", t, "-x"] + c),
    X11Terminal("tilix", "Tilix", "tilix", "tilix",
                lambda t, c: ["dbus-run-session", "--", "tilix", "-e", joined(c)],
                window_class="tilix"),
    X11Terminal("lxterminal", "LXTerminal", "lxterminal", "lxterminal",
                lambda t, c: ["lxterminal", "--no-remote", "-t", t, "-e", joined(c)]),
    X11Terminal("qterminal", "QTerminal", "qterminal", "qterminal",
                lambda t, c: ["qterminal", "-e", joined(c)], window_class="qterminal",
                env={"QT_QPA_PLATFORM": "xcb"}),
    # Its first start builds EFL's caches, and keys typed before drop.
    X11Terminal("terminology", "Terminology", "terminology", "terminology",
                lambda t, c: ["terminology", "-T", t, "-e", joined(c)], settle=4.0),
    X11Terminal("sakura", "Sakura", "sakura", "sakura",
                lambda t, c: ["sakura", "-t", t, "-x", joined(c)], window_class="sakura"),
    X11Terminal("mate-terminal", "MATE Terminal", "mate-terminal", "mate-terminal",
                lambda t, c: ["dbus-run-session", "--", "mate-terminal", "--disable-factory",
                              "-t", t, "-x"] + c),
    X11Terminal("gnome-console", "GNOME Console (kgx)", "gnome-console", "kgx",
                lambda t, c: ["dbus-run-session", "--", "kgx", "-e", joined(c)],
                window_class="kgx"),
    X11Terminal("zutty", "Zutty", "zutty", "zutty", lambda t, c: ["zutty", "-title", t, "-e"] + c),
    X11Terminal("cool-retro-term", "cool-retro-term", "cool-retro-term", "cool-retro-term",
                lambda t, c: ["cool-retro-term", "-T", t, "-e"] + c,
                window_class="cool-retro-term"),
    X11Terminal("tmux", "tmux (in xterm)", "tmux", "tmux",
                lambda t, c: ["xterm", "-T", t, "-e", "tmux", "-L", "survey", "-f", "/dev/null",
                              "new-session"] + c),
    X11Terminal("screen", "GNU screen (in xterm)", "screen", "screen",
                lambda t, c: ["xterm", "-T", t, "-e", "screen", "-c", "/dev/null"] + c),
]
BY_KEY = {t.key: t for t in X11_TERMINALS}


def start_terminal(terminal, display, work, command):
    env = dict(os.environ, DISPLAY=display, LIBGL_ALWAYS_SOFTWARE="1", NO_AT_BRIDGE="1",
               **terminal.env)
    env.pop("WAYLAND_DISPLAY", None)
    title = os.path.basename(work)
    log = open(os.path.join(work, "terminal.log"), "w")
    process = subprocess.Popen(terminal.argv(title, command), env=env, stdout=log, stderr=log,
                               start_new_session=True)
    return env, title, process


NO_WINDOW = "no window appeared"
NO_KEY = "no key reached it"


def survey_x11(terminal, name, display, tools, keep, pictures):
    """One run in an X11 terminal. A terminal whose window never shows (seen
    once in a long survey on a loaded machine), or whose first start drops
    every key (Terminology, while EFL builds its caches on a new machine),
    gets a second start, and its row says so."""
    first = survey_x11_once(terminal, name, display, tools, keep, pictures)
    if first.get("failed") not in (NO_WINDOW, NO_KEY):
        return first
    second = survey_x11_once(terminal, name, display, tools, keep, pictures)
    if "failed" not in second:
        second["notes"].append("played on a second start: at the first, " + first["failed"])
    return second


# The pictures for doc/, by terminal.
PICTURES = {
    "kitty": {"level": "kitty-level-screen.png", "model": "kitty-model-under-left-shift.png"},
    "xterm": {"game": "xterm-game.png"},
}


def survey_x11_once(terminal, name, display, tools, keep, pictures):
    work = tempfile.mkdtemp(prefix="survey-", dir=keep)
    script, files = write_run_script(work, tools)
    env, title, process = start_terminal(terminal, display, work, ["bash", script])

    def stop():
        kill_group(process)
        subprocess.run(["pkill", "-f", script], capture_output=True)

    window = x_window(env, None if terminal.window_class else title, terminal.window_class)
    if window is None:
        stop()
        return {"name": name, "failed": NO_WINDOW}
    time.sleep(terminal.settle)
    focus(env, window)
    snap = pictures.taker(env, window, PICTURES.get(terminal.key, {}))
    return run_in_terminal(name, XKeys(env), files, stop, snap)


def survey_source_only(name, display, tools, keep, environment="", wrap=None):
    """quorvel-keys alone, in xterm: the key source it names, and Escape held
    to leave. `wrap` runs it elsewhere (over ssh)."""
    work = tempfile.mkdtemp(prefix="survey-", dir=keep)
    files = run_files(work)
    command = "%s '%s' > '%s'" % (environment, tools["keys"], files["keys"])
    script = os.path.join(work, "run.sh")
    with open(script, "w") as f:
        f.write(("%s\n" % wrap(command) if wrap else command + "\n") + "sleep 600\n")
    os.chmod(work, 0o777)
    env, title, process = start_terminal(BY_KEY["xterm"], display, work, ["bash", script])
    try:
        window = x_window(env, title)
        if window is None:
            return {"name": name, "failed": NO_WINDOW}
        focus(env, window)
        wait_until(lambda: "Key source" in read_text(files["keys"]), 15)
        time.sleep(1.5)
        source = key_source(files)
        keys = XKeys(env)
        keys.run(hold("Escape", 1.8))
        left = wait_until(lambda: "goodbye" in read_text(files["keys"]), 3)
    finally:
        kill_group(process)
    return {"name": name, "source": source, "only source": True,
            "seen": {"Escape held leaves": bool(left)}, "notes": []}


def survey_two_tabs(name, display, tools, keep):
    """xfce4-terminal with the game in its first tab and a shell in a second:
    keys typed in the second, Left Shift included, must leave the game's
    screen as it was. X's focus is the window's, not the tab's: the
    terminal's focus reports tell the game its tab is hidden."""
    work = tempfile.mkdtemp(prefix="survey-", dir=keep)
    files = run_files(work)
    script = os.path.join(work, "run.sh")
    with open(script, "w") as f:
        f.write("'%s' | tee '%s'\necho \"${PIPESTATUS[0]}\" > '%s'\nsleep 600\n" % (
            tools["game"], files["screen"], files["status"]))
    os.chmod(work, 0o777)
    terminal = X11Terminal("two-tabs", name, "xfce4-terminal", "xfce4-terminal",
                           lambda t, c: ["dbus-run-session", "xfce4-terminal", "--disable-server",
                                         "-T", t, "--command", joined(c), "--tab",
                                         "--command", "sleep 600"])
    env, title, process = start_terminal(terminal, display, work, ["bash", script])
    seen, notes = {}, []
    try:
        # The window takes the title of the tab shown: found by its class.
        window = x_window(env, window_class="xfce4-terminal")
        if window is None:
            return {"name": name, "failed": NO_WINDOW}
        focus(env, window)
        keys = XKeys(env)
        # The second tab opens shown: back to the first, the game's.
        keys.run([("down", "Control_L"), ("wait", 0.1)] + tap("Page_Up") + [("up", "Control_L")])
        if not wait_until(lambda: level_shown(files["screen"]) == 0, 15):
            return {"name": name, "failed": "no level screen"}
        time.sleep(1.0)
        keys.run(tap("space"))
        wait_until(lambda: grid_shown(files["screen"]), 5)
        time.sleep(0.8)
        keys.run(tap("Right"))
        time.sleep(0.6)
        before = grid_shown(files["screen"])
        keys.run([("down", "Control_L"), ("wait", 0.1)] + tap("Page_Down") + [("up", "Control_L")])
        time.sleep(0.8)
        hidden_from = len(read_text(files["screen"]))
        for steps in (hold("Shift_L", 1.2), tap("Right"), tap("Down"), tap("space"), tap("Tab"),
                      hold("Shift_R", 0.6)):
            keys.run(steps)
            time.sleep(0.3)
        # Every screen the clock repainted meanwhile, not only the last.
        during = grids_since(files["screen"], hidden_from)
        keys.run([("down", "Control_L"), ("wait", 0.1)] + tap("Page_Up") + [("up", "Control_L")])
        time.sleep(0.8)
        after = grid_shown(files["screen"])
        seen["keys in the other tab leave the game as it was"] = (
            before is not None and len(during) >= 2 and all(g == before for g in during)
            and after == before)
        keys.run(tap("Escape"))
        wait_until(lambda: game_screens.at_prompt(read_text(files["screen"])), 3)
        keys.run(tap("Return"))
        status = wait_until(lambda: read_file(files["status"]), 5)
        seen["exit status"] = status.strip() if status else "none"
    finally:
        kill_group(process)
    return {"name": name, "source": "X keyboard", "seen": seen, "notes": notes, "special": True}


class Sway:
    """A headless sway for foot. It refuses to run as root, so it runs as a
    user of its own."""
    USER = "survey-wl"

    def __init__(self):
        if subprocess.run(["id", self.USER], capture_output=True).returncode != 0:
            subprocess.run(["useradd", "-m", self.USER], check=True)
        self.uid = pwd.getpwnam(self.USER).pw_uid
        self.runtime = tempfile.mkdtemp(prefix="survey-wl-")
        os.chown(self.runtime, self.uid, -1)
        os.chmod(self.runtime, 0o700)
        config = os.path.join(self.runtime, "config")
        with open(config, "w") as f:
            f.write("output HEADLESS-1 resolution 1024x768\n")
        self.env = {"PATH": os.environ["PATH"], "HOME": pwd.getpwnam(self.USER).pw_dir,
                    "XDG_RUNTIME_DIR": self.runtime, "WLR_BACKENDS": "headless",
                    "WLR_LIBINPUT_NO_DEVICES": "1", "WLR_RENDERER": "pixman"}
        self.process = subprocess.Popen(self.as_user(["sway", "-c", config]),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        socket = os.path.join(self.runtime, "wayland-1")
        if not wait_until(lambda: os.path.exists(socket), 10):
            self.close()
            raise RuntimeError("sway did not start")
        time.sleep(2.0)  # a client started before the seat is ready gets no keyboard
        self.env["WAYLAND_DISPLAY"] = "wayland-1"
        self.env["SWAYSOCK"] = (glob.glob(os.path.join(self.runtime, "sway-ipc.*.sock")) or [""])[0]

    def as_user(self, argv):
        return ["runuser", "-u", self.USER, "--", "env", "-i"] + [
            "%s=%s" % item for item in self.env.items()] + argv

    def run(self, argv):
        subprocess.run(self.as_user(argv), capture_output=True)

    def close(self):
        subprocess.run(["pkill", "-u", self.USER], capture_output=True)
        self.process.wait()
        shutil.rmtree(self.runtime, ignore_errors=True)


def survey_foot(name, tools, keep):
    try:
        sway = Sway()
    except (RuntimeError, OSError, subprocess.CalledProcessError) as e:
        return {"name": name, "failed": str(e)}
    work = tempfile.mkdtemp(prefix="survey-", dir=keep)
    script, files = write_run_script(work, tools)

    def stop():
        subprocess.run(["pkill", "-f", script], capture_output=True)
        sway.close()

    sway.run(["swaymsg", "exec", "foot bash %s" % script])
    return run_in_terminal(name, WaylandKeys(sway.run), files, stop)


class Sshd:
    """An ssh server of its own on localhost, with a key made for the run,
    X11 forwarding on."""

    def __init__(self, port=2299):
        self.dir = tempfile.mkdtemp(prefix="survey-ssh-")
        for key in ("host", "client"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
                            os.path.join(self.dir, key)], check=True)
        shutil.copy(os.path.join(self.dir, "client.pub"), os.path.join(self.dir, "authorized"))
        config = os.path.join(self.dir, "sshd_config")
        with open(config, "w") as f:
            f.write("Port %d\nListenAddress 127.0.0.1\nHostKey %s/host\n"
                    "AuthorizedKeysFile %s/authorized\nPermitRootLogin prohibit-password\n"
                    "PasswordAuthentication no\nUsePAM no\nStrictModes no\n"
                    "X11Forwarding yes\nX11UseLocalhost yes\n"
                    "PidFile %s/sshd.pid\n" % (port, self.dir, self.dir, self.dir))
        os.makedirs("/run/sshd", exist_ok=True)
        self.process = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", config],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)
        self.client = ["ssh", "-t", "-p", str(port), "-i", os.path.join(self.dir, "client"),
                       "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                       "-o", "LogLevel=ERROR", "root@127.0.0.1"]

    def close(self):
        self.process.kill()
        self.process.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def processes_named(name, below):
    """What `killall NAME` would match among the descendants of process
    `below` alone: other people's games on the same machine are theirs."""
    parents, names = {}, {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/comm" % entry) as comm:
                    names[int(entry)] = comm.read().strip()
                with open("/proc/%s/stat" % entry) as stat:
                    parents[int(entry)] = int(stat.read().rsplit(")", 1)[1].split()[1])
            except (OSError, ValueError, IndexError):
                continue

    def descends(pid):
        seen = set()
        while pid in parents and pid not in seen:
            seen.add(pid)
            pid = parents[pid]
            if pid == below:
                return True
        return False

    return [pid for pid, found in names.items() if found == name and descends(pid)]


def survey_ssh_no_shell(name, display, tools, keep, sshd):
    """`ssh -t localhost quorvel`: the far side runs the game itself, leading
    its session, with no shell. In xterm, whose log gives the screen. A whole
    game; then, in a second run, Ctrl+Z (nothing could continue it there: it
    must play on) and kill -9 from another shell. Each time the local
    terminal must end as it was found."""
    work = tempfile.mkdtemp(prefix="survey-", dir=keep)
    files = run_files(work)
    second = {k: os.path.join(work, k + "2" + ext) for k, ext in [
        ("before", ".json"), ("after", ".json"), ("go", "")]}
    client = " ".join(sshd.client)
    script = os.path.join(work, "run.sh")
    with open(script, "w") as f:
        f.write("""python3 '{survey}' --probe '{before}'
{client} '{game}'
echo $? > '{status}'
python3 '{survey}' --probe '{after}'
while [ ! -e '{go2}' ]; do sleep 0.1; done
python3 '{survey}' --probe '{before2}'
{client} '{game}'
python3 '{survey}' --probe '{after2}'
sleep 600
""".format(survey=tools["survey"], client=client, game=tools["game"], status=files["status"],
           before=files["before"], after=files["after"], before2=second["before"],
           after2=second["after"], go2=second["go"]))
    os.chmod(work, 0o777)
    terminal = X11Terminal("ssh-no-shell", name, "xterm", "xterm",
                           lambda t, c: ["xterm", "-T", t, "-l", "-lf", files["screen"], "-e"] + c)
    env, title, process = start_terminal(terminal, display, work, ["bash", script])
    notes = []
    try:
        window = x_window(env, title)
        if window is None:
            return {"name": name, "failed": NO_WINDOW}
        focus(env, window)
        keys = XKeys(env)
        seen = play(keys, files, notes)
        wait_until(lambda: os.path.exists(files["after"]), 10)
        compare_probes(seen, read_file(files["before"]), read_file(files["after"]))
        # The second run: Ctrl+Z, then kill -9 from another shell. Its keys
        # wait for its own level screen: the first run's are in the log too,
        # and keys typed while ssh still connects are lost.
        first_run = len(read_text(files["screen"]))
        with open(second["go"], "w"):
            pass
        wait_until(lambda: "Easy" in read_text(files["screen"])[first_run:] and
                   os.path.exists(second["before"]), 20)
        time.sleep(1.5)
        keys.run(tap("space"))
        time.sleep(1.0)
        keys.run(chord("Control_L", "z", 0.1))
        time.sleep(1.0)
        keys.run(tap("Right"))
        moved = wait_until(lambda: cursor_of(grid_shown(files["screen"]) or []) == (0, 1), 3)
        seen["Ctrl+Z does not freeze it"] = bool(moved)
        for pid in processes_named("quorvel", below=sshd.process.pid):
            os.kill(pid, signal.SIGKILL)
        wait_until(lambda: os.path.exists(second["after"]), 10)
        killed = {}
        compare_probes(killed, read_file(second["before"]), read_file(second["after"]))
        seen["after kill -9"] = killed.get("as found", "not checked")
    finally:
        kill_group(process)
    return {"name": name, "source": "inferred holds (no X display on the far side)",
            "seen": seen, "notes": notes}


def survey_menu_entry(name, display, tools, keep, build):
    """The menu entry, started as a desktop starts it: dex runs the installed
    desktop file, whose Terminal=true opens a terminal running
    /usr/games/quorvel, the game leading its session. The terminal is xterm,
    logging what it shows (through its resources, as dex passes no option);
    strace, following dex's children, gives the game's exit status. A whole
    game, Ctrl+Z included."""
    entry = "/usr/share/applications/quorvel.desktop"
    installed_here = False
    if not os.path.exists(entry):
        subprocess.run(["cpack", "-G", "DEB"], cwd=build, check=True, capture_output=True)
        package = sorted(glob.glob(os.path.join(build, "quorvel_*.deb")))[-1]
        subprocess.run(["dpkg", "-i", package], check=True, capture_output=True)
        installed_here = True
    work = tempfile.mkdtemp(prefix="survey-", dir=keep)
    files = run_files(work)
    resources = os.path.join(work, "xterm-resources")
    with open(resources, "w") as f:
        f.write("XTerm*logging: true\nXTerm*logFile: %s\n" % files["screen"])
    trace = os.path.join(work, "trace.txt")
    env = dict(os.environ, DISPLAY=display, XENVIRONMENT=resources)
    process = subprocess.Popen(
        ["strace", "-f", "-qq", "--seccomp-bpf", "-e", "trace=exit_group", "-o", trace,
         "dex", "--term", "xterm", entry], env=env, stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL, start_new_session=True)
    notes = []
    try:
        window = x_window(env, window_class="xterm")
        if window is None:
            return {"name": name, "failed": NO_WINDOW}
        focus(env, window)
        seen = play(XKeys(env), files, notes, ctrl_z=True)
        game = wait_until(lambda: game_exit_status(trace), 5)
        seen["exit status"] = game or "none"
    finally:
        kill_group(process)
        if installed_here:
            subprocess.run(["dpkg", "-r", "quorvel"], capture_output=True)
    return {"name": name, "source": "X keyboard (xterm's)", "seen": seen, "notes": notes}


def game_exit_status(trace):
    """The exit status of /usr/games/quorvel in strace's log, once it ended."""
    text = read_file(trace) or ""
    games = set(re.findall(r"^(\d+) +execve\(\"/usr/games/quorvel\"", text, re.M))
    for pid, status in re.findall(r"^(\d+) +exit_group\((\d+)\)", text, re.M):
        if pid in games or not games:
            return status
    return None


def survey_wine(name, exe_dir, display, keep, pictures):
    work = tempfile.mkdtemp(prefix="survey-", dir=keep)
    files = {k: os.path.join(work, k + ext) for k, ext in [
        ("keys", ".out"), ("screen", ".out"), ("status", "")]}

    def dos(path):
        return "Z:" + path.replace("/", "\\")

    script = os.path.join(work, "run.bat")
    with open(script, "w") as f:
        f.write("@echo off\r\n%s > %s\r\n%s > %s\r\necho %%ERRORLEVEL%% > %s\r\n" % (
            dos(os.path.join(exe_dir, "quorvel-keys.exe")), dos(files["keys"]),
            dos(os.path.join(exe_dir, "quorvel.exe")), dos(files["screen"]), dos(files["status"])))
    env = dict(os.environ, DISPLAY=display, WINEDEBUG="-all")
    prefix = os.path.join(exe_dir, "wine")
    if os.path.isdir(prefix):
        env["WINEPREFIX"] = prefix
    # A new prefix is made on wine's first start, under a window of its own
    # ("Wine configuration is being updated") that comes and goes: make it
    # first, so that the window found below is the console's.
    subprocess.run(["wineboot", "--init"], env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=300)
    subprocess.run(["wineserver", "--wait"], env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=300)
    process = subprocess.Popen(["wineconsole", "cmd", "/c", dos(script)], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True)

    def stop():
        kill_group(process)

    window = x_window(env, "cmd|quorvel|Wine", timeout=90)
    if window is None:
        stop()
        return {"name": name, "failed": "no console window appeared"}
    time.sleep(1.0)
    focus(env, window)
    notes = []
    keys = XKeys(env)
    try:
        wait_until(lambda: "Key source" in read_text(files["keys"]), 30)
        time.sleep(1.0)
        escape_seen_after(keys, files, notes)
        time.sleep(0.5)
        seen = play(keys, files, notes)
    finally:
        stop()
    seen["as found"] = "nothing to check: the game changes no console mode"
    if pictures.folder:
        picture_of_the_windows_console(exe_dir, env, pictures)
    return {"name": name, "source": key_source(files), "seen": seen, "notes": notes}


def picture_of_the_windows_console(exe_dir, env, pictures):
    """The run above sends the screens to a file, to read them: the console
    window shows none of it. The picture comes from a game of its own,
    shown in the console: a level chosen, a cross inverted, the clock run."""
    process = subprocess.Popen(["wineconsole", os.path.join(exe_dir, "quorvel.exe")], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True)
    try:
        window = x_window(env, "quorvel", timeout=90)
        if window is None:
            return
        time.sleep(1.0)
        focus(env, window)
        keys = XKeys(env)
        for key in ("Right", "space", "Right", "space"):
            keys.run(tap(key) + [("wait", 0.4)])
        time.sleep(2.0)
        pictures.taker(env, window, {"game": "windows-console-game.png"})("game")
        keys.run(tap("Escape") + [("wait", 0.5)] + tap("Return"))
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            pass
    finally:
        kill_group(process)


def survey_linux_console(name, source):
    import linux_console_rig
    result = linux_console_rig.run(source)
    seen = result["seen"]
    checks = {
        "held arrow steps once": seen.get("held arrow steps once"),
        "two quick taps step twice": seen.get("two quick taps step twice"),
        "moves and a toggle": seen.get("moves and a toggle"),
        "Right Shift does nothing": seen.get("Right Shift does nothing"),
        "Tab": seen.get("Tab"), "win": seen.get("win"),
        "prompt waits for Enter": seen.get("prompt waits for Enter"),
        "exit status": seen.get("exit status"),
        "Left Shift": "true" if seen.get("Left Shift shows the model") else "none",
        "as found": seen.get("left as found", "not checked"),
    }
    notes = list(result["notes"])
    if not seen.get("Alt+F2 then Alt+F1 leaves and comes back"):
        notes.append("Alt+F2 and Alt+F1 did not switch consoles")
    for how in ("kill -9", "a crash", "stopped from outside", "QUORVEL_NO_RAW_KEYBOARD=1"):
        if how in seen:
            notes.append("%s: %s" % (how, seen[how]))
    timing = seen.get("key to screen", {})
    if timing:
        notes.append("a key on screen %.1f ms after its press (median; worst %.1f ms)" % (
            timing["median ms"], timing["worst ms"]))
    return {"name": result["name"], "source": seen.get("source", "no answer"), "seen": checks,
            "notes": notes}


# ---------------------------------------------------------------------------
# The display.

def display_in_use(n):
    """A display whose lock names a live server. A server that was killed
    leaves its lock and socket behind; Xvfb takes such a display over."""
    try:
        with open("/tmp/.X%d-lock" % n) as lock:
            os.kill(int(lock.read().strip()), 0)
        return True
    except (FileNotFoundError, ValueError, ProcessLookupError):
        return False
    except PermissionError:
        return True


def start_display():
    for n in range(80, 90):
        if display_in_use(n):
            continue
        server = subprocess.Popen(["Xvfb", ":%d" % n, "-screen", "0", "1280x800x24",
                                   "-nolisten", "tcp"], stderr=subprocess.DEVNULL)
        if wait_until(lambda: server.poll() is None and display_in_use(n), 5):
            manager = subprocess.Popen(["openbox"], env=dict(os.environ, DISPLAY=":%d" % n),
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.5)
            return server, manager, ":%d" % n
        stop_display(server, None)
    raise SystemExit("no X server could be started")


def stop_display(server, manager):
    if manager is not None:
        manager.terminate()
        manager.wait()
    # Asked to end, Xvfb removes its lock and socket; killed, it cannot.
    server.terminate()
    try:
        server.wait(5)
    except subprocess.TimeoutExpired:
        server.kill()
        server.wait()


def version(package):
    found = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", package],
                           capture_output=True, text=True).stdout
    return re.sub(r"^\d+:|[-+~].*$", "", found)


def build_for_windows(source, folder):
    """The Windows programs, cross-built as doc/design.md says, where there are
    none yet; the tests are left out."""
    if os.path.exists(os.path.join(folder, "quorvel.exe")):
        return
    print("building the Windows programs in", folder, file=sys.stderr)
    subprocess.run(["cmake", "-S", source, "-B", folder, "-DCMAKE_TOOLCHAIN_FILE=" +
                    os.path.join(source, "cmake", "mingw-w64-x86_64.cmake"),
                    "-DCMAKE_BUILD_TYPE=Release", "-DQUORVEL_TESTS=OFF", "-DQUORVEL_BENCH=OFF"],
                   check=True, capture_output=True)
    subprocess.run(["cmake", "--build", folder, "-j", "2"], check=True, capture_output=True)


def install_missing():
    missing = [p for p in PACKAGES if subprocess.run(
        ["dpkg-query", "-W", "-f", "${Status}", p], capture_output=True, text=True
    ).stdout != "install ok installed"]
    if missing:
        print("installing", " ".join(missing), file=sys.stderr)
        subprocess.run(["apt-get", "install", "-y", "-q", "--no-install-recommends"] + missing,
                       env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"), check=True)


# ---------------------------------------------------------------------------
# The table.

SPECIAL = {
    "ssh": "kitty over ssh to localhost",
    "ssh-no-shell": "ssh -t localhost quorvel, no shell on the far side (in xterm)",
    "menu-entry": "the menu entry, started by dex (Terminal=true, in xterm)",
    "two-tabs": "xfce4-terminal, keys typed in another tab",
    "ssh-x": "xterm over ssh -X to localhost",
    "no-x11": "xterm with QUORVEL_NO_X11=1",
    "foot": "foot (headless sway)",
    "linux-console": "Linux console (QEMU",
    "wine": "Windows console (wineconsole)",
}
NAMES = dict({t.key: t.name for t in X11_TERMINALS}, **SPECIAL)
ALL = [t.key for t in X11_TERMINALS if t.key not in ("tmux", "screen")] + [
    "foot", "tmux", "screen", "ssh", "ssh-no-shell", "menu-entry", "two-tabs", "ssh-x", "no-x11",
    "linux-console", "wine"]


def row_of(result):
    name = result["name"]
    if "failed" in result:
        return [name, "not tried here (%s)" % result["failed"], "", "", "", ""]
    seen = result["seen"]
    source = result["source"]
    releases = ("true" if source.startswith(TRUE_SOURCES)
                else "inferred" if source.startswith("inferred") else "?")
    if result.get("only source"):
        left = "Escape held: left" if seen.get("Escape held leaves") else "Escape held: stayed"
        return [name, source, "", releases, left, ""]
    if result.get("special"):
        checks = [c for c in seen if c != "exit status"]
    else:
        checks = ["held arrow steps once", "two quick taps step twice", "moves and a toggle",
                  "Right Shift does nothing", "Tab", "win", "prompt waits for Enter"]
        checks += [c for c in ("Ctrl+Z does not freeze it",) if c in seen]
    failed = [c for c in checks if not seen.get(c)]
    if seen.get("exit status") != "0":
        failed.append("exit status %s" % seen.get("exit status"))
    if seen.get("as found", "").startswith("no:"):
        failed.append("left " + seen["as found"][4:] + " changed")
    if seen.get("after kill -9", "").startswith("no:"):
        failed.append("after kill -9 " + seen["after kill -9"][4:] + " changed")
    whole = "played through" if not failed else "failed: " + ", ".join(failed)
    extra = [c for c in ("Ctrl+Z does not freeze it",) if seen.get(c)]
    if seen.get("after kill -9", "").startswith("yes"):
        extra.append("after kill -9 as found")
    odd = "; ".join(extra + result["notes"])
    found = seen.get("as found", "not checked")
    return [name, source, seen.get("Left Shift", "") if not result.get("special") else "",
            releases, whole + ("; " + odd if odd else ""),
            found[5:] if found.startswith("yes: ") else found]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--windows-build", default="build-windows")
    parser.add_argument("--only", nargs="*", choices=ALL)
    parser.add_argument("--keep", help="a folder to keep each run's files in")
    parser.add_argument("--pictures", help="a folder for the pictures (doc)")
    parser.add_argument("--probe", help=argparse.SUPPRESS)
    parser.add_argument("--json", help="also write the results to this file")
    parser.add_argument("--table", help="fill the table of terminals in this file "
                        "(doc/terminals.md), between its survey markers")
    args = parser.parse_args()
    if args.probe:
        probe(args.probe)
        return
    started = time.monotonic()
    install_missing()
    source = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
    build = os.path.abspath(args.build)
    tools = {"survey": os.path.abspath(__file__),
             "game": os.path.join(build, "quorvel"),
             "keys": os.path.join(build, "quorvel-keys")}
    if not os.path.exists(tools["game"]):
        raise SystemExit("build the game first: %s is missing" % tools["game"])
    keep = args.keep and os.path.abspath(args.keep)
    if keep:
        os.makedirs(keep, exist_ok=True)
    pictures = Pictures(args.pictures and os.path.abspath(args.pictures))
    # The runs read these as other users too (foot runs under its own user).
    staged = tempfile.mkdtemp(prefix="survey-tools-")
    os.chmod(staged, 0o755)
    for key in tools:
        tools[key] = shutil.copy(tools[key], staged)
        os.chmod(tools[key], 0o755)
    # The survey's copy reads the game's screens with the module beside it.
    os.chmod(shutil.copy(game_screens.__file__, staged), 0o644)
    wanted = args.only or ALL
    results = []
    server, manager, display = start_display()
    try:
        for terminal in X11_TERMINALS:
            if terminal.key not in wanted:
                continue
            name = "%s %s" % (terminal.name, version(terminal.version_of))
            if terminal.key in ("xfce4-terminal", "gnome-terminal", "mate-terminal", "tilix",
                                "sakura", "gnome-console"):
                name += " (VTE %s)" % version("libvte-2.91-0")
            if not shutil.which(terminal.program):
                results.append({"name": terminal.name, "failed": "not installed"})
                continue
            print("playing in", name, file=sys.stderr)
            results.append(survey_x11(terminal, name, display, tools, keep, pictures))
        if {"ssh", "ssh-no-shell", "ssh-x"} & set(wanted):
            sshd = Sshd()
            try:
                if "ssh" in wanted:
                    name = "%s (OpenSSH %s)" % (NAMES["ssh"], version("openssh-client"))
                    print("playing in", name, file=sys.stderr)
                    over_ssh = X11Terminal("ssh", name, "kitty", "kitty", lambda t, c: [
                        "kitty", "--config", "NONE", "-T", t] + sshd.client + c)
                    results.append(survey_x11(over_ssh, name, display, tools, keep, pictures))
                if "ssh-no-shell" in wanted:
                    print("playing in", NAMES["ssh-no-shell"], file=sys.stderr)
                    results.append(survey_ssh_no_shell(NAMES["ssh-no-shell"], display, tools,
                                                       keep, sshd))
                if "ssh-x" in wanted:
                    print("asking in", NAMES["ssh-x"], file=sys.stderr)
                    forward = " ".join(sshd.client[:1] + ["-X"] + sshd.client[1:])
                    results.append(survey_source_only(
                        NAMES["ssh-x"], display, tools, keep,
                        wrap=lambda command: "%s \"%s\"" % (forward, command)))
            finally:
                sshd.close()
        if "no-x11" in wanted:
            print("asking in", NAMES["no-x11"], file=sys.stderr)
            results.append(survey_source_only(NAMES["no-x11"], display, tools, keep,
                                              environment="QUORVEL_NO_X11=1"))
        if "two-tabs" in wanted:
            print("playing in", NAMES["two-tabs"], file=sys.stderr)
            results.append(survey_two_tabs(NAMES["two-tabs"], display, tools, keep))
        if "menu-entry" in wanted:
            print("playing from", NAMES["menu-entry"], file=sys.stderr)
            results.append(survey_menu_entry(NAMES["menu-entry"], display, tools, keep, build))
        if "foot" in wanted:
            name = "%s %s" % (NAMES["foot"], version("foot"))
            print("playing in", name, file=sys.stderr)
            results.append(survey_foot(name, tools, keep))
        if "linux-console" in wanted:
            print("playing on the Linux console, in a virtual machine", file=sys.stderr)
            results.append(survey_linux_console(NAMES["linux-console"], source))
        if "wine" in wanted:
            exe_dir = os.path.abspath(args.windows_build)
            build_for_windows(source, exe_dir)
            name = "%s %s" % (NAMES["wine"], version("wine"))
            if shutil.which("wineconsole") and os.path.exists(os.path.join(exe_dir, "quorvel.exe")):
                print("playing in", name, file=sys.stderr)
                results.append(survey_wine(name, exe_dir, display, keep, pictures))
            else:
                results.append({"name": NAMES["wine"], "failed": "no wine or no Windows build"})
    finally:
        stop_display(server, manager)
        shutil.rmtree(staged, ignore_errors=True)
    minutes = (time.monotonic() - started) / 60
    print("the survey took %.1f minutes" % minutes, file=sys.stderr)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"results": results, "minutes": round(minutes, 1)}, f, indent=1)
    rows = ["| " + " | ".join(row_of(result)) + " |" for result in results]
    print("\n".join(TABLE_HEAD + rows))
    if args.table:
        fill_table(args.table, rows)


TABLE_HEAD = ["| Terminal | Key source | Left Shift | Releases | A whole game | Left as found |",
              "|---|---|---|---|---|---|"]
TABLE_START = "<!-- terminal survey: start -->"
TABLE_END = "<!-- terminal survey: end -->"
# Terminals Debian does not ship, or that this survey cannot drive.
NOT_TRIED = [
    "| WezTerm, Ghostty, iTerm2, Rio, Alacritty 0.13 and later | keyboard protocol, by their "
    "documentation | not tried here | | | |",
    "| Zellij | answers the protocol query but sends no releases, by its documentation | "
    "not tried here | | | |",
]


def package_of(cell):
    """The terminal a row is about: the longest of the names its first cell
    starts with ("kitty over ssh" before "kitty")."""
    names = sorted(ALL, key=lambda key: -len(NAMES[key]))
    return next((key for key in names if cell.startswith(NAMES[key])), None)


def fill_table(path, rows):
    """Puts this run's rows in the table between the survey's markers in
    `path`; rows of terminals not played in this run stay as they were."""
    with open(path) as f:
        text = f.read()
    start, end = text.index(TABLE_START), text.index(TABLE_END)
    by_terminal = {}
    for row in [line for line in text[start:end].splitlines() if line.startswith("| ")] + rows:
        key = package_of(row[2:])
        if key:
            by_terminal[key] = row
    table = TABLE_HEAD + [by_terminal[k] for k in ALL if k in by_terminal] + NOT_TRIED
    text = text[:start] + TABLE_START + "\n" + "\n".join(table) + "\n" + text[end:]
    with open(path, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
