"""The game in each kind of terminal, each a key source of its own: one
with the keyboard protocol (true presses and releases), a plain one (holds
inferred, Shift+Tab for Left Shift) and a silent one (no answer at all)."""

import os
import re
import signal
import subprocess
import sys
import tempfile
import termios
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from fake_terminal import (  # noqa: E402
    CLEAR,
    PROMPT,
    STAND_IN_HEAD,
    game_screen,
    wait_stopped,
)
from game_screens import (  # noqa: E402
    ABORT,
    HELP_HEAD,
    HELP_TAIL,
    LEVEL_NAMES,
    LEVEL_PROMPT,
    TITLE,
    WIN,
    grid,
)
from terminal_cases import (  # noqa: E402
    TerminalCase,
    wait_for_grid,
)


def timeless(screen):
    """A screen with the clock and the dots, which move on their own, blanked."""
    screen = re.sub(r"\t\t\d+ : \d\d\n", "\t\tCLOCK\n", screen)
    return re.sub(r"\n\n\.*\n\nEscape", "\n\nDOTS\n\nEscape", screen)


def write_syscalls(pid):
    """The writes a process has made so far, as the kernel counts them."""
    with open("/proc/%d/io" % pid) as io:
        for line in io:
            if line.startswith("syscw:"):
                return int(line.split()[1])
    raise AssertionError("no write count for process %d" % pid)


def whole_screens(data):
    """The repaints complete in `data`, each from its synchronized update's
    start to its end."""
    return [b"\x1b[?2026h" + part[:part.index(b"\x1b[?2026l") + 8]
            for part in data.split(b"\x1b[?2026h")[1:] if b"\x1b[?2026l" in part]


def writes_and_repaints_settled(term):
    """The game's writes so far and the repaints the terminal has read, at a
    moment when every write has come through and no other was made."""
    while True:
        writes = write_syscalls(term.game_pid())
        term.take_everything_written()
        if write_syscalls(term.game_pid()) == writes:
            return writes, term.text().count(CLEAR)


