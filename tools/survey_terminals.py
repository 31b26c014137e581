#!/usr/bin/env python3
"""Plays a whole game of quorvel in every terminal installed here, with real
key events, and prints the README's table of terminals from what each run
showed.

In each terminal: quorvel-keys names the key source (Escape held to leave),
then the game: the level screen (a held arrow steps once, two quick taps step
twice), moves and a toggle, Left Shift held (or its stand-in, Shift+Tab, where
a Shift key alone sends nothing), Right Shift held, Tab, the win, the end
prompt waiting for Enter, the exit status, and the terminal's settings,
keyboard flags and cursor before and after.

X11 terminals run under Xvfb and get their keys through XTEST (xdotool); foot
runs under a headless sway and gets them from wtype; the Windows console is
wine's, under Xvfb. It takes a few minutes and needs, from Debian: xvfb,
xdotool, and the terminals (kitty, xterm, rxvt-unicode, alacritty,
xfce4-terminal, stterm, mlterm, tmux, screen, openssh-server with
openssh-client, sway with foot and wtype, wine with a Windows build, and
libgl1-mesa-dri for kitty and alacritty). Terminals missing here are "not
tried here".

Usage: python3 tools/survey_terminals.py [--build build]
           [--windows-build build-windows] [--only NAME ...] [--keep DIR]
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

BANNER = "QUORVEL !"
WIN = "You win !"
PROMPT = "End of program. Press enter to close."
# What terminals write around the text: CSI and OSC sequences, and the two
# sequences a Windows build's clear leaves in a file.
_SEQUENCE = re.compile(r"\x1b\[[0-?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(\x07|\x1b\\)|\x1b[=>]|\r")
_LEVEL = re.compile(r"\t(< |  )(\d)( >|  )\n\n\t([A-Za-z ]+)")
_ROW = re.compile(r"^[OXox]( [OXox]){2}$")
# Level 3, "Very hard", is won by pressing at these three cells.
SOLUTION = [(0, 2), (1, 0), (2, 2)]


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


def last_screen(path):
    text = read_text(path)
    at = text.rfind(BANNER)
    return text[at:] if at >= 0 else ""


def level_shown(path):
    found = _LEVEL.findall(last_screen(path))
    return int(found[-1][1]) if found else None


def grid_shown(path):
    """The grid rows of the latest game screen, the clock cut off, or None."""
    lines = last_screen(path).split("\n")[4:7]
    rows = [re.sub(r"\t\t.*", "", line).strip() for line in lines]
    return rows if len(rows) == 3 and all(_ROW.match(r) for r in rows) else None


def cursor_of(rows):
    for r, row in enumerate(rows):
        for c, cell in enumerate(row.split()):
            if cell.islower():
                return r, c
    return None


def same_switches(a, b):
    return a is not None and b is not None and [r.upper() for r in a] == [r.upper() for r in b]


def wait_until(predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    return predicate()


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

def play(keys, files, notes):
    """Plays the game through `keys`; returns what each step showed."""
    screen = files["screen"]
    seen = {}
    if not wait_until(lambda: level_shown(screen) == 0, 15):
        notes.append("no level screen")
        return seen
    time.sleep(0.8)
    keys.run(hold("Right", 1.5))
    time.sleep(0.8)
    seen["held arrow steps once"] = level_shown(screen) == 1
    keys.run(quick_taps("Right", 2))
    time.sleep(0.8)
    seen["two quick taps step twice"] = level_shown(screen) == 3
    if level_shown(screen) != 3:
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
    toggled = grid_shown(screen)
    seen["moves and a toggle"] = (cursor_of(toggled or []) == SOLUTION[0]
                                  and not same_switches(toggled, start))

    def shown_while(steps, at):
        """The grid a moment into `steps`, and the grid once they are over."""
        during = {}

        def sample():
            time.sleep(at)
            during["rows"] = grid_shown(screen)

        sampler = threading.Thread(target=sample)
        sampler.start()
        keys.run(steps)
        sampler.join()
        time.sleep(0.9)
        return during.get("rows"), grid_shown(screen)

    lead = keys.lead
    during, after = shown_while(hold("Shift_L", 1.4), lead + 0.9)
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
    seen["Tab"] = same_switches(grid_shown(screen), start)
    for cell in SOLUTION:
        press_at(cell)
    won = wait_until(lambda: WIN in last_screen(screen) and PROMPT in last_screen(screen), 3)
    seen["win"] = bool(won)
    if won and model is not None:
        seen["Left Shift"] += "" if same_switches(model, grid_shown(screen)) else " (not the model)"
    time.sleep(0.8)
    seen["prompt waits for Enter"] = not os.path.exists(files["status"])
    keys.run(tap("Return"))
    status = wait_until(lambda: read_file(files["status"]), 5)
    seen["exit status"] = status.strip() if status else "none"
    return seen


def read_file(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return None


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


def key_source(files):
    found = re.search(r"Key source: ([^\n]*)", read_text(files["keys"]))
    return found.group(1).strip() if found else "no answer"


def run_in_terminal(name, keys, files, stop):
    """quorvel-keys, then the game; stops the terminal with `stop`."""
    notes = []
    try:
        if not wait_until(lambda: os.path.exists(files["before"]), 30):
            return {"name": name, "failed": "did not start"}
        wait_until(lambda: "Key source" in read_text(files["keys"]), 10)
        time.sleep(1.0)
        escape_seen_after(keys, files, notes)
        source = key_source(files)
        time.sleep(0.5)
        with open(files["go"], "w"):
            pass
        seen = play(keys, files, notes)
        wait_until(lambda: os.path.exists(files["after"]), 10)
    finally:
        stop()
    before, after = read_file(files["before"]), read_file(files["after"])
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
    return {"name": name, "source": source, "seen": seen, "notes": notes}


def write_run_script(work, tools):
    files = {k: os.path.join(work, k + ext) for k, ext in [
        ("before", ".json"), ("after", ".json"), ("keys", ".out"), ("screen", ".out"),
        ("status", ""), ("go", "")]}
    script = os.path.join(work, "run.sh")
    with open(script, "w") as f:
        f.write("""cd '{work}'
