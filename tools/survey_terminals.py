#!/usr/bin/env python3
"""Runs quorvel-keys in the terminals installed here, under a virtual X
display, types real key events into each, and reports what the game would
get there. Fills the README's table of terminals.

Needs Xvfb and xdotool, and any of kitty, xterm, tmux (in xterm) and wine.
Usage: python3 tools/survey_terminals.py [--build build] [--windows-build build-windows]
Set SURVEY_KEEP to a folder to keep what each run of quorvel-keys wrote.
"""

import argparse
import os
import re
import shutil
import subprocess
import tempfile
import time

CLEAR = "\x1b[H\x1b[2J\x1b[3J"
# The keys typed, as xdotool names them, and how long each is held. The Shift
# keys go by X keycode: by name, xdotool may press Left Shift to reach Right.
TYPED = [("Left Shift", "50", 0.4), ("Right Shift", "62", 0.4), ("Right arrow", "Right", 0.3),
         ("Space", "space", 0.3), ("Tab", "Tab", 0.3)]
ESCAPE = "Escape"


def screens(path):
    """The tool's key source, the keys down on each screen it painted, and
    whether it was left with Escape held."""
    try:
        with open(path, "rb") as f:
            data = f.read().decode("latin-1")
    except FileNotFoundError:
        return None, [], False
    source = re.search(r"Key source: (.*)", data)
    frames = []
    for screen in re.split(r"\x1b\[H\x1b\[2J\x1b\[3J|\x1b\[2J", data):
        down = tuple(re.findall(r"DOWN  ([A-Za-z ]+?)(?: \(|\r?\n)", screen))
        frames.append(down)
    return (source.group(1).strip() if source else None), frames, "goodbye" in data


def start_display():
    for n in range(80, 90):
        if not os.path.exists("/tmp/.X11-unix/X%d" % n):
            server = subprocess.Popen(["Xvfb", ":%d" % n, "-screen", "0", "1280x800x24",
                                       "-nolisten", "tcp"], stderr=subprocess.DEVNULL)
            for _ in range(50):
                if os.path.exists("/tmp/.X11-unix/X%d" % n):
                    return server, ":%d" % n
                time.sleep(0.1)
            server.kill()
    raise SystemExit("no X server could be started")


def xdotool(*args):
    return subprocess.run(["xdotool"] + [str(a) for a in args], capture_output=True, text=True)


def survey(name, argv, out, window_name, env):
    process = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        window = None
        for _ in range(100):
            found = xdotool("search", "--name", window_name).stdout.split()
            if found:
                window = found[-1]
                break
            time.sleep(0.1)
        if window is None:
            return name, "did not start", ""
        time.sleep(2.0)
        xdotool("windowfocus", "--sync", window)
        xdotool("mousemove", "--window", window, 100, 100, "click", 1)
        time.sleep(0.5)
        for _, code, hold in TYPED:
            xdotool("keydown", code)
            time.sleep(hold)
            xdotool("keyup", code)
            time.sleep(0.8)  # longer than any inferred hold
        # Two seconds: tmux holds a lone Escape back for half a second.
        xdotool("keydown", ESCAPE)
        time.sleep(2.0)
        xdotool("keyup", ESCAPE)
        time.sleep(1.0)
    finally:
        process.kill()
        process.wait()
    source, frames, left = screens(out)
    alone = [key for key, _, _ in TYPED if (key,) in frames]
    apart = ("Left Shift",) in frames and ("Right Shift",) in frames
    return name, source or "no output", "seen down alone: " + ", ".join(alone) + (
        "; the two Shift keys apart" if apart else "") + (
        "; Escape held ended it" if left else "; Escape held did not end it")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--windows-build", default="build-windows")
    args = parser.parse_args()
    tool = os.path.abspath(os.path.join(args.build, "quorvel-keys"))
    server, display = start_display()
    os.environ["DISPLAY"] = display
    env = dict(os.environ, WINEDEBUG="-all")
    results = []
    with tempfile.TemporaryDirectory() as work:
        work = os.environ.get("SURVEY_KEEP", work)

        def out(name):
            return os.path.join(work, name + ".out")

        runs = []
        if shutil.which("kitty"):
            runs.append(("kitty", ["kitty", "--config", "NONE", "-T", "survey", "sh", "-c",
                                   "%s > %s" % (tool, out("kitty"))], out("kitty"), "survey"))
        if shutil.which("xterm"):
            runs.append(("xterm", ["xterm", "-T", "survey", "-e", "sh", "-c",
                                   "%s > %s" % (tool, out("xterm"))], out("xterm"), "survey"))
            if shutil.which("tmux"):
                runs.append(("tmux (in xterm)", [
                    "xterm", "-T", "survey", "-e", "tmux", "-L", "survey", "-f", "/dev/null",
                    "new-session", "%s > %s" % (tool, out("tmux"))], out("tmux"), "survey"))
        exe = os.path.abspath(os.path.join(args.windows_build, "quorvel-keys.exe"))
        if shutil.which("wineconsole") and os.path.exists(exe):
            runs.append(("Windows console (wineconsole)", [
                "wineconsole", "cmd", "/c", "Z:%s > Z:%s" % (exe.replace("/", "\\"),
                                                               out("wine").replace("/", "\\"))],
                out("wine"), "cmd"))
        try:
            for name, argv, path, window in runs:
                results.append(survey(name, argv, path, window, env))
        finally:
            server.kill()
    print("| Terminal | Key source | What the game got |")
    print("|---|---|---|")
    for row in results:
        print("| %s | %s | %s |" % row)


if __name__ == "__main__":
    main()