class ProtocolTerminal(TerminalCase):
    def test_win_then_enter(self):
        term = self.start()
        term.wait_for_screen(term.level_screen_easy())
        term.wait_for_setup()
        # No X keyboard where the protocol gives releases: nothing asked of
        # the terminal for it.
        self.assertEqual(term.focus_reports_asked, 0)
        # Level 3, "Very hard": presses at (0, 2), (1, 0) and (2, 2).
        for _ in range(3):
            term.tap("right")
        term.wait_for_screen(term.level_screen(3))
        term.tap("space")
        term.wait_for_screen(HELP_TAIL)
        for key in ["right", "right", "space", "down", "right", "space", "down", "right", "right"]:
            term.tap(key)
        before_win = term.screen()
        self.assertEqual(grid(before_win), ["O O O", "O O O", "O X x"])
        term.tap("space")
        term.wait_for_screen(PROMPT)
        screen = term.screen()
        self.assertTrue(screen.endswith(HELP_TAIL + "\n" + WIN + "\n" + PROMPT), screen)
        self.assertEqual(grid(screen), ["O O O", "O O X", "O O o"])
        self.assertEqual(
            timeless(screen), timeless(game_screen("OOO", "OOX", "OOo")) + WIN + "\n" + PROMPT
        )
        self.assert_prompt_waits_for_a_fresh_enter(term)

    def test_left_shift_shows_the_model_and_right_shift_does_nothing(self):
        term = self.start()
        term.wait_for_screen(term.level_screen_easy())
        term.wait_for_setup()
        term.tap("right")
        term.tap("space")
        term.wait_for_screen(HELP_TAIL)
        term.press("rshift")
        time.sleep(0.15)
        self.assertEqual(grid(term.screen()), ["x X X", "X X X", "X X X"])
        term.release("rshift")
        term.press("lshift")
        wait_for_grid(term, ["o X O", "X O X", "O X O"], "the Medium model")
        # Held: the model stays, and other keys wait.
        term.tap("down")
        time.sleep(0.15)
        self.assertEqual(grid(term.screen()), ["o X O", "X O X", "O X O"])
        term.release("lshift")
        wait_for_grid(term, ["x X X", "X X X", "X X X"], "the switches again")
        self.assertEqual(self.leave_with_escape(term), 0)
        self.assertRestored(term)

    def test_escape_then_enter(self):
        term = self.start()
        self.start_game(term)
        term.tap("right")
        wait_for_grid(term, ["X x X", None, None], "the move")
        self.assertEqual(self.leave_with_escape(term), 0)
        # The Enter that ended the prompt echoes on the line below it.
        self.assertEqual(
            timeless(term.screen()),
            timeless(game_screen("XxX", "XXX", "XXX")) + ABORT + "\n" + PROMPT + "\n",
        )
        self.assertRestored(term)

    def test_the_clock_counts_real_seconds(self):
        term = self.start()
        self.start_game(term)
        started = time.monotonic()
        term.wait_for_screen("\t\t00 : 02\n", timeout=5)
        self.assertGreater(time.monotonic() - started, 1.5)
        self.assert_ends_cleanly(term)

    def test_each_repaint_reaches_the_terminal_in_one_write(self):
        term = self.start()
        self.start_game(term)
        for key, rows in (("right", ["X x X", None, None]), ("space", ["O o O", "X O X", None])):
            writes_before, repaints_before = writes_and_repaints_settled(term)
            term.tap(key)
            wait_for_grid(term, rows, key)
            writes, repaints = writes_and_repaints_settled(term)
            self.assertGreaterEqual(repaints - repaints_before, 1)
            self.assertEqual(writes - writes_before, repaints - repaints_before)
        self.assert_ends_cleanly(term)

    def test_burst_of_press_and_release_in_one_write_is_not_lost(self):
        term = self.start()
        self.start_game(term)
        term.send("\x1b[C\x1b[1;1:3C\x1b[C\x1b[1;1:3C\x1b[32u\x1b[32;1:3u")
        wait_for_grid(term, ["X O o", "X X O", "X X X"], "two moves and a toggle")
        self.assertEqual(self.leave_with_escape(term), 0)

    def test_release_in_flight_at_exit_and_keys_typed_in_play_do_not_end_the_prompt(self):
        term = self.start()
        self.start_game(term)
        term.tap("enter")
        term.press("escape")
        term.on_pop = "\x1b[27;1:3u\r"
        self.assert_prompt_waits_for_a_fresh_enter(term)

    def test_end_of_input_at_the_prompt(self):
        term = self.start(stdin=subprocess.DEVNULL)
        self.start_game(term)
        self.assertEqual(self.leave_with_escape(term, enter=False), 0)
        self.assertRestored(term)

    def test_standard_output_redirected(self):
        with tempfile.TemporaryFile() as out:
            term = self.start(stdout=out)

            def wait_for_written(text):
                # pread: the game writes through the same file offset.
                term.wait_for(lambda: text in os.pread(out.fileno(), 1 << 20, 0),
                              what="%r in the file" % text)

            term.wait_for_setup()
            wait_for_written(("\t" + LEVEL_NAMES[0]).encode())
            term.tap("space")
            wait_for_written(HELP_HEAD.encode())
            term.tap("escape")
            wait_for_written(PROMPT.encode())
            term.send("\r")
            self.assertEqual(term.finish(), 0)
            written = os.pread(out.fileno(), 1 << 20, 0)
        self.assertIn(("\t" + LEVEL_NAMES[0]).encode(), written)
        self.assertTrue(written.endswith((ABORT + "\n" + PROMPT).encode()), written[-80:])
        self.assertNotIn(b"\x1b[?2026", written)
        self.assertNotIn(b"\x1b[>", written)
        self.assertRestored(term)

    def test_ctrl_c_event_ends_the_game_as_an_interrupt(self):
        self.assert_interrupted_by("\x1b[57442;5u\x1b[99;5u")

    def test_signals_from_outside(self):
        # Every signal whose default ends a process restores first.
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT,
                       signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM, signal.SIGXFSZ,
                       signal.SIGXCPU, signal.SIGVTALRM, signal.SIGPROF, signal.SIGSYS,
                       signal.SIGTRAP, signal.SIGPWR, signal.SIGRTMIN + 2):
            with self.subTest(signal=number):
                term = self.start()
                self.start_game(term)
                self.assert_the_game_gives_back_and_dies(term, number)

    def test_signal_at_the_level_screen(self):
        term = self.start()
        term.wait_for_screen(term.level_screen_easy())
        term.wait_for_setup()
        term.signal(signal.SIGTERM)
        self.assertEqual(term.finish(), -signal.SIGTERM)
        self.assertRestored(term)

    def test_crash_signals_restore_then_die(self):
        # After the pop the crash path asks for a reply, to know the releases
        # in flight are in, and takes it, however slow (here 50 ms); from a
        # terminal that no longer answers it waits only so long.
        for number in (signal.SIGSEGV, signal.SIGABRT):
            for answering in (True, False):
                with self.subTest(signal=signal.Signals(number).name, answering=answering):
                    term = self.start()
                    self.start_game(term)
                    # Slow from here on: the start's own wait for an answer
                    # is not what is tried, and a busy machine could make a
                    # slow answer to it too late.
                    term.reply_delay = 0.05
                    if not answering:
                        term.kind = "silent"
                    self.assert_the_game_gives_back_and_dies(term, number)
                    self.assert_nothing_left_for_the_shell(term)

    def test_stopped_from_outside_it_is_set_up_again_on_continue(self):
        # A stop can land anywhere in the frame, just before a read too:
        # several stops, each with line mode put back by whoever had the
        # terminal meanwhile.
        term = self.start()
        self.start_game(term)
        for _ in range(10):
            term.signal(signal.SIGSTOP)
            self.assertTrue(wait_stopped(term.game_pid()), "the game did not stop")
            term.take_everything_written()  # the last screen
            with term.lock:
                # Up to its end: the guardian may give the terminal back
                # behind it meanwhile, for whoever takes the terminal.
                start = term.output.rfind(b"\x1b[?2026h")
                end = term.output.find(b"\x1b[?2026l", start)
                last = term.output[start:] if end < 0 else term.output[start:end + 8]
            termios.tcsetattr(term.slave, termios.TCSANOW, term.settings_before)
            painted = len(term.output)
            term.signal(signal.SIGCONT)
            term.wait_for(lambda: term.settings_now() != term.settings_before, what="raw mode")
            # The same screen again, byte for byte, not only the next one;
            # or, where the stop came between the drawing of a new screen
            # (a clock tick) and its write, that screen: shown again at
            # once, and then by the write the stop held back.
            term.wait_for(lambda: last in term.output[painted:]
                          or len(whole_screens(term.output[painted:])) >= 2,
                          what="the last screen again")
            if last not in term.output[painted:]:
                first, second = whole_screens(term.output[painted:])[:2]
                self.assertEqual(first, second, "neither the last screen nor one on its way")
        self.assert_ends_cleanly(term)

    def test_a_key_held_across_a_stop_and_continue_is_up_after_it(self):
        # Its release went to whoever had the terminal meanwhile: play goes on
        # from every key up, as at a fresh start.
        term = self.start()
        self.start_game(term)
        term.press("lshift")
        wait_for_grid(term, ["o O O", "O O O", "O O O"], "the model while Shift is held")
        term.signal(signal.SIGSTOP)
        self.assertTrue(wait_stopped(term.game_pid()), "the game did not stop")
        term.signal(signal.SIGCONT)
        wait_for_grid(term, ["x X X", "X X X", "X X X"], "the switches after the continue")
        term.tap("down")
        wait_for_grid(term, ["X X X", "x X X", "X X X"], "a move after the continue")
        self.assert_ends_cleanly(term)

    def test_line_mode_put_back_under_the_game_does_not_freeze_it(self):
        # Reads never wait for a line: the game goes on, its clock running.
        term = self.start()
        self.start_game(term)
        termios.tcsetattr(term.slave, termios.TCSANOW, term.settings_before)
        painted = len(term.output)
        term.wait_for(lambda: b"00 : 01" in term.output[painted:], what="the clock going on")
        self.assert_the_game_gives_back_and_dies(term, signal.SIGTERM)


