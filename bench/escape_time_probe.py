#!/usr/bin/env python3
"""What tmux's escape-time costs the game: the game in a real tmux, whose
outer terminal (played here) gets an arrow's bytes split by a link, the
Escape byte first and the rest a gap later; and how soon Escape alone acts.

For each escape-time and gap, the outcome: the arrow moved the cursor, or the
game was abandoned (tmux passed the Escape on alone). Not a test: the figures
are for the README's advice.

With --unnamed, the game runs with TMUX unset and TERM=xterm-256color (as
under sudo with default-terminal xterm-256color): tmux is known by its
answer to XTVERSION alone.

usage: escape_time_probe.py GAME [--escape-times 10,25,50,100,500] [--gaps 5,20,50] [--tries 2]
                            [--unnamed]"""

import argparse
import os
import pty
import re
import select
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from game_screens import ABORT, HELP_HEAD, grid  # noqa: E402


class TmuxSession:
    """A tmux server of the probe's own (its own socket and no configuration
    but escape-time), its client on a pseudo-terminal this probe plays."""

    def __init__(self, game, escape_time, unnamed=False):
        self.socket = "quorvel-probe-%d-%d" % (os.getpid(), escape_time)
        config = "/tmp/%s.conf" % self.socket
        with open(config, "w") as out:
            out.write("set -g escape-time %d\nset -g status off\n" % escape_time)
        self.pid, self.master = pty.fork()
        if self.pid == 0:
            env = {k: v for k, v in os.environ.items() if k not in ("TMUX", "DISPLAY")}
            env["TERM"] = "xterm-256color"
            command = ["env", "-u", "TMUX", "TERM=xterm-256color", game] if unnamed else [game]
            os.execvpe("tmux", ["tmux", "-L", self.socket, "-f", config, "new-session",
                                "-x", "80", "-y", "24"] + command, env)
        self.output = b""

    def pump(self, seconds):
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return
            ready, _, _ = select.select([self.master], [], [], left)
            if ready:
                try:
                    self.output += os.read(self.master, 65536)
                except OSError:
                    return

    def screen(self):
        run = subprocess.run(["tmux", "-L", self.socket, "capture-pane", "-p"],
                             capture_output=True, text=True)
        return run.stdout

    def wait_for(self, text, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.pump(0.02)
            if text in self.screen():
                return True
        return False

    def send(self, data):
        os.write(self.master, data)

    def close(self):
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], capture_output=True)
        try:
            os.waitpid(self.pid, 0)
        except ChildProcessError:
            pass
        os.close(self.master)


def cursor_row(screen):
    rows = grid(screen)
    return rows[0] if rows else None


def try_split_arrow(game, escape_time, gap_ms, unnamed):
    session = TmuxSession(game, escape_time, unnamed)
    try:
        if not session.wait_for("Easy"):
            return "no level screen"
        session.send(b" ")
        if not session.wait_for(HELP_HEAD):
            return "no game screen"
        session.pump(0.3)
        session.send(b"\x1b")
        time.sleep(gap_ms / 1000)
        session.send(b"[C")
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            session.pump(0.05)
            screen = session.screen()
            if ABORT in screen:
                return "abandoned"
            if cursor_row(screen) and re.match(r"X x X", cursor_row(screen)):
                return "moved"
        return "neither"
    finally:
        session.close()


def escape_delay(game, escape_time, unnamed):
    """Seconds from a lone Escape byte to the game's abort on screen."""
    session = TmuxSession(game, escape_time, unnamed)
    try:
        if not session.wait_for("Easy"):
            return None
        session.send(b" ")
        if not session.wait_for(HELP_HEAD):
            return None
        session.pump(0.3)
        sent = time.monotonic()
        session.send(b"\x1b")
        if not session.wait_for(ABORT, timeout=5):
            return None
        return time.monotonic() - sent
    finally:
        session.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("game")
    parser.add_argument("--escape-times", default="10,25,50,100,500")
    parser.add_argument("--gaps", default="5,20,50")
    parser.add_argument("--tries", type=int, default=2)
    parser.add_argument("--unnamed", action="store_true")
    arguments = parser.parse_args()
    game = os.path.abspath(arguments.game)
    for escape_time in [int(t) for t in arguments.escape_times.split(",")]:
        delays = [escape_delay(game, escape_time, arguments.unnamed)
                  for _ in range(arguments.tries)]
        shown = ", ".join("%.3f s" % d if d is not None else "?" for d in delays)
        print("escape-time %d ms: Escape acts after %s" % (escape_time, shown))
        for gap in [int(g) for g in arguments.gaps.split(",")]:
            outcomes = [try_split_arrow(game, escape_time, gap, arguments.unnamed)
                        for _ in range(arguments.tries)]
            print("  an arrow split %d ms apart: %s" % (gap, ", ".join(outcomes)))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
