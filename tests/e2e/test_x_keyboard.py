"""A plain terminal on a local X display: X tells how long a key is held,
while the terminal's window is the game's and has the focus."""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from fake_terminal import (  # noqa: E402
    GAME,
    KEYS_TOOL,
    LEVEL_SCREEN_EASY,
    PROMPT,
    plain_environment,
)
from game_screens import ABORT, HELP_HEAD, grid  # noqa: E402
from terminal_cases import (  # noqa: E402
    TerminalCase,
    VirtualDisplay,
    cursor_moves,
    keys_down,
    wait_for_grid,
)


# The level screen below its first line, which names the Shift+Tab stand-in
# for as long as the X keyboard has not counted for the game.
LEVEL_SCREEN_BELOW_ITS_HEAD = LEVEL_SCREEN_EASY.split("\n", 1)[1]

# Longer than any wait of the programs' at their start (the terminal's
# answer, X's first look), well short of the 5 s of a program that waits
# for an X that cannot count.
FIRST_SCREEN_DEADLINE_S = 4


@unittest.skipUnless(shutil.which("Xvfb") and shutil.which("xdotool") and shutil.which("xterm"),
                     "needs Xvfb, xdotool and xterm")
class XKeyboard(TerminalCase):
    """A plain terminal on a local X display: the bytes say which key was
    pressed, X says how long it is held, and the Shift keys are X's alone,
    while the terminal's window has the focus."""

    kind = "plain"

    @classmethod
    def setUpClass(cls):
        cls.x = VirtualDisplay()
        cls.window = cls.x.new_window()
        # The game's terminal is the tests' own: its window is theirs.
        cls.x.own_window(cls.window, os.getpid())
        cls.other_window = cls.x.new_window()

    @classmethod
    def tearDownClass(cls):
        cls.x.close()

    def start(self, **options):
        self.x.focus(self.window)
        options.setdefault("env", self.x.env(WINDOWID=self.window))
        return super().start(**options)

    def dtach_socket(self):
        """A socket for a dtach session of the case's own, whose master is
        ended in the clean-up if the game is still there (it is nobody's
        child then: dtach's master leaves its client)."""
        folder = tempfile.mkdtemp(prefix="quorvel-dtach-")
        socket_path = os.path.join(folder, "game")

        def end_session():
            for pid in filter(str.isdigit, os.listdir("/proc")):
                try:
                    with open("/proc/%s/cmdline" % pid, "rb") as cmdline:
                        if socket_path.encode() in cmdline.read():
                            os.kill(int(pid), signal.SIGKILL)
                except OSError:
                    pass
            shutil.rmtree(folder, ignore_errors=True)

        self.addCleanup(end_session)
        return socket_path

    def attach_with_dtach(self, socket_path):
        """dtach's client in the case's window, attached to the session at
        `socket_path`, once it passes keys on."""
        term = TerminalCase.start(self, program=["dtach", "-a", socket_path, "-r", "none"],
                                  env=self.x.env(WINDOWID=self.window))
        # dtach passes keys on once it has put its terminal in raw mode.
        term.wait_for(lambda: not term.settings_now()[3] & termios.ICANON, what="dtach attached")
        return term

    def key_down(self, key):
        """A key pressed on the X keyboard, released in the case's clean-up
        too, so that a failing case leaves no key held for the next."""
        self.addCleanup(self.x.xdotool, "keyup", key)
        self.x.xdotool("keydown", key)

    def assert_left_shift_shows_the_model_then_end(self, term):
        """In play at level 0: Left Shift held on the X keyboard shows the
        model, and up again the switches; then the game ends cleanly."""
        self.key_down("Shift_L")
        wait_for_grid(term, ["o O O", "O O O", "O O O"], "the model while Left Shift is down")
        self.x.xdotool("keyup", "Shift_L")
        wait_for_grid(term, ["x X X", "X X X", "X X X"], "the switches once it is up")
        self.assert_ends_cleanly(term)

    def assert_no_model_for_a_while(self, term, what):
        """Across two repaints of the clock (a second of play and more):
        the switches, never the model (all O)."""
        painted = len(term.output)
        term.wait_for(lambda: len(re.findall(rb"\d\d : \d\d", term.output[painted:])) >= 2,
                      what="two repaints of the clock")
        self.assertNotIn(b"O O O", term.output[painted:], what)

    def hold(self, key, seconds, repeat_bytes=None):
        """A key held down on the X keyboard, its bytes sent as the terminal
        sends a press and its autorepeat."""
        self.key_down(key)
        started = time.monotonic()
        if repeat_bytes is not None:
            term = self.current
            term.send(repeat_bytes)
            time.sleep(0.3)
            while time.monotonic() - started < seconds:
                term.send(repeat_bytes)
                time.sleep(0.04)
        else:
            time.sleep(seconds)
        self.x.xdotool("keyup", key)

    def press_through_x(self, term, key, sent, until):
        """A key as a player presses it here: down on the X keyboard, its
        bytes from the terminal, held until the game has acted on it. (Bytes
        alone would be a tap that X has up again at once.)"""
        self.key_down(key)
        term.send(sent)
        term.wait_for_screen(until)
        self.x.xdotool("keyup", key)

    def start_game(self, term):
        self.current = term
        term.wait_for_screen(LEVEL_SCREEN_BELOW_ITS_HEAD)
        term.wait_for_setup()
        self.press_through_x(term, "space", " ", HELP_HEAD)

    def leave_with_escape(self, term, enter=True):
        self.press_through_x(term, "Escape", "\x1b", PROMPT)
        if enter:
            term.send("\r")
        return term.finish()

    def test_quorvel_keys_names_the_x_keyboard(self):
        term = self.start(program=KEYS_TOOL)
        term.wait_for_screen("Key source: X keyboard")
        # Focus reports are asked for, to know when the terminal's tab is hidden.
        self.assertTrue(term.focus_reports)
        term.signal(signal.SIGTERM)
        self.assertEqual(term.finish(), -signal.SIGTERM)
        self.assertRestored(term)

    def test_killed_the_guardian_turns_focus_reports_off_too(self):
        term = self.start()
        self.start_game(term)
        term.wait_for(lambda: term.focus_reports, what="focus reports on")
        term.signal(signal.SIGKILL)
        self.assertEqual(term.process.wait(5), -signal.SIGKILL)
        term.wait_until_as_found("the guardian's restore", timeout=1)
        term.finish()
        self.assertRestored(term)

    def test_left_shift_shows_the_model_and_right_shift_does_not(self):
        term = self.start()
        self.start_game(term)
        self.key_down("62")  # Right Shift, by keycode
        time.sleep(0.3)
        self.assertEqual(grid(term.screen()), ["x X X", "X X X", "X X X"])
        self.x.xdotool("keyup", "62")
        self.assert_left_shift_shows_the_model_then_end(term)

    def test_a_held_arrow_steps_once(self):
        term = self.start()
        self.start_game(term)
        self.hold("Right", 1.5, repeat_bytes="\x1b[C")
        time.sleep(0.2)
        self.assertEqual(cursor_moves(term), 1)
        self.assertEqual(grid(term.screen())[0], "X x X")
        self.assert_ends_cleanly(term)

    def test_a_tap_over_before_its_byte_arrives_still_acts(self):
        # X has the key up again by the time the game asks: a press all the
        # same, and the next tap another.
        term = self.start()
        self.start_game(term)
        for expected in ("X x X", "X X x"):
            self.x.xdotool("key", "Right")
            term.send("\x1b[C")
            wait_for_grid(term, [expected, None, None], "a step for the tap")
        self.assertEqual(cursor_moves(term), 2)
        self.assert_ends_cleanly(term)

    def test_escape_acts_at_once(self):
        # No wait for the quiet after a lone Escape byte: X says the key is
        # down. Told by an order, not a clock: a game of the same kind
        # without X, given its Escape byte a moment earlier, has waited for
        # the quiet once it shows its abort; then "[C" comes, which would
        # make this game's Escape an arrow, were it still waiting. (How soon
        # Escape acts is bench/x_key_probe.py's to measure.)
        term = self.start()
        self.start_game(term)
        waiting = TerminalCase.start(self, env=plain_environment())
        TerminalCase.start_game(self, waiting)
        self.key_down("Escape")
        waiting.send("\x1b")
        # The waiting game's head start: its quiet ends first, so that this
        # game, if it waited for the quiet too, would still be waiting when
        # "[C" comes. Whatever holds the waiting game up adds to the time
        # this one has.
        time.sleep(0.1)
        term.send("\x1b")
        waiting.wait_for_screen(ABORT)
        term.send("[C")
        term.wait_for_screen(ABORT)
        self.x.xdotool("keyup", "Escape")
        waiting.wait_for_screen(PROMPT)
        waiting.send("\r")
        self.assertEqual(waiting.finish(), 0)
        term.wait_for_screen(PROMPT)
        term.send("\r")
        self.assertEqual(term.finish(), 0)
        self.assertRestored(term)

    def test_keys_count_only_while_the_terminal_has_the_focus(self):
        term = self.start()
        self.start_game(term)
        # Another window in focus: Left Shift held there is not the game's.
        self.x.focus(self.other_window)
        self.key_down("Shift_L")
        time.sleep(0.4)
        self.assertEqual(grid(term.screen()), ["x X X", "X X X", "X X X"])
        self.x.xdotool("keyup", "Shift_L")
        # The window back, but its tab hidden: the terminal says so itself.
        self.x.focus(self.window)
        term.send("\x1b[O")
        self.key_down("Shift_L")
        time.sleep(0.4)
        self.assertEqual(grid(term.screen()), ["x X X", "X X X", "X X X"])
        term.send("\x1b[I")
        wait_for_grid(term, ["o O O", "O O O", "O O O"], "the model once the tab is shown")
        self.x.xdotool("keyup", "Shift_L")
        wait_for_grid(term, ["x X X", "X X X", "X X X"], "the switches again")
        self.assert_ends_cleanly(term)

    def test_a_stopped_x_server_never_holds_the_game_up(self):
        term = self.start()
        self.start_game(term)
        self.x.server.send_signal(signal.SIGSTOP)
        self.addCleanup(self.x.server.send_signal, signal.SIGCONT)
        painted = len(term.output)
        term.wait_for(lambda: b"00 : 02" in term.output[painted:], what="the clock going on")
        # By its bytes alone: holds inferred, as on any plain terminal.
        term.tap("down", after=0.2)
        wait_for_grid(term, [None, "x X X", None], "a move with X stopped")
        self.x.server.send_signal(signal.SIGCONT)
        self.assert_ends_cleanly(term)

    def test_switched_off_the_x_keyboard_is_not_read(self):
        for value, read in (("1", False), ("yes", False), ("0", True), ("", True)):
            with self.subTest(QUORVEL_NO_X11=value):
                term = self.start(program=KEYS_TOOL,
                                  env=self.x.env(WINDOWID=self.window, QUORVEL_NO_X11=value))
                term.wait_for_setup()
                if read:
                    term.wait_for_screen("Key source: X keyboard")
                self.key_down("Shift_L")
                self.key_down("Tab")  # held, as a player's, so that it shows for sure
                term.send("\t")
                term.wait_for(lambda: "Tab" in keys_down(term), what="Tab down")
                shown = term.screen(term.output)
                self.assertEqual("Left Shift" in keys_down(term), read, shown)
                self.assertIn("Key source: X keyboard" if read else
                              "Key source: inferred holds", shown)
                self.x.xdotool("keyup", "Tab")
                self.x.xdotool("keyup", "Shift_L")
                term.signal(signal.SIGTERM)
                self.assertEqual(term.finish(), -signal.SIGTERM)
                self.assertRestored(term)

    def test_x_is_asked_nothing_while_its_answer_could_not_count(self):
        from x_requests import CountingProxy
        proxy = CountingProxy(self.x.display)
        self.addCleanup(proxy.close)
        term = self.start(env=dict(self.x.env(WINDOWID=self.window), DISPLAY=proxy.display))
        self.start_game(term)

        def asked_across_two_clock_repaints():
            painted = len(term.output)
            term.wait_for(lambda: len(re.findall(rb"\d\d : \d\d", term.output[painted:])) >= 1,
                          what="a repaint of the clock")
            before = proxy.count()
            painted = len(term.output)
            term.wait_for(lambda: len(re.findall(rb"\d\d : \d\d", term.output[painted:])) >= 2,
                          what="two repaints of the clock")
            return proxy.count() - before

        self.assertEqual(asked_across_two_clock_repaints(), 0, "in play, no key held")
        self.x.focus(self.other_window)
        self.x.xdotool("key", "Shift_L", "Right")  # typed into the other window
        self.assertEqual(asked_across_two_clock_repaints(), 0, "the focus on another window")
        self.x.focus(self.window)
        self.press_through_x(term, "Escape", "\x1b", PROMPT)
        # At the end prompt the game lets X go: nothing can be asked.
        term.wait_for(lambda: proxy.open_connections() == 0, what="the X connection closed")
        term.send("\r")
        self.assertEqual(term.finish(), 0)
        self.assertRestored(term)

    def test_with_no_window_manager_the_keys_go_to_the_window_under_the_pointer(self):
        term = self.start()
        self.start_game(term)
        self.x.pointer_root()
        self.x.xdotool("mousemove", "--window", self.window, "20", "20")
        self.key_down("Shift_L")
        wait_for_grid(term, ["o O O", "O O O", "O O O"], "the model, the pointer over its window")
        self.x.xdotool("keyup", "Shift_L")
        wait_for_grid(term, ["x X X", "X X X", "X X X"], "the switches once it is up")
        # The pointer over another window: the keys are that window's.
        self.x.xdotool("mousemove", "--window", self.other_window, "20", "20")
        self.key_down("Shift_L")
        self.assert_no_model_for_a_while(term, "Left Shift typed into another window")
        self.x.xdotool("keyup", "Shift_L")
        self.x.focus(self.window)
        self.assert_ends_cleanly(term)

    def test_without_xkb_the_keymap_is_asked_while_the_game_has_the_focus(self):
        folder = tempfile.mkdtemp(prefix="quorvel-no-xkb-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        term = self.start(env=self.x.env_without_xkb(folder, WINDOWID=self.window))
        self.start_game(term)
        self.assert_left_shift_shows_the_model_then_end(term)

    @unittest.skipUnless(shutil.which("dtach"), "needs dtach")
    def test_a_window_named_only_by_windowid_is_not_the_games(self):
        # Started under dtach from one window and re-attached from another:
        # the game keeps the first window's WINDOWID, which now shows a
        # program of its own. Nothing proves either window is the game's.
        socket_path = self.dtach_socket()
        # The game starts once the second window is attached, so that its
        # questions to the terminal reach one.
        subprocess.run(["dtach", "-n", socket_path, "-r", "none", "/bin/sh", "-c",
                        'read go; exec "$0"', GAME],
                       env=self.x.env(WINDOWID=self.other_window), check=True, timeout=10)
        term = self.attach_with_dtach(socket_path)
        self.x.focus(self.other_window)
        term.send("go\r")
        term.wait_for_screen(LEVEL_SCREEN_BELOW_ITS_HEAD)
        term.send(" ")
        term.wait_for_screen(HELP_HEAD)
        self.assert_holds_inferred_after_left_shift_in(term, "the window WINDOWID names")

    def assert_holds_inferred_after_left_shift_in(self, term, window):
        """Left Shift held in a window not proven the game's shows nothing;
        the holds are inferred, so Shift+Tab stands for Left Shift. Ends the
        game."""
        self.key_down("Shift_L")
        self.assert_no_model_for_a_while(term, "Left Shift held in " + window)
        self.x.xdotool("keyup", "Shift_L")
        term.send("\x1b[Z")
        wait_for_grid(term, ["o O O", "O O O", "O O O"], "the model under Shift+Tab")
        term.send("\x1b")
        term.wait_for_screen(PROMPT)
        term.send("\r")
        term.finish()

    @unittest.skipUnless(shutil.which("dtach"), "needs dtach")
    def test_after_a_detach_the_first_window_is_the_games_no_more(self):
        # Started under dtach in a window of its own, then detached there and
        # re-attached elsewhere: at the start that window was the game's (its
        # owner an ancestor, through dtach's client), and is no more.
        socket_path = self.dtach_socket()
        first_window = self.x.new_window()
        self.x.own_window(first_window, os.getpid())
        first = TerminalCase.start(self, program=["dtach", "-c", socket_path, "-r", "none", GAME],
                                   env=self.x.env(WINDOWID=first_window))
        self.x.focus(first_window)
        first.wait_for_screen(LEVEL_SCREEN_BELOW_ITS_HEAD)
        first.send("\x1c")  # dtach's detach key, Ctrl+\
        self.assertEqual(first.finish(), 0, first.stderr())
        term = self.attach_with_dtach(socket_path)
        term.send(" ")
        term.wait_for_screen(HELP_HEAD)
        self.x.focus(first_window)
        self.assert_holds_inferred_after_left_shift_in(term, "the first window")

    def test_a_window_whose_owner_holds_the_games_terminal_is_the_games(self):
        # A terminal that is not among the game's ancestors but holds the
        # other side of its terminal, its window marked as that process's.
        window = self.x.new_window()
        # The game starts once the holder holds the terminal and owns the
        # window, as a terminal does before it starts a shell.
        term = self.start(program=["/bin/sh", "-c", 'read go; exec "$0"', GAME],
                          env=self.x.env(WINDOWID=window))
        holder = subprocess.Popen(["sleep", "600"], pass_fds=[term.master])
        self.addCleanup(holder.wait)
        self.addCleanup(holder.kill)
        self.x.own_window(window, holder.pid)
        self.x.focus(window)
        term.send("go\n")
        self.start_game(term)
        self.assert_left_shift_shows_the_model_then_end(term)

    def test_x_stopped_while_a_key_is_held_hands_the_hold_to_its_autorepeat(self):
        term = self.start()
        self.start_game(term)
        self.key_down("Right")
        term.send("\x1b[C")
        wait_for_grid(term, ["X x X", None, None], "the first step")
        self.x.server.send_signal(signal.SIGSTOP)
        self.addCleanup(self.x.server.send_signal, signal.SIGCONT)
        # X silent: the hold goes on as long as the terminal's autorepeat.
        repeats_until = time.monotonic() + 1.0
        while time.monotonic() < repeats_until:
            term.send("\x1b[C")
            time.sleep(0.04)
        painted = len(term.output)
        term.wait_for(lambda: b"\x1b[?2026l" in term.output[painted:], what="a repaint")
        self.assertEqual(cursor_moves(term), 1, "the held key stepped again")
        # The repeats over, the hold ends: a new press steps again.
        time.sleep(0.3)
        term.send("\x1b[C")
        wait_for_grid(term, ["X X x", None, None], "a second step once the hold has ended")
        self.x.server.send_signal(signal.SIGCONT)
        self.assert_ends_cleanly(term)

    def test_a_hung_server_at_the_start_or_none_at_all_plays_on_inferred_holds(self):
        self.x.server.send_signal(signal.SIGSTOP)
        self.addCleanup(self.x.server.send_signal, signal.SIGCONT)
        ways = {
            "a hung server": self.x.env(WINDOWID=self.window),
            "switched off": self.x.env(WINDOWID=self.window, QUORVEL_NO_X11="1"),
            "a remote display": dict(self.x.env(), DISPLAY="localhost" + self.x.display),
        }
        # The first look at X is awaited for 0.2 s at most: only a program
        # that waits for X much longer, or for good, misses this deadline.
        # How soon the screen comes is bench/x_key_probe.py's to measure.
        for way, env in ways.items():
            with self.subTest(way=way):
                term = TerminalCase.start(self, program=KEYS_TOOL, env=env)
                term.wait_for_screen("Key source: inferred holds", timeout=FIRST_SCREEN_DEADLINE_S)
                term.signal(signal.SIGTERM)
                self.assertEqual(term.finish(), -signal.SIGTERM)
                self.assertRestored(term)
        self.x.server.send_signal(signal.SIGCONT)


if __name__ == "__main__":
    unittest.main()