class PlainTerminal(TerminalCase):
    kind = "plain"

    def test_playable_with_inferred_holds(self):
        term = self.start()
        term.wait_for_screen(term.level_screen_easy())
        term.wait_for_setup()
        self.assertEqual(term.pushes, 0)
        # No display: no X keyboard, so no focus reports either.
        self.assertEqual(term.focus_reports_asked, 0)
        term.tap("right", after=0.1)
        term.wait_for_screen("\t< 1 >\n\n\tMedium")
        # Another key's press ends the hold at once.
        term.tap("space")
        term.wait_for_screen(HELP_TAIL)
        # Two quick taps of the same key are two presses.
        term.press("right")
        time.sleep(0.12)
        term.press("right")
        wait_for_grid(term, ["X X x", None, None], "two moves")
        term.press("left")  # the application-mode form
        wait_for_grid(term, ["X x X", None, None], "left")
        # Shift+Tab stands for Left Shift: the model shows while it repeats.
        term.press("shifttab")
        wait_for_grid(term, ["O x O", "X O X", "O X O"], "the model")
        for _ in range(8):
            time.sleep(0.04)
            term.press("shifttab")
        self.assertEqual(grid(term.screen())[0], "O x O")
        wait_for_grid(term, ["X x X", None, None], "the switches after Shift+Tab", timeout=2)
        # A lone Escape byte is the Escape key.
        term.press("escape")
        term.wait_for_screen(PROMPT)
        term.send("\r")
        self.assertEqual(term.finish(), 0)
        self.assertRestored(term)

    def test_keys_typed_during_play_do_not_end_the_prompt(self):
        term = self.start()
        self.start_game(term)
        term.send("\r")
        time.sleep(0.05)
        term.press("escape")
        self.assert_prompt_waits_for_a_fresh_enter(term)

    def test_ctrl_c_interrupts(self):
        self.assert_interrupted_by("\x03")

    def test_the_terminal_still_turns_ctrl_c_into_a_signal_in_play(self):
        # Only a console whose keycodes the game reads takes that over.
        term = self.start()
        self.start_game(term)
        self.assertTrue(term.settings_now()[3] & termios.ISIG, "ISIG turned off in play")
        self.assert_ends_cleanly(term)

    def test_the_banner_names_the_stand_in_for_left_shift(self):
        # Left Shift cannot be read here: the first line of both screens
        # says what to hold instead, within 80 columns.
        self.assertLessEqual(len(STAND_IN_HEAD) - 1, 80)
        term = self.start()
        term.wait_for_screen(STAND_IN_HEAD + TITLE + "\n\n" + LEVEL_PROMPT)
        term.wait_for_setup()
        term.tap("space")
        term.wait_for_screen(HELP_TAIL)
        self.assertTrue(term.screen().startswith(STAND_IN_HEAD + TITLE + "\n"),
                        term.screen())
        switches = grid(term.screen())
        term.press("shifttab")
        term.wait_for(lambda: grid(term.screen()) not in (None, switches), what="the model")
        self.assertTrue(term.screen().startswith(STAND_IN_HEAD), term.screen())
        self.assert_ends_cleanly(term)


# Longer than any wait of the game's at its start, well short of the 5 s of
# a game that waits for an answer of a terminal that never gives one.
SILENT_TERMINAL_DEADLINE_S = 4


class SilentTerminal(TerminalCase):
    kind = "silent"

    def test_falls_back_to_plain_bytes_promptly(self):
        # The game gives up on an answer after 0.3 s: only a game that waits
        # for one much longer, or for good, misses this deadline. How soon
        # the screen comes is bench/latency_probe.py's to measure.
        term = self.start()
        term.wait_for_screen(term.level_screen_easy(), timeout=SILENT_TERMINAL_DEADLINE_S)
        term.wait_for_setup()
        term.tap("space")
        term.wait_for_screen(HELP_TAIL)
        term.press("escape")
        term.wait_for_screen(PROMPT)
        term.send("\r")
        self.assertEqual(term.finish(), 0)
        self.assertRestored(term)


if __name__ == "__main__":
    unittest.main()
