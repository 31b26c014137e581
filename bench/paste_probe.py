#!/usr/bin/env python3
"""How long a paste holds Ctrl+C back, measured from the terminal's side.

Runs the real game on the end-to-end tests' fake terminal, with the keyboard
protocol and without, with bracketed paste and without, pastes 1, 4, 16 and
64 KiB of prose in play and presses Ctrl+C at once: the time from the end of
the paste's write to the game's end by SIGINT, worst of a few runs. The goal
is half a second at most, on a loaded machine; an idle one takes a few ms.

Usage: python3 bench/paste_probe.py [--build build] [--runs 3]
"""

import argparse
import os
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    os.environ["QUORVEL_BINARY"] = os.path.abspath(os.path.join(args.build, "quorvel"))
    os.environ["QUORVEL_KEYS_BINARY"] = os.path.abspath(os.path.join(args.build, "quorvel-keys"))
    from fake_terminal import FakeTerminal
    from game_screens import HELP_HEAD
    from terminal_cases import prose

    ctrl_c = {"protocol": "\x1b[99;5u", "plain": "\x03"}
    worst_of_all = 0.0
    for kind in ("protocol", "plain"):
        for bracketed in (True, False):
            row = []
            for kib in (1, 4, 16, 64):
                worst = 0.0
                for _ in range(args.runs):
                    term = FakeTerminal(kind=kind, bracketed_paste=bracketed)
                    try:
                        term.wait_for_screen(term.level_screen_easy())
                        term.wait_for_setup()
                        term.tap("space")
                        term.wait_for_screen(HELP_HEAD)
                        term.paste(prose(kib * 1024))
                        written = time.monotonic()
                        term.send(ctrl_c[kind])
                        if term.process.wait(60) != -signal.SIGINT:
                            raise SystemExit("the game did not end by SIGINT")
                        worst = max(worst, time.monotonic() - written)
                    finally:
                        term.close()
                row.append("%2d KiB %6.1f ms" % (kib, worst * 1000))
                worst_of_all = max(worst_of_all, worst)
            print("%-8s %-11s %s" % (kind, "bracketed" if bracketed else "plain text",
                                      "   ".join(row)))
    print("worst: %.1f ms (goal: 500 ms)" % (worst_of_all * 1000))
    return 0 if worst_of_all <= 0.5 else 1


if __name__ == "__main__":
    sys.exit(main())
