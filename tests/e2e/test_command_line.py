"""The programs' command line, the game with no terminal, and
quorvel-keys."""

import os
import re
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from fake_terminal import (  # noqa: E402
    GAME,
    KEYS_TOOL,
)
from terminal_cases import (  # noqa: E402
    BoundedCase,
    TerminalCase,
    keys_down,
)


# What quorvel-keys shows once Escape has been held long enough.
LET_GO = "let go of it to leave"
# A player's autorepeat: the first repeat after half a second, then one every
# 33 ms; and the player lets go a moment after the screen says to.
FIRST_REPEAT_S = 0.5
REPEAT_EVERY_S = 0.033
LETS_GO_AFTER_S = 0.3
# Repeats this far apart would read as a key let go on a plain terminal: a
# hold the test itself could not keep up (a loaded machine) is tried again.
HOLD_BROKEN_AFTER_S = 0.1


# Without a terminal the game waits for nothing: only one that waits for a
# terminal's answer, or for input, misses this deadline.
NO_TERMINAL_DEADLINE_S = 4


class NoTerminal(BoundedCase):
    def test_one_sentence_and_status_one_at_once(self):
        try:
            run = self.run_to_the_end(
                [GAME], stdin=subprocess.DEVNULL, capture_output=True, start_new_session=True,
                timeout=NO_TERMINAL_DEADLINE_S,
            )
        except subprocess.TimeoutExpired as late:
            self.fail("still running after %d s (ended now); standard error: %r" % (
                NO_TERMINAL_DEADLINE_S, late.stderr or b""))
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stdout, b"")
        message = run.stderr.decode()
        self.assertEqual(message.count("\n"), 1, message)
        self.assertIn("terminal", message)


class CommandLine(BoundedCase):
    """--help and --version answer without a terminal; anything else is
    refused in one sentence with status 2."""

    def run_program(self, program, *arguments):
        return self.run_to_the_end([program, *arguments], stdin=subprocess.DEVNULL,
                                   capture_output=True, text=True, start_new_session=True,
                                   timeout=10)

    def test_help_version_and_anything_else(self):
        for program, name in ((GAME, "quorvel"), (KEYS_TOOL, "quorvel-keys")):
            with self.subTest(program=name):
                helped = self.run_program(program, "--help")
                self.assertEqual(helped.returncode, 0)
                self.assertTrue(helped.stdout.startswith("Usage: %s [--help | --version]\n" % name))
                self.assertIn("Escape", helped.stdout)
                lines = helped.stdout.splitlines()
                self.assertTrue(all(len(line) <= 80 for line in lines), helped.stdout)
                if name == "quorvel":
                    # The stand-in for Left Shift, and the key that ends it all.
                    self.assertTrue(any("Shift+Tab" in line for line in lines), helped.stdout)
                    self.assertTrue(any(line.split()[:1] == ["Enter"] for line in lines),
                                    helped.stdout)
                self.assertEqual(helped.stderr, "")
                version = self.run_program(program, "--version")
                self.assertEqual(version.returncode, 0)
                self.assertRegex(version.stdout, r"^%s \d+\.\d+\.\d+\n$" % name)
                for wrong in (["--play"], ["x"], ["--help", "--version"], ["-h"]):
                    refused = self.run_program(program, *wrong)
                    self.assertEqual(refused.returncode, 2, wrong)
                    self.assertEqual(refused.stdout, "")
                    self.assertEqual(refused.stderr.count("\n"), 1, refused.stderr)
                    self.assertTrue(refused.stderr.startswith(name + ": "))
        self.assertIn("help", self.run_program(GAME, "--nope").stderr)

    def test_the_version_is_the_builds(self):
        with open(os.path.join(os.path.dirname(__file__), "..", "..", "CMakeLists.txt")) as cmake:
            version = re.search(r"project\(quorvel VERSION (\S+)", cmake.read()).group(1)
        self.assertEqual(self.run_program(GAME, "--version").stdout, "quorvel %s\n" % version)

    def test_a_refused_argument_is_shown_without_its_control_characters(self):
        refused = self.run_program(GAME, "\x1b[2Jgone")
        self.assertNotIn("\x1b", refused.stderr)
        self.assertIn("?[2Jgone", refused.stderr)