python3 '{survey}' --probe '{before}'
'{keys_tool}' > '{keys}'
while [ ! -e '{go}' ]; do sleep 0.1; done
'{game}' | tee '{screen}'
echo "${{PIPESTATUS[0]}}" > '{status}'
python3 '{survey}' --probe '{after}'
sleep 600
""".format(work=work, survey=tools["survey"], keys_tool=tools["keys"], game=tools["game"],
           **files))
    os.chmod(work, 0o777)
    return script, files


def kill_group(process):
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    process.wait()


def focus(env, window):
    # No window manager: a click gives the window the keyboard focus.
    subprocess.run(["xdotool", "windowfocus", "--sync", window, "mousemove", "--window", window,
                    "50", "50", "click", "1"], env=env, capture_output=True)


def x_window(env, title, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", title],
                               env=env, capture_output=True, text=True).stdout.split()
        if found:
            return found[-1]
        time.sleep(0.2)
    return None


def survey_x11(name, argv_of, display, tools, keep, tries=2):
    """One run in an X11 terminal; a terminal whose window never shows (seen
    once in a long survey on a loaded machine) gets a second try."""
    for _ in range(tries - 1):
        result = survey_x11_once(name, argv_of, display, tools, keep)
        if result.get("failed") != "no window appeared":
            return result
    return survey_x11_once(name, argv_of, display, tools, keep)


def survey_x11_once(name, argv_of, display, tools, keep):
    work = tempfile.mkdtemp(prefix="survey-", dir=keep)
    script, files = write_run_script(work, tools)
    env = dict(os.environ, DISPLAY=display, LIBGL_ALWAYS_SOFTWARE="1")
    env.pop("WAYLAND_DISPLAY", None)
    title = os.path.basename(work)
    with open(os.path.join(work, "terminal.log"), "w") as log:
        process = subprocess.Popen(argv_of(title, ["bash", script]), env=env,
                                   stdout=log, stderr=log, start_new_session=True)

    def stop():
        kill_group(process)
        subprocess.run(["pkill", "-f", script], capture_output=True)

    window = x_window(env, title)
    if window is None:
        stop()
        return {"name": name, "failed": "no window appeared"}
    focus(env, window)
    return run_in_terminal(name, XKeys(env), files, stop)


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
    """An ssh server of its own on localhost, with a key made for the run."""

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


def survey_wine(name, exe_dir, display, keep):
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
    return {"name": name, "source": key_source(files), "seen": seen, "notes": notes}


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
            return server, ":%d" % n
        stop_display(server)
    raise SystemExit("no X server could be started")


def stop_display(server):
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


# Each X11 terminal: its Debian package, its program, and how it runs a
# command under a window title.
X11_TERMINALS = [
    ("kitty", "kitty", lambda t, c: ["kitty", "--config", "NONE", "-T", t] + c),
    ("xterm", "xterm", lambda t, c: ["xterm", "-T", t, "-e"] + c),
    ("rxvt-unicode", "urxvt", lambda t, c: ["urxvt", "-title", t, "-e"] + c),
    ("alacritty", "alacritty", lambda t, c: ["alacritty", "-t", t, "-e"] + c),
    ("xfce4-terminal", "xfce4-terminal", lambda t, c: [
        "dbus-run-session", "xfce4-terminal", "--disable-server", "-T", t, "-x"] + c),
    ("stterm", "stterm", lambda t, c: ["stterm", "-t", t, "-e"] + c),
    ("mlterm", "mlterm", lambda t, c: ["mlterm", "--title", t, "-e"] + c),
    ("tmux", "tmux", lambda t, c: ["xterm", "-T", t, "-e", "tmux", "-L", "survey", "-f",
                                   "/dev/null", "new-session"] + c),
    ("screen", "screen", lambda t, c: ["xterm", "-T", t, "-e", "screen", "-c", "/dev/null"] + c),
]
NAMES = {"kitty": "kitty", "xterm": "xterm", "rxvt-unicode": "rxvt-unicode (urxvt)",
         "alacritty": "Alacritty", "xfce4-terminal": "xfce4-terminal", "stterm": "st",
         "mlterm": "mlterm", "tmux": "tmux (in xterm)", "screen": "GNU screen (in xterm)",
         "ssh": "kitty over ssh to localhost", "foot": "foot (headless sway)",
         "wine": "Windows console (wineconsole)"}
ALL = [t[0] for t in X11_TERMINALS[:7]] + ["foot", "tmux", "screen", "ssh", "wine"]


def row_of(result):
    name = result["name"]
    if "failed" in result:
        return [name, "not tried here (%s)" % result["failed"], "", "", "", ""]
    seen = result["seen"]
    source = result["source"]
    releases = ("true" if source in ("keyboard protocol", "Windows console")
                else "inferred" if source.startswith("inferred") else "?")
    checks = ["held arrow steps once", "two quick taps step twice", "moves and a toggle",
              "Right Shift does nothing", "Tab", "win", "prompt waits for Enter"]
    failed = [c for c in checks if not seen.get(c)]
    if seen.get("exit status") != "0":
        failed.append("exit status %s" % seen.get("exit status"))
    if seen.get("as found", "").startswith("no:"):
        failed.append("left " + seen["as found"][4:] + " changed")
    whole = "played through" if not failed else "failed: " + ", ".join(failed)
    odd = "; ".join(result["notes"]) or ""
    found = seen.get("as found", "not checked")
    return [name, source, seen.get("Left Shift", "?"), releases, whole + (
        "; " + odd if odd else ""), found[5:] if found.startswith("yes: ") else found]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--windows-build", default="build-windows")
    parser.add_argument("--only", nargs="*", choices=ALL)
    parser.add_argument("--keep", help="a folder to keep each run's files in")
    parser.add_argument("--probe", help=argparse.SUPPRESS)
    parser.add_argument("--json", help="also write the results to this file")
    parser.add_argument("--readme", help="fill the table of terminals in this README")
    args = parser.parse_args()
    if args.probe:
        probe(args.probe)
        return
    tools = {"survey": os.path.abspath(__file__),
             "game": os.path.abspath(os.path.join(args.build, "quorvel")),
             "keys": os.path.abspath(os.path.join(args.build, "quorvel-keys"))}
    if not os.path.exists(tools["game"]):
        raise SystemExit("build the game first: %s is missing" % tools["game"])
    keep = args.keep and os.path.abspath(args.keep)
    if keep:
        os.makedirs(keep, exist_ok=True)
    # The runs read these as other users too (foot runs under its own user).
    staged = tempfile.mkdtemp(prefix="survey-tools-")
    os.chmod(staged, 0o755)
    for key in tools:
        tools[key] = shutil.copy(tools[key], staged)
        os.chmod(tools[key], 0o755)
    wanted = args.only or ALL
    results = []
    server, display = start_display()
    try:
        for package, program, argv_of in X11_TERMINALS:
            if package not in wanted:
                continue
            name = "%s %s" % (NAMES[package], version(package))
            if package == "xfce4-terminal":
                name += " (VTE %s)" % version("libvte-2.91-0")
            if not shutil.which(program):
                results.append({"name": NAMES[package], "failed": "not installed"})
                continue
            print("playing in", name, file=sys.stderr)
            results.append(survey_x11(name, argv_of, display, tools, keep))
        if "ssh" in wanted:
            name = "%s (OpenSSH %s)" % (NAMES["ssh"], version("openssh-client"))
            if shutil.which("kitty") and os.path.exists("/usr/sbin/sshd"):
                print("playing in", name, file=sys.stderr)
                sshd = Sshd()
                try:
                    results.append(survey_x11(name, lambda t, c: [
                        "kitty", "--config", "NONE", "-T", t] + sshd.client + c,
                        display, tools, keep))
                finally:
                    sshd.close()
            else:
                results.append({"name": NAMES["ssh"], "failed": "kitty or sshd not installed"})
        if "foot" in wanted:
            name = "%s %s" % (NAMES["foot"], version("foot"))
            if shutil.which("foot") and shutil.which("sway") and shutil.which("wtype"):
                print("playing in", name, file=sys.stderr)
                results.append(survey_foot(name, tools, keep))
            else:
                results.append({"name": NAMES["foot"], "failed": "foot, sway or wtype missing"})
        if "wine" in wanted:
            exe_dir = os.path.abspath(args.windows_build)
            name = "%s %s" % (NAMES["wine"], version("wine"))
            if shutil.which("wineconsole") and os.path.exists(os.path.join(exe_dir, "quorvel.exe")):
                print("playing in", name, file=sys.stderr)
                results.append(survey_wine(name, exe_dir, display, keep))
            else:
                results.append({"name": NAMES["wine"], "failed": "no wine or no Windows build"})
    finally:
        stop_display(server)
        shutil.rmtree(staged, ignore_errors=True)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)
    rows = ["| " + " | ".join(row_of(result)) + " |" for result in results]
    print("\n".join(TABLE_HEAD + rows))
    if args.readme:
        fill_readme(args.readme, rows)


TABLE_HEAD = ["| Terminal | Key source | Left Shift | Releases | A whole game | Left as found |",
              "|---|---|---|---|---|---|"]
TABLE_START = "<!-- terminal survey: start -->"
TABLE_END = "<!-- terminal survey: end -->"
# Terminals Debian does not ship, or that this survey cannot drive.
NOT_TRIED = [
    "| WezTerm, Ghostty, iTerm2, Rio, Alacritty 0.13 and later | keyboard protocol, by their "
    "documentation | not tried here | | | |",
    "| GNOME Terminal (VTE, as xfce4-terminal), Konsole, the Linux console | inferred holds, by "
    "their documentation | not tried here | | | |",
    "| Zellij | answers the protocol query but sends no releases, by its documentation | "
    "not tried here | | | |",
]


def package_of(cell):
    """The terminal a row is about: the longest of the names its first cell
    starts with ("kitty over ssh" before "kitty")."""
    names = sorted(ALL, key=lambda package: -len(NAMES[package]))
    return next((package for package in names if cell.startswith(NAMES[package])), None)


def fill_readme(path, rows):
    """Puts this run's rows in the README's table; rows of terminals not
    played in this run stay as they were."""
    with open(path) as f:
        text = f.read()
    start, end = text.index(TABLE_START), text.index(TABLE_END)
    by_terminal = {}
    for row in [line for line in text[start:end].splitlines() if line.startswith("| ")] + rows:
        package = package_of(row[2:])
        if package:
            by_terminal[package] = row
    table = TABLE_HEAD + [by_terminal[p] for p in ALL if p in by_terminal] + NOT_TRIED
    text = text[:start] + TABLE_START + "\n" + "\n".join(table) + "\n" + text[end:]
    with open(path, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
