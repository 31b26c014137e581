#!/usr/bin/env python3
"""How soon the programs do what the end-to-end tests only wait for.

The tests give each of these a deadline that only a fault misses; the
figures are measured here, on the tests' own fake terminal, a fresh program
each run: the guardian's restore after kill -9 in play (from the kill to the
terminal as found), the level screen on a terminal that never answers (from
the start), the one sentence of the game with no terminal (from the start to
its end) and, on a private Xvfb where there is one, Escape with X saying the
key is down (from its byte to the abort) and quorvel-keys' screen under a
stopped X server (from the start). Median and worst of each.

Usage: python3 bench/wait_probe.py [--build build] [--runs 20]
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))


def report(name, seconds, goal_ms):
    ms = [s * 1000 for s in seconds]
    print("%-48s median %7.1f ms   worst %7.1f ms   (goal: %d ms)" % (
        name, statistics.median(ms), max(ms), goal_ms))
    return max(ms) <= goal_ms


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--runs", type=int, default=20)
    args = parser.parse_args()
    os.environ["QUORVEL_BINARY"] = os.path.abspath(os.path.join(args.build, "quorvel"))
    os.environ["QUORVEL_KEYS_BINARY"] = os.path.abspath(os.path.join(args.build, "quorvel-keys"))
    from fake_terminal import GAME, KEYS_TOOL, FakeTerminal
    from game_screens import ABORT, HELP_HEAD, PROMPT

    def in_play(term):
        # Below its first line, which under X names the stand-in for Left
        # Shift until the X keyboard has counted.
        term.wait_for_screen(term.level_screen_easy().split("\n", 1)[1])
        term.wait_for_setup()
        term.tap("space")
        term.wait_for_screen(HELP_HEAD)

    def runs(measure):
        return [measure() for _ in range(args.runs)]

    def restore_after_kill():
        term = FakeTerminal(kind="protocol")
        try:
            in_play(term)
            game = term.game_pid()  # looked up first: it reads all of /proc
            killed = time.monotonic()
            os.kill(game, signal.SIGKILL)
            # Looked at often: setting the terminal back writes nothing,
            # which would wake the terminal's waiters.
            while True:
                with term.lock:
                    if not term.differences():
                        return time.monotonic() - killed
                if time.monotonic() - killed > 10:
                    raise SystemExit("no restore after kill -9: %s" % term.differences())
                time.sleep(0.0005)
        finally:
            term.close()

    def silent_level_screen():
        term = FakeTerminal(kind="silent")
        try:
            term.wait_for_screen(term.level_screen_easy())
            return time.monotonic() - term.started
        finally:
            term.close()

    def no_terminal():
        started = time.monotonic()
        subprocess.run([GAME], stdin=subprocess.DEVNULL, capture_output=True,
                       start_new_session=True, timeout=10)
        return time.monotonic() - started

    met = [
        report("kill -9 in play to the terminal as found", runs(restore_after_kill), 100),
        report("start to the level screen, silent terminal", runs(silent_level_screen), 500),
        report("no terminal: start to the one sentence and end", runs(no_terminal), 100),
    ]

    if shutil.which("Xvfb") and shutil.which("xdotool") and shutil.which("xterm"):
        from terminal_cases import VirtualDisplay

        x = VirtualDisplay()
        try:
            window = x.new_window()
            x.own_window(window, os.getpid())

            def escape_under_x():
                x.focus(window)
                term = FakeTerminal(kind="plain", env=x.env(WINDOWID=window))
                try:
                    in_play(term)
                    x.xdotool("keydown", "Escape")
                    sent = time.monotonic()
                    term.send("\x1b")
                    term.wait_for_screen(ABORT)
                    took = time.monotonic() - sent
                    x.xdotool("keyup", "Escape")
                    term.wait_for_screen(PROMPT)
                    term.send("\r")
                    term.finish()
                    return took
                finally:
                    x.xdotool("keyup", "Escape")
                    term.close()

            def keys_tool_under_a_stopped_server():
                x.server.send_signal(signal.SIGSTOP)
                term = FakeTerminal(kind="plain", program=KEYS_TOOL, env=x.env(WINDOWID=window))
                try:
                    term.wait_for_screen("Key source: inferred holds")
                    return time.monotonic() - term.started
                finally:
                    x.server.send_signal(signal.SIGCONT)
                    term.close()

            met.append(report("Escape byte, X says down, to the abort", runs(escape_under_x), 100))
            met.append(report("quorvel-keys, X stopped: start to its screen",
                              runs(keys_tool_under_a_stopped_server), 500))
        finally:
            x.close()
    else:
        print("no Xvfb, xdotool or xterm: the X keyboard's figures are not measured")
    return 0 if all(met) else 1


if __name__ == "__main__":
    sys.exit(main())