class KeysTool(TerminalCase):
    """quorvel-keys: the key source, and the keys down as the game sees them."""

    def test_protocol_terminal_tells_the_shift_keys_apart(self):
        term = self.start(program=KEYS_TOOL)
        term.wait_for_screen("Key source: keyboard protocol")
        term.wait_for_setup()
        term.press("lshift")
        term.wait_for(lambda: keys_down(term) == ["Left Shift"], what="Left Shift down")
        term.release("lshift")
        term.press("rshift")
        term.wait_for(lambda: keys_down(term) == ["Right Shift (not a game key)"],
                      what="Right Shift down alone")
        term.release("rshift")
        term.wait_for(lambda: keys_down(term) == [], what="both up")
        # A tap of Escape is not enough; holding it for a second is.
        term.tap("escape", hold=0.3)
        time.sleep(0.3)
        self.assertIsNone(term.process.poll())
        term.press("escape")
        term.wait_for_screen(LET_GO)
        term.release("escape")
        self.assertEqual(term.finish(timeout=3), 0)
        self.assertIn("goodbye", term.screen())
        self.assertRestored(term)

    def hold_escape_until_told(self, term):
        """Holds Escape as a keyboard does, its autorepeat running, until a
        moment after the screen says to let go (or the tool ends); then lets
        go. Returns whether the hold stayed unbroken, and if the tool said to
        let go while it was held."""
        protocol = term.protocol_on()
        press, release = "\x1b[27u", "\x1b[27;1:3u"
        repeat = "\x1b[27;1:2u" if protocol else "\x1b"
        term.send(press if protocol else "\x1b")
        last = started = time.monotonic()
        longest_gap, told_at = 0.0, None
        while term.process.poll() is None and time.monotonic() - started < 10:
            time.sleep(FIRST_REPEAT_S if last == started else REPEAT_EVERY_S)
            if told_at is None and LET_GO in term.screen():
                told_at = time.monotonic()
            if told_at is not None and time.monotonic() - told_at >= LETS_GO_AFTER_S:
                break
            now = time.monotonic()
            if last != started:
                longest_gap = max(longest_gap, now - last)
            last = now
            term.send(repeat)
        if protocol:
            term.send(release)
        return longest_gap <= HOLD_BROKEN_AFTER_S, told_at is not None

    def test_held_escape_ends_it_once_let_go_and_the_shell_gets_its_next_line_whole(self):
        """The tool ends only once Escape is up, so that none of its
        autorepeat reaches the shell: the line typed next arrives as typed."""
        for kind in ("protocol", "plain"):
            with self.subTest(kind=kind):
                for attempt in range(5):
                    term = self.start(program=KEYS_TOOL, kind=kind)
                    term.wait_for_screen("Key source: ")
                    term.wait_for_setup()
                    unbroken, told = self.hold_escape_until_told(term)
                    status = term.finish(timeout=10)
                    if unbroken or not told:
                        break
                    term.close()  # the test fell behind its own hold: again
                self.assertTrue(told, "never said to let go of Escape")
                self.assertEqual(status, 0)
                self.assertIn("goodbye", term.screen())
                term.send("echo next\r")
                self.assertEqual(term.input_left().replace(b"\r", b"\n"), b"echo next\n")
                self.assertRestored(term)

    def test_plain_terminal_says_holds_are_inferred(self):
        term = self.start(program=KEYS_TOOL, kind="plain")
        term.wait_for_screen("Key source: inferred holds")
        term.wait_for_setup()
        term.press("shifttab")
        term.wait_for(lambda: keys_down(term) == ["Left Shift"], what="Shift+Tab as Left Shift")
        term.signal(signal.SIGTERM)
        self.assertEqual(term.finish(), -signal.SIGTERM)
        self.assertRestored(term)

    def test_without_a_terminal_the_source_is_none(self):
        run = self.run_to_the_end([KEYS_TOOL], stdin=subprocess.DEVNULL, capture_output=True,
                                  start_new_session=True, timeout=10)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stdout, b"Key source: none\n")


if __name__ == "__main__":
    unittest.main()
