"""The real game on a pseudo-terminal: every way in and out, in terminals
with the keyboard protocol, plain ones and silent ones."""

import contextlib
import functools
import os
import re
import resource
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from fake_terminal import (  # noqa: E402
    CLEAR,
    GAME,
    KEYS_TOOL,
    LEVEL_SCREEN_EASY,
    PROMPT,
    STAND_IN_HEAD,
    FakeTerminal,
    game_screen,
    parent_of,
    plain_environment,
    process_name,
    process_state,
    processor_seconds,
    unread_bytes,
    wait_stopped,
)

JOB_CONTROL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "job_control.py")


def timeless(screen):
    """A screen with the clock and the dots, which move on their own, blanked."""
    screen = re.sub(r"\t\t\d+ : \d\d\n", "\t\tCLOCK\n", screen)
    return re.sub(r"\n\n\.*\n\nEscape", "\n\nDOTS\n\nEscape", screen)


def grid(screen):
    """The three grid rows of a game screen, the clock cut off."""
    rows = screen.split("\n")[4:7]
    return [re.sub(r"\t\t.*", "", row).strip() for row in rows]


def wait_for_grid(term, rows, what, timeout=5.0):
    """Until the grid shows `rows` (None: any row)."""

    def shown():
        current = grid(term.screen(term.output))
        return len(current) == 3 and all(r is None or r == c for r, c in zip(rows, current))

    term.wait_for(shown, timeout, what)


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


def cursor_moves(term):
    """How often the cursor changed cell over all the game screens shown."""
    cells = []
    for painted in term.text().split(CLEAR)[1:]:
        rows = grid(term.screen(CLEAR + painted))
        for row_number, row in enumerate(rows):
            for column, cell in enumerate(row.split(" ")):
                if cell in ("x", "o"):
                    cells.append((row_number, column))
    return sum(1 for a, b in zip(cells, cells[1:]) if a != b)


def prose(size):
    """`size` bytes of pasted prose: words, spaces, punctuation and line ends.
    An odd number of spaces: played as keys, they would leave a cross
    toggled."""
    text = ("Switch the lights, then hold Shift. It is only a game; "
            "a paste is no key at all.\n") * (size // 60 + 1)
    text = text[:size]
    if text.count(" ") % 2 == 0:
        text = text[:-1] + ("x" if text.endswith(" ") else " ")
    return text


# Strings a terminal sends that hold spaces: a late XTVERSION answer, a title
# report, a colour answer ended by BEL, and the other string kinds.
TERMINAL_STRINGS = (
    "\x1bP>|tmux 3.3a\x1b\\",
    "\x1b]l my title\x1b\\",
    "\x1b]11;rgb:0000/0000/0000 \x07",
    "\x1b_G a b \x1b\\",
    "\x1b^ a b \x1b\\",
    "\x1bX a b \x1b\\",
)

# Where tmux or GNU screen runs the game, as their variables and TERM say.
MULTIPLEXERS = (
    {"TMUX": "/tmp/tmux-1000/default,4242,0"},
    {"STY": "4242.pts-3.host"},
    {"TERM": "screen-256color"},
    {"TERM": "tmux-256color"},
)


# No case takes half this long; one that does is stuck, and fails at once
# rather than holding the suite up.
CASE_TIMEOUT_S = 60


class BoundedCase(unittest.TestCase):
    """Every case fails after CASE_TIMEOUT_S, wherever it waits; and a
    failure says what the programs it ran did (see `accounts`)."""

    def setUp(self):
        def out_of_time(number, frame):
            raise AssertionError("the case ran for over %d s" % CASE_TIMEOUT_S)

        previous = signal.signal(signal.SIGALRM, out_of_time)
        signal.alarm(CASE_TIMEOUT_S)
        self.addCleanup(signal.signal, signal.SIGALRM, previous)
        self.addCleanup(signal.alarm, 0)

    # Each takes no argument and tells, in a few lines, what one program of
    # the case did so far (FakeTerminal.account): added as the case starts
    # them, and told with any failure, before the clean-ups end them.
    accounts = ()

    def account_for(self, tell):
        self.accounts = list(self.accounts) + [tell]

    def run_to_the_end(self, arguments, **options):
        """subprocess.run, its outcome told with a failure."""
        run = subprocess.run(arguments, **options)
        self.account_for(lambda: "%r: status %d, standard output %r, standard error %r" % (
            run.args, run.returncode, run.stdout, run.stderr))
        return run

    @contextlib.contextmanager
    def failures_told_with_accounts(self):
        """A failure inside gets, as notes, the accounts of the programs
        started inside."""
        first = len(self.accounts)
        try:
            yield
        except unittest.SkipTest:
            raise
        except Exception as failure:
            if not getattr(failure, "accounts_told", False):
                failure.accounts_told = True
                for number, tell in enumerate(self.accounts[first:], 1):
                    try:
                        told = tell()
                    except Exception as error:  # the account must not hide the failure
                        told = "(no account: %r)" % error
                    failure.add_note("---- what program %d of the case did ----\n%s" % (number, told))
            raise

    @contextlib.contextmanager
    def subTest(self, *arguments, **parameters):
        with super().subTest(*arguments, **parameters), self.failures_told_with_accounts():
            yield

    def run(self, result=None):
        method = getattr(self, self._testMethodName)

        @functools.wraps(method)
        def told():
            with self.failures_told_with_accounts():
                method()

        setattr(self, self._testMethodName, told)
        try:
            return super().run(result)
        finally:
            delattr(self, self._testMethodName)


class TerminalCase(BoundedCase):
    kind = "protocol"

    def start(self, **options):
        term = FakeTerminal(kind=options.pop("kind", self.kind), **options)
        self.addCleanup(term.close)
        self.account_for(term.account)
        return term

    def start_game(self, term):
        """From the level screen into the game at level 0."""
        term.wait_for_screen(term.level_screen_easy())
        term.wait_for_setup()
        term.tap("space")
        term.wait_for_screen("Escape to quit")

    def leave_with_escape(self, term, enter=True):
        term.tap("escape")
        term.wait_for_screen(PROMPT)
        if enter:
            term.send("\r")
        return term.finish()

    def assertRestored(self, term):
        self.assertEqual(term.restored(), [])

    def assert_prompt_waits_for_a_fresh_enter(self, term):
        """At the end prompt: nothing left over from play ends it, Enter does,
        with status 0 and the terminal as found."""
        term.wait_for_screen(PROMPT)
        time.sleep(0.4)
        self.assertIsNone(term.process.poll(), "the prompt ended without a fresh Enter")
        term.send("\r")
        self.assertEqual(term.finish(), 0)
        self.assertRestored(term)

    def stall_the_terminal(self, term):
        """The terminal stops reading while keys keep coming: each answered
        with a repaint, they fill its buffer until the game waits for room,
        and has waited for 0.3 s."""
        term.paused = True
        typing = threading.Event()

        def type_until_stalled():
            while not typing.is_set():
                term.send("\x1b[C\x1b[1;1:3C")
                time.sleep(0.005)

        typist = threading.Thread(target=type_until_stalled, daemon=True)
        typist.start()
        self.addCleanup(typing.set)
        waiting_since = None
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if process_state(term.game_pid()) == "S":
                waiting_since = waiting_since or time.monotonic()
                if time.monotonic() - waiting_since > 0.3:
                    break
            else:
                waiting_since = None
            time.sleep(0.01)
        typing.set()
        self.assertIsNotNone(waiting_since, "the game never waited for the terminal")

    def assert_interrupted_by(self, keys):
        """Typing `keys` in play ends the game as an interrupt, terminal restored."""
        term = self.start()
        self.start_game(term)
        term.send(keys)
        self.assertEqual(term.finish(), -signal.SIGINT)
        self.assertRestored(term)

    def assert_the_game_gives_back_and_dies(self, term, number):
        """`number` ends the game, which gives the terminal back itself: after
        its pop it asks for a reply, which the guardian's restore never does."""
        queries = term.queries
        term.signal(number)
        self.assertEqual(term.finish(), -number)
        self.assertGreater(term.queries, queries, "no reply asked for: not the game's own restore")
        self.assertRestored(term)

    def assert_nothing_left_for_the_shell(self, term):
        """After the game: no late reply waits to be typed into the shell, and
        the terminal is as found."""
        time.sleep(0.3)
        self.assertEqual(term.input_left(), b"")
        self.assertRestored(term)

    def assert_ends_cleanly(self, term):
        """Escape, then Enter at the prompt: status 0, the terminal as found."""
        self.assertEqual(self.leave_with_escape(term), 0)
        self.assertRestored(term)


class ProtocolTerminal(TerminalCase):
    def test_win_then_enter(self):
        term = self.start()
        term.wait_for_screen(term.level_screen_easy())
        term.wait_for_setup()
        # Level 3, "Very hard": presses at (0, 2), (1, 0) and (2, 2).
        for _ in range(3):
            term.tap("right")
        term.wait_for_screen("\t< 3  \n\n\tVery hard")
        term.tap("space")
        term.wait_for_screen("Tab to restart")
        for key in ["right", "right", "space", "down", "right", "space", "down", "right", "right"]:
            term.tap(key)
        before_win = term.screen()
        self.assertEqual(grid(before_win), ["O O O", "O O O", "O X x"])
        term.tap("space")
        term.wait_for_screen(PROMPT)
        screen = term.screen()
        self.assertTrue(screen.endswith("Tab to restart\nYou win !\n" + PROMPT), screen)
        self.assertEqual(grid(screen), ["O O O", "O O X", "O O o"])
        self.assertEqual(
            timeless(screen), timeless(game_screen("OOO", "OOX", "OOo")) + "You win !\n" + PROMPT
        )
        self.assert_prompt_waits_for_a_fresh_enter(term)

    def test_left_shift_shows_the_model_and_right_shift_does_nothing(self):
        term = self.start()
        term.wait_for_screen(term.level_screen_easy())
        term.wait_for_setup()
        term.tap("right")
        term.tap("space")
        term.wait_for_screen("Tab to restart")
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
            timeless(game_screen("XxX", "XXX", "XXX")) + "Game abort.\n" + PROMPT + "\n",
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
            wait_for_written(b"\tEasy")
            term.tap("space")
            wait_for_written(b"Escape to quit")
            term.tap("escape")
            wait_for_written(PROMPT.encode())
            term.send("\r")
            self.assertEqual(term.finish(), 0)
            written = os.pread(out.fileno(), 1 << 20, 0)
        self.assertIn(b"\tEasy", written)
        self.assertTrue(written.endswith(b"Game abort.\n" + PROMPT.encode()), written[-80:])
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
                last = term.output[term.output.rfind(b"\x1b[?2026h"):]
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
        term.tap("right", after=0.1)
        term.wait_for_screen("\t< 1 >\n\n\tMedium")
        # Another key's press ends the hold at once.
        term.tap("space")
        term.wait_for_screen("Tab to restart")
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
        term.wait_for_screen(STAND_IN_HEAD + "Try to resolve the puzzle !\n\nSelect your level")
        term.wait_for_setup()
        term.tap("space")
        term.wait_for_screen("Tab to restart")
        self.assertTrue(term.screen().startswith(STAND_IN_HEAD + "Try to resolve the puzzle !\n"),
                        term.screen())
        switches = grid(term.screen())
        term.press("shifttab")
        term.wait_for(lambda: grid(term.screen()) not in (None, switches), what="the model")
        self.assertTrue(term.screen().startswith(STAND_IN_HEAD), term.screen())
        self.assert_ends_cleanly(term)


class SilentTerminal(TerminalCase):
    kind = "silent"

    def test_falls_back_to_plain_bytes_promptly(self):
        term = self.start()
        term.wait_for_screen(term.level_screen_easy(), timeout=2)
        self.assertLess(time.monotonic() - term.started, 1.5)
        term.wait_for_setup()
        term.tap("space")
        term.wait_for_screen("Tab to restart")
        term.press("escape")
        term.wait_for_screen(PROMPT)
        term.send("\r")
        self.assertEqual(term.finish(), 0)
        self.assertRestored(term)


class ProtocolEdges(TerminalCase):
    """What an unlucky player meets on a terminal with the keyboard protocol."""

    def test_the_reply_to_the_last_query_is_read_before_the_game_ends(self):
        # A reply read by nobody would be typed into the shell, and run there.
        ways_out = {
            "Ctrl+C": lambda term: term.send("\x1b[99;5u"),
            "SIGTERM": lambda term: term.signal(signal.SIGTERM),
            "SIGHUP": lambda term: term.signal(signal.SIGHUP),
            "SIGINT": lambda term: term.signal(signal.SIGINT),
        }
        for name, way_out in ways_out.items():
            with self.subTest(way_out=name):
                term = self.start()
                self.start_game(term)
                term.reply_delay = 0.15  # the last query's answer is slow, not the start's
                way_out(term)
                self.assertLess(term.finish(), 0)
                self.assert_nothing_left_for_the_shell(term)

    def test_an_answer_that_came_while_the_game_was_held_up_still_counts(self):
        # The terminal answers at once, but the game is held up (stopped
        # here, as a busy machine may deschedule it) past the wait for the
        # answer: the answer waiting for it still counts; and where none
        # came, the game goes on without.
        def hold_the_game_up(term):
            # The game's group, the game and its guardian, stopped before the
            # answer goes: the game's own pid would take a look at /proc
            # first, which a busy machine can make last the whole wait.
            os.killpg(term.process.pid, signal.SIGSTOP)
            term.on_query = None  # the first query alone

            def go_on():
                time.sleep(0.5)  # the game held up past its 300 ms wait
                deadline = time.monotonic() + 5
                while (term.kind != "silent" and unread_bytes(term.slave) == 0
                       and time.monotonic() < deadline):
                    time.sleep(0.01)  # the answer is on its way to the game
                os.killpg(term.process.pid, signal.SIGCONT)

            threading.Thread(target=go_on, daemon=True).start()

        for kind, flags in (("protocol", 11), ("silent", 0)):
            with self.subTest(kind=kind):
                term = self.start(kind=kind, on_query=hold_the_game_up)
                term.wait_for_screen(term.level_screen_easy())
                term.wait_for_setup()
                self.assertEqual(term.flag_stack[-1], flags)
                term.signal(signal.SIGTERM)
                self.assertEqual(term.finish(), -signal.SIGTERM)
                self.assertRestored(term)

    def test_keys_in_the_legacy_encoding_are_taps(self):
        # A paste, or a key the terminal sends the old way: no release comes.
        term = self.start()
        self.start_game(term)
        term.send(" ")
        wait_for_grid(term, ["o O X", "O X X", "X X X"], "the pasted space's toggle")
        term.tap("right")
        wait_for_grid(term, ["O o X", None, None], "a move after it")
        self.assert_ends_cleanly(term)

    def test_a_terminal_that_sends_no_releases_stays_playable(self):
        # It answers the query but takes no event types from the push.
        term = self.start(accepted_flags=~2)
        term.wait_for_screen(term.level_screen_easy())
        term.wait_for_setup()
        term.tap("right", after=0.1)
        term.wait_for_screen("\t< 1 >\n\n\tMedium")
        term.tap("space")
        term.wait_for_screen("Tab to restart")
        term.tap("down")
        wait_for_grid(term, ["X X X", "x X X", None], "a move")
        self.assert_ends_cleanly(term)

    def test_a_key_whose_bytes_arrive_apart_is_still_that_key(self):
        term = self.start()
        self.start_game(term)
        for first, rest in (("\x1b", "[C"), ("\x1b[1;1", ":3C"), ("\x1b[", "57441;2u")):
            term.send(first)
            time.sleep(0.15)
            term.send(rest)
            time.sleep(0.05)
        wait_for_grid(term, ["O o O", "O O O", "O O O"], "the model under a split Left Shift")
        term.send("\x1b")
        time.sleep(0.15)
        term.send("[57441;1:3u")
        wait_for_grid(term, ["X x X", None, None], "the switches again")
        self.assertNotIn("Game abort.", term.screen())
        self.assert_ends_cleanly(term)

    def test_a_termination_ends_a_game_whose_terminal_stopped_reading(self):
        term = self.start()
        self.start_game(term)
        self.stall_the_terminal(term)
        game = term.game_pid()
        term.signal(signal.SIGTERM)
        # The game ends within about a second; its guardian, which leads the
        # session here, then tries its undo on the frozen terminal for a few
        # seconds more before it ends as the game did.
        gone = wait_until_gone(game, 3)
        self.assertTrue(gone, "the game did not end")
        self.assertEqual(term.finish(timeout=guardian_write_limit + 3), -signal.SIGTERM)
        self.assertEqual(term.settings_now(), term.settings_before)

    def test_fields_out_of_range_mean_nothing(self):
        term = self.start()
        self.start_game(term)
        for void in ("\x1b[32;4294967297u", "\x1b[1;4294967297C", "\x1b[32;1:4u",
                     "\x1b[32;1:0u", "\x1b[32;1:9u", "\x1b[32;0u", "\x1b[4294967328u"):
            term.send(void)
        time.sleep(0.1)
        term.tap("down")
        wait_for_grid(term, ["X X X", "x X X", "X X X"], "the one real move alone")
        self.assert_ends_cleanly(term)

    def test_a_paste_toggles_nothing_and_holds_ctrl_c_back_no_longer_than_it_is_read(self):
        # Bracketed where the terminal can, plain text where it cannot. How
        # soon Ctrl+C ends the game is bench/paste_probe.py's to measure; here
        # it must not wait for the paste to be played (seconds to minutes).
        ctrl_c = {"protocol": "\x1b[99;5u", "plain": "\x03"}
        for kind in ("protocol", "plain"):
            for bracketed in (True, False):
                for kib in (1, 4, 16, 64):
                    with self.subTest(kind=kind, bracketed=bracketed, kib=kib):
                        term = self.start(kind=kind, bracketed_paste=bracketed)
                        self.start_game(term)
                        self.assertEqual(term.brackets_pastes, bracketed)
                        if bracketed:
                            # Bracketed, even a paste too short to tell from
                            # typing is dropped.
                            term.paste(" ")
                        term.paste(prose(kib * 1024))
                        term.tap("down")
                        wait_for_grid(term, ["X X X", "x X X", "X X X"], "the move alone")
                        term.paste(prose(kib * 1024))
                        term.send(ctrl_c[kind])
                        self.assertEqual(term.finish(), -signal.SIGINT, term.stderr())
                        self.assertEqual(grid(term.screen()), ["X X X", "x X X", "X X X"])
                        self.assertRestored(term)

    def test_strings_from_the_terminal_are_no_keys(self):
        for kind in ("protocol", "plain"):
            with self.subTest(kind=kind):
                term = self.start(kind=kind)
                self.start_game(term)
                for string in TERMINAL_STRINGS:
                    term.send(string)
                term.tap("down")
                wait_for_grid(term, ["X X X", "x X X", "X X X"], "the move alone")
                # Never ended: dropped while its bytes come, and what follows acts.
                term.send("\x1b]l a title never ended ")
                term.tap("right")
                wait_for_grid(term, ["X X X", "X x X", "X X X"], "the move after it")
                term.send("\x1bP>|a reply never ended ")
                time.sleep(0.7)
                term.tap("space")
                wait_for_grid(term, ["X O X", "O o O", "X O X"], "the toggle after a pause")
                self.assert_ends_cleanly(term)

    def test_a_long_burst_loses_no_press(self):
        term = self.start()
        self.start_game(term)
        term.send("\x1b[C\x1b[1;1:3C" * 100)
        term.wait_for(lambda: cursor_moves(term) >= 100, timeout=10, what="a hundred moves")
        time.sleep(0.1)
        self.assertEqual(cursor_moves(term), 100)
        wait_for_grid(term, ["X x X", None, None], "the cursor a hundred cells on")
        self.assert_ends_cleanly(term)

    def test_ctrl_c_behind_a_long_burst_does_not_wait_for_it(self):
        # The burst's presses are played a few milliseconds apart; Ctrl+C,
        # Ctrl+\ and Ctrl+Z are acted on as soon as they are read.
        term = self.start()
        self.start_game(term)
        term.send("\x1b[C\x1b[1;1:3C" * 300 + "\x1b[99;5u")
        self.assertEqual(term.finish(), -signal.SIGINT, term.stderr())
        self.assertLess(cursor_moves(term), 150, "Ctrl+C waited for the burst to be played")
        self.assertRestored(term)

    def test_the_end_prompt_ends_on_enter_whatever_mode_the_terminal_was_in(self):
        # Another program left flags that send Enter as "\x1b[13u".
        term = self.start(found_flags=8)
        self.start_game(term)
        term.tap("escape")
        term.wait_for_screen(PROMPT)
        term.wait_for(lambda: term.flag_stack[-1] == 0, what="plain keys for the prompt")
        term.press("enter")
        self.assertEqual(term.finish(), 0)
        self.assertRestored(term)

    def test_ctrl_c_at_the_end_prompt_ends_the_program(self):
        # The terminal is given back before the prompt: Ctrl+C is the line
        # discipline's SIGINT again, and the program ends by it.
        for kind in ("protocol", "plain"):
            with self.subTest(kind=kind):
                term = self.start(kind=kind)
                self.start_game(term)
                term.tap("escape")
                term.wait_for_screen(PROMPT)
                term.wait_until_as_found("the restore before the prompt")
                term.send("\x03")
                self.assertEqual(term.finish(), -signal.SIGINT)
                self.assertRestored(term)

    def test_a_signal_at_the_end_prompt_gives_back_the_mode_found(self):
        term = self.start(found_flags=8)
        self.start_game(term)
        term.tap("escape")
        term.wait_for(lambda: term.flag_stack[-1] == 0 and PROMPT in term.screen(term.output),
                      what="the end prompt in plain keys")
        term.signal(signal.SIGTERM)
        self.assertEqual(term.finish(), -signal.SIGTERM)
        self.assertRestored(term)


class PlainEdges(TerminalCase):
    kind = "plain"

    def test_the_reply_to_the_start_query_is_read_before_a_signal_ends_the_game(self):
        term = self.start(reply_delay=0.2)
        term.wait_for(lambda: term.queries > 0, what="the query")
        term.signal(signal.SIGTERM)
        self.assertEqual(term.finish(), -signal.SIGTERM)
        self.assert_nothing_left_for_the_shell(term)

    def test_a_mouse_report_types_no_keys(self):
        # A terminal left with mouse reporting on by a program that crashed:
        # a click is a report of six bytes (X10), or a sequence (SGR, urxvt),
        # and none of them a key. The X10 button byte of a left click is a space.
        term = self.start()
        self.start_game(term)
        term.tap("down")
        wait_for_grid(term, ["X X X", "x X X", "X X X"], "a move")
        for click in ("\x1b[M !!\x1b[M#!!", "\x1b[<0;5;5M\x1b[<0;5;5m", "\x1b[32;5;5M"):
            term.send(click)
            time.sleep(0.3)
        term.tap("right")
        wait_for_grid(term, ["X X X", "X x X", "X X X"], "the next move")
        self.assertEqual(grid(term.screen()), ["X X X", "X x X", "X X X"], "a click toggled")
        self.assert_ends_cleanly(term)

    def test_alt_with_a_key_is_that_key(self):
        # Meta sent as an Escape prefix (rxvt-unicode, xterm's metaSendsEscape):
        # an Escape byte and then a key's own bytes are that key with Alt, as
        # on Windows the key reads down while Alt is held with it.
        term = self.start()
        self.start_game(term)
        term.send("\x1b\x1b[C")  # Alt+Right
        wait_for_grid(term, ["X x X", None, None], "Alt+Right's move")
        term.send("\x1b ")  # Alt+Space
        wait_for_grid(term, ["O o O", "X O X", None], "Alt+Space's toggle")
        term.send("\x1b\x1b[Z")  # Alt+Shift+Tab: here, Shift+Tab stands for Left Shift
        wait_for_grid(term, ["O o O", "O O O", "O O O"], "the model under Alt+Shift+Tab")
        wait_for_grid(term, ["O o O", "X O X", None], "the switches again", timeout=2)
        self.assertNotIn("Game abort.", term.screen())
        self.assert_ends_cleanly(term)

    def test_escape_then_a_key_a_moment_later_is_escape_then_that_key(self):
        # Terminals write Alt with a key in one write: an Escape alone in its
        # read and a key in the next are two keys.
        for key, rest in (("enter", "ends the prompt"), ("right", "moves nothing")):
            with self.subTest(key=key):
                term = self.start()
                self.start_game(term)
                term.press("escape")
                time.sleep(0.1)
                term.press(key)
                term.wait_for_screen("Game abort.\n" + PROMPT)
                if key == "enter":
                    self.assertEqual(term.finish(), 0, term.stderr())
                else:
                    self.assertEqual(grid(term.screen()), ["x X X", "X X X", "X X X"])
                    self.assert_prompt_waits_for_a_fresh_enter(term)
                self.assertRestored(term)

    def test_inside_a_multiplexer_a_lone_escape_is_the_key_at_once(self):
        # tmux and GNU screen write each key whole: an Escape byte that ends
        # a read is no split arrow's start there.
        for more in MULTIPLEXERS:
            with self.subTest(**more):
                term = self.start(env=plain_environment(**more))
                self.start_game(term)
                term.send("\x1b")
                time.sleep(0.15)
                term.send("[C")
                term.wait_for_screen("Game abort.\n" + PROMPT)
                self.assertEqual(grid(term.screen()), ["x X X", "X X X", "X X X"])
                self.assert_prompt_waits_for_a_fresh_enter(term)

    def test_an_arrow_whose_bytes_arrive_apart_is_no_escape(self):
        term = self.start()
        self.start_game(term)
        term.send("\x1b")
        time.sleep(0.15)
        term.send("[C")
        wait_for_grid(term, ["X x X", None, None], "the split arrow's move")
        self.assertNotIn("Game abort.", term.screen())
        self.assert_ends_cleanly(term)


def limit_file_size():
    resource.setrlimit(resource.RLIMIT_FSIZE, (300, 300))


class OutputFailures(TerminalCase):
    """Output that cannot be written: one sentence, a failure status, the
    terminal as found."""

    def assert_failed_with_a_sentence(self, term):
        self.assertEqual(term.finish(), 1)
        message = term.stderr()
        self.assertEqual(message.count("\n"), 1, message)
        self.assertIn("standard output", message)
        self.assertRestored(term)

    def test_a_full_device(self):
        with open("/dev/full", "wb") as full:
            term = self.start(stdout=full)
            self.assert_failed_with_a_sentence(term)

    def test_a_file_over_the_size_limit(self):
        with tempfile.TemporaryFile() as out:
            term = self.start(stdout=out, in_child=limit_file_size)
            term.wait_for_setup()
            term.tap("space")
            self.assert_failed_with_a_sentence(term)

    def test_a_closed_standard_output(self):
        term = self.start(in_child=lambda: os.close(1))
        self.assert_failed_with_a_sentence(term)
        self.assertEqual(term.queries, 0)

    def test_all_three_standard_descriptors_closed(self):
        def close_all():
            for fd in (0, 1, 2):
                os.close(fd)

        term = self.start(in_child=close_all)
        self.assertEqual(term.finish(), 1)
        self.assertEqual(term.queries, 0)
        self.assertRestored(term)

    def test_a_failing_case_tells_what_the_game_did(self):
        # Its status, its standard error and the screen, so that a rare
        # fault can be told from a slow machine.
        class Failing(TerminalCase):
            def test_after_the_game_ended(inner):
                term = inner.start(in_child=lambda: os.close(1))
                term.finish()
                inner.fail("on purpose")

            def test_while_it_plays(inner):
                for kind in ("protocol", "plain"):
                    with inner.subTest(kind=kind):
                        term = inner.start(kind=kind)
                        inner.start_game(term)
                        inner.assertEqual(kind, "protocol", "on purpose")

        result = unittest.TestResult()
        unittest.defaultTestLoader.loadTestsFromTestCase(Failing).run(result)
        signal.alarm(CASE_TIMEOUT_S)  # the inner cases' clean-up stopped this one's
        told = dict((case.id().rsplit(".", 1)[-1], text) for case, text in result.failures)
        self.assertEqual(len(result.failures), 2, result.failures)
        ended = told["test_after_the_game_ended"]
        self.assertIn("exited with status 1", ended)
        self.assertIn("standard error: 'quorvel: standard output is closed", ended)
        playing = told["test_while_it_plays (kind='plain')"]
        self.assertIn("still running", playing)
        self.assertIn("last screen:\n" + "QUORVEL !", playing)
        self.assertIn("Tab to restart", playing)
        # The account is the failing subtest's own program's.
        self.assertEqual(playing.count("what program"), 1, playing)


def signals_in(pid, field):
    """The signals a process ignores ("SigIgn") or catches ("SigCgt") now."""
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(field + ":"):
                mask = int(line.split()[1], 16)
                return {number for number in range(1, 65) if mask & (1 << (number - 1))}
    raise AssertionError("no %s for process %d" % (field, pid))


class Inherited(TerminalCase):
    """What the game is started with, by nohup, a shell's `&` or a limit,
    it honours."""

    # Each started by sh, which leads the session and keeps the game in its
    # own group: sh's trap as nohup does it, and a non-interactive shell's
    # `&`, whose command ignores SIGINT and SIGQUIT (its standard input,
    # /dev/null by default there, put back on the terminal).
    ignoring = (
        ("nohup", ["/bin/sh", "-c", 'trap "" HUP; "$0"; exit $?', GAME], {signal.SIGHUP}),
        ("sh &", ["/bin/sh", "-c", 'exec 3<&0; "$0" <&3 3<&- & wait $!', GAME],
         {signal.SIGINT, signal.SIGQUIT}),
    )

    def assert_ignored_not_caught(self, game, ignored, when):
        self.assertLessEqual(ignored, signals_in(game, "SigIgn"), "no longer ignored " + when)
        self.assertEqual(ignored & signals_in(game, "SigCgt"), set(), "caught " + when)

    def test_a_signal_ignored_at_start_stays_ignored_and_goes_back_as_found(self):
        for how, program, ignored in self.ignoring:
            with self.subTest(how=how):
                term = self.start(program=program)
                self.start_game(term)
                game = term.game_pid()
                self.assert_ignored_not_caught(game, ignored, "in play")
                # The others the game still acts on.
                self.assertIn(signal.SIGTERM, signals_in(game, "SigCgt"))
                # Ctrl+C and Ctrl+\ typed as key events, and as the signal
                # itself, end nothing that ignores them.
                for number in ignored:
                    os.kill(game, number)
                    if number == signal.SIGINT:
                        term.send("\x1b[99;5u")
                    if number == signal.SIGQUIT:
                        term.send("\x1b[92;5u")
                term.tap("right")
                wait_for_grid(term, ["X x X", None, None], "a move after the ignored signals")
                self.assertIsNone(term.process.poll(), "ended by a signal it was to ignore")
                term.tap("escape")
                term.wait_for_screen(PROMPT)
                term.wait_until_as_found("the restore before the prompt")
                self.assert_ignored_not_caught(game, ignored, "at the end prompt")
                self.assertNotIn(signal.SIGTERM, signals_in(game, "SigCgt") | signals_in(
                    game, "SigIgn"), "SIGTERM not back at its default")
                term.send("\r")
                self.assertEqual(term.finish(), 0, term.stderr())
                self.assertRestored(term)

    def test_with_too_few_descriptors_to_guard_the_terminal_it_says_so_and_leaves_it(self):
        # The game needs its three standard descriptors, its own of the
        # terminal, a pipe to wake its waits and one to tell the guardian of
        # its death: 8. With fewer it takes nothing it could not give back.
        for limit in (4, 5, 6, 7):
            with self.subTest(limit=limit):
                term = self.start(in_child=lambda: resource.setrlimit(
                    resource.RLIMIT_NOFILE, (limit, limit)))
                try:
                    status = term.finish()
                except subprocess.TimeoutExpired:
                    self.fail("still running after 5 s, showing %r"
                              % term.screen(term.output)[:120])
                message = term.stderr()
                self.assertEqual(status, 1, message)
                self.assertEqual(message.count("\n"), 1, message)
                self.assertIn("file descriptors", message)
                self.assertEqual(term.queries, 0, "asked the terminal: " + message)
                self.assertEqual(term.text(), b"", message)
                self.assertRestored(term)
        # With 8 it plays, guarded.
        term = self.start(in_child=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (8, 8)))
        self.start_game(term)
        self.assertEqual(len(term.game_processes()), 2, "no guardian beside the game")
        term.signal(signal.SIGKILL)
        self.assertEqual(term.process.wait(5), -signal.SIGKILL)
        term.wait_until_as_found("the guardian's restore", timeout=1)
        term.finish()
        self.assertRestored(term)


def hold_until_cleanup(case, pid):
    """Stops a process, and continues it at the case's end at the latest."""

    def let_go():
        try:
            os.kill(pid, signal.SIGCONT)
        except ProcessLookupError:
            pass

    os.kill(pid, signal.SIGSTOP)
    case.addCleanup(let_go)
    case.assertTrue(wait_stopped(pid), "process %d was not held" % pid)


class ShellJobCase(TerminalCase):
    """The game as a job of a shell (job_control.py plays the shell), in the
    shell's session but not its group, so the game's group is not orphaned
    and a stop can be continued. The shell leads its session (xterm), or,
    where `shell_leads_its_session` is False, runs in a group of its own
    below a leader that is no shell (kitty's launcher, sudo)."""

    shell_leads_its_session = True

    def start(self, **options):
        if not self.shell_leads_its_session and not getattr(self, "starting_a_job", False):
            self.skipTest("no shell in this case, so nothing for the shell's place to change")
        return super().start(**options)

    def start_job(self, how, program=None, stay=False, **options):
        commands_read, self.commands = os.pipe()
        self.status, status_write = os.pipe()
        self.starting_a_job = True
        term = self.start(
            program=[sys.executable, JOB_CONTROL, how] + (["--stay"] if stay else [])
            + ([] if self.shell_leads_its_session else ["--under-a-launcher"])
            + [str(commands_read), str(status_write)] + (program or [GAME]),
            pass_fds=(commands_read, status_write),
            **options,
        )
        self.starting_a_job = False
        os.close(commands_read)
        os.close(status_write)
        self.addCleanup(os.close, self.commands)
        self.addCleanup(os.close, self.status)
        self.statuses = b""
        self.statuses_taken = []
        self.account_for(self.shell_account)
        return term

    def shell_account(self):
        """The job's changes of state the shell told, taken or not."""
        while select.select([self.status], [], [], 0)[0]:
            data = os.read(self.status, 100)
            if not data:
                break
            self.statuses += data
        return "the shell told: %r, and %r not taken yet" % (self.statuses_taken, self.statuses)

    def command(self, line):
        os.write(self.commands, (line + "\n").encode())

    def end_shell(self):
        """A shell started with stay=True leaves once its commands end."""
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, self.commands)
        os.close(null)

    def next_status(self, timeout=5.0):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.statuses:
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self.status], [], [], max(left, 0))
            if not ready:
                self.fail("the job did not change state in %.0f s" % timeout)
            self.statuses += os.read(self.status, 100)
        line, self.statuses = self.statuses.split(b"\n", 1)
        self.statuses_taken.append(line.decode())
        return line.decode()

    def shell_pid(self, term):
        if self.shell_leads_its_session:
            return term.process.pid
        deadline = time.monotonic() + 5
        while not children_of(term.process.pid):
            self.assertLess(time.monotonic(), deadline, "the launcher started no shell")
            time.sleep(0.01)
        return children_of(term.process.pid)[0]

    def job_pid(self, term):
        """The job's first process, the game itself unless a program was given."""
        return children_of(self.shell_pid(term))[0]

    def stop_from_outside_and_take_the_shell_back(self, term):
        """SIGSTOP from another terminal: the shell sees the job stopped,
        takes the terminal back and sets its line editor's modes. Returns the
        game and those modes, as the terminal reports them."""
        game = self.job_pid(term)
        os.kill(game, signal.SIGSTOP)
        self.assertEqual(self.next_status(), "stopped %d" % signal.SIGSTOP)
        shell_modes = list(term.settings_before)
        shell_modes[3] &= ~(termios.ICANON | termios.ECHO)
        shell_modes[6] = list(shell_modes[6])
        shell_modes[6][termios.VMIN] = 1
        termios.tcsetattr(term.slave, termios.TCSANOW, shell_modes)
        return game, term.settings_now()

    def suspend_by(self, term, how):
        """Ctrl+Z as the terminal sends it, or SIGTSTP from outside: the game
        gives the terminal back and stops, and the shell sees it stopped."""
        if how == "event":
            term.send("\x1b[122;5u")
        elif how == "byte":
            term.send("\x1a")
        else:
            os.kill(self.job_pid(term), signal.SIGTSTP)
        # A shell sees a stop, whichever stop signal it was.
        self.assertIn(self.next_status(), ["stopped %d" % signal.SIGTSTP,
                                           "stopped %d" % signal.SIGSTOP])
        term.wait_until_as_found("the restore before the stop")


class JobControl(ShellJobCase):
    """The game as a job of a shell: suspended and continued, started in the
    background, killed while suspended."""

    def test_ctrl_z_stops_and_fg_goes_on_playing(self):
        for kind, how in (("protocol", "event"), ("protocol", "signal"), ("plain", "byte")):
            with self.subTest(kind=kind, how=how):
                term = self.start_job("fg", kind=kind)
                self.start_game(term)
                term.tap("down")
                wait_for_grid(term, [None, "x X X", None], "move")
                pushes = term.pushes
                self.suspend_by(term, how)
                before = term.text()
                self.command("fg")
                term.wait_for_setup()
                self.assertEqual(term.pushes, pushes + (kind == "protocol"))
                # The screen is painted again, and play goes on.
                term.wait_for(lambda: len(term.output) > len(before) + 100, what="a repaint")
                term.tap("space")
                wait_for_grid(term, ["O X X", "o O X", "O X X"], "play after fg")
                self.assertEqual(self.leave_with_escape(term), 0)
                self.assertEqual(self.next_status(), "exited 0")
                self.assertRestored(term)

    def test_started_in_the_background_it_waits_for_the_foreground(self):
        term = self.start_job("bg")
        self.assertEqual(self.next_status(), "stopped %d" % signal.SIGTTOU)
        # Nothing was asked of the terminal, nothing changed on it.
        self.assertEqual(term.queries, 0)
        self.assertEqual(term.settings_now(), term.settings_before)
        self.command("fg")
        self.start_game(term)
        self.assertEqual(self.leave_with_escape(term), 0)
        self.assertEqual(self.next_status(), "exited 0")
        self.assertRestored(term)

    def test_kill_ends_a_suspended_game(self):
        # bash's `kill %1`: SIGTERM, then SIGCONT, the job still in the background.
        term = self.start_job("fg")
        self.start_game(term)
        self.suspend_by(term, "event")
        self.command("kill")
        self.assertEqual(self.next_status(), "signaled %d" % signal.SIGTERM)
        self.assertRestored(term)
        self.assertEqual(term.input_left(), b"")

    def test_killed_after_a_stop_from_outside_it_leaves_the_shell_its_own(self):
        # SIGSTOP from another terminal; the shell takes the terminal back and
        # sets its line editor's modes; the player types at it; `kill %1`.
        term = self.start_job("fg")
        self.start_game(term)
        _, shell_modes = self.stop_from_outside_and_take_the_shell_back(term)
        term.send("ls")
        time.sleep(0.1)
        queries = term.queries
        self.command("kill")
        self.assertEqual(self.next_status(), "signaled %d" % signal.SIGTERM)
        # Nothing changes on the terminal once the game's processes are gone.
        term.wait_for(lambda: term.game_processes() == [], what="the game's processes gone")
        term.take_everything_written()
        # The game's own modes are gone; the shell's settings and typing stay.
        self.assertEqual(term.settings_now(), shell_modes)
        self.assertEqual(term.input_left(), b"ls")
        self.assertEqual(term.queries, queries, "a query whose answer the shell would read")
        self.assertEqual(term.flag_stack, term.flag_stack_before)
        self.assertTrue(term.cursor_visible)
        self.assertFalse(term.brackets_pastes)
        self.assertEqual(term.game_processes(), [])

    def test_killed_after_a_stop_from_outside_it_gives_its_own_modes_back_itself(self):
        # As above, with the shell living on and the guardian held stopped
        # all along: whatever goes back, the game gave back from the
        # background, to the shell it found there.
        term = self.start_job("fg", stay=True)
        self.start_game(term)
        game = self.job_pid(term)
        guardian = [pid for pid in term.game_processes() if pid != game][0]
        hold_until_cleanup(self, guardian)
        _, shell_modes = self.stop_from_outside_and_take_the_shell_back(term)
        self.command("kill")
        self.assertEqual(self.next_status(), "signaled %d" % signal.SIGTERM)
        term.wait_for(lambda: term.cursor_visible and term.flag_stack == term.flag_stack_before,
                      what="the game's own undo behind the shell", timeout=2)
        self.assertEqual(term.settings_now(), shell_modes)
        self.end_shell()

    def test_suspended_then_continued_in_the_background_it_waits_for_fg(self):
        term = self.start_job("fg")
        self.start_game(term)
        term.tap("down")
        wait_for_grid(term, [None, "x X X", None], "a move")
        self.suspend_by(term, "event")
        os.killpg(self.job_pid(term), signal.SIGCONT)  # `bg`
        self.assertEqual(self.next_status(), "stopped %d" % signal.SIGTTOU)
        term.wait_until_as_found("the terminal still given back")
        self.command("fg")
        term.wait_for_setup()
        term.tap("space")
        wait_for_grid(term, ["O X X", "o O X", "O X X"], "play after fg")
        self.assertEqual(self.leave_with_escape(term), 0)
        self.assertEqual(self.next_status(), "exited 0")
        self.assertRestored(term)



class NoShell(ShellJobCase):
    """Started with no shell to continue it: by a terminal itself (`xterm -e`,
    a menu entry, `ssh -t host quorvel`), where the game leads its session, or
    left in the background by a shell that is gone. Its process group is
    orphaned: a stop there would be for good."""

    def test_ctrl_z_where_nobody_could_continue_the_game_does_not_stop_it(self):
        # The game leading its session, on both kinds of terminal, and run by
        # a non-interactive sh that leads it instead (no job control there).
        cases = (
            ("protocol", "event", None),
            ("protocol", "signal", None),
            ("plain", "byte", None),
            ("protocol", "event", ["/bin/sh", "-c", GAME + "; exit $?"]),
        )
        for kind, how, program in cases:
            with self.subTest(kind=kind, how=how, under_sh=program is not None):
                term = self.start(kind=kind, program=program)
                self.start_game(term)
                game = term.game_pid()
                pushes = term.pushes
                if how == "event":
                    term.send("\x1b[122;5u")
                elif how == "byte":
                    term.send("\x1a")
                else:
                    os.kill(game, signal.SIGTSTP)
                time.sleep(0.3)
                self.assertNotIn(process_state(game), ("T", "t"), "stopped for good")
                # Not even given back and set up again: play simply goes on.
                self.assertEqual(term.pushes, pushes)
                term.tap("right")
                wait_for_grid(term, ["X x X", None, None], "a move after Ctrl+Z")
                term.tap("space")
                wait_for_grid(term, ["O o O", "X O X", None], "a toggle after Ctrl+Z")
                self.assertEqual(self.leave_with_escape(term), 0)
                self.assertRestored(term)

    def test_a_signal_to_the_process_the_terminal_started_ends_the_game(self):
        # Where the game led its session, that process is now its guardian,
        # and a window's close (SIGHUP) or a kill of the pid the terminal
        # knows is meant for the game; the session ends as the game did.
        # Signals that end nothing may come first (a resize told by `kill
        # -WINCH`, a stop request the game cannot obey): play goes on, and
        # the next signal still reaches the game.
        for number, to_group, first in ((signal.SIGTERM, False, ()), (signal.SIGHUP, False, ()),
                                        (signal.SIGHUP, True, ()), (signal.SIGINT, False, ()),
                                        (signal.SIGTERM, False, (signal.SIGWINCH, signal.SIGTSTP))):
            with self.subTest(signal=signal.Signals(number).name, to_group=to_group,
                              first=[signal.Signals(n).name for n in first]):
                term = self.start()
                self.start_game(term)
                for harmless in first:
                    os.kill(term.process.pid, harmless)
                    time.sleep(0.1)
                if first:
                    term.tap("right")
                    wait_for_grid(term, ["X x X", None, None], "a move after those signals")
                if to_group:
                    os.killpg(term.process.pid, number)
                else:
                    os.kill(term.process.pid, number)
                self.assertEqual(term.finish(), -number)
                self.assertRestored(term)

    def test_its_terminal_hung_up_the_game_ends_by_the_hangup_wherever_it_waits(self):
        # The window closed, or the ssh connection lost: the kernel tells the
        # session's leader alone, and on the level screen and at the end
        # prompt nothing else would ever end a game that polls without
        # pause.
        for moment in ("level screen", "play", "end prompt"):
            with self.subTest(moment=moment):
                term = self.start()
                term.wait_for_screen(term.level_screen_easy())
                term.wait_for_setup()
                if moment != "level screen":
                    term.tap("space")
                    term.wait_for_screen("Escape to quit")
                if moment == "end prompt":
                    term.tap("escape")
                    term.wait_for_screen(PROMPT)
                processes = term.game_processes()
                term.hang_up()
                # At the prompt the hangup also ends the input it waits on,
                # which may be seen first, as at any end of input.
                ways = (-signal.SIGHUP, 0) if moment == "end prompt" else (-signal.SIGHUP,)
                self.assertIn(term.process.wait(5), ways)
                for pid in processes:
                    self.assertTrue(wait_until_gone(pid, 2), "a process of the game lives on")

    def test_its_guardian_killed_the_game_gives_back_and_ends(self):
        # The guardian leads the session: its death takes the session away
        # from the game, which is then told as by a hangup.
        term = self.start()
        self.start_game(term)
        game = term.game_pid()
        os.kill(term.process.pid, signal.SIGKILL)
        self.assertEqual(term.process.wait(5), -signal.SIGKILL)
        self.assertTrue(wait_until_gone(game, 2), "the game plays on in a session it lost")
        term.wait_until_as_found("the game's own restore", timeout=1)
        term.finish()
        self.assertRestored(term)

    def test_the_undo_is_written_before_the_session_ends(self):
        # Over `ssh -t host quorvel`, sshd hangs the terminal up as soon as
        # the process it started has ended: after a kill -9, the undo must be
        # on the terminal by then.
        for kind in ("protocol", "plain"):
            with self.subTest(kind=kind):
                term = self.start(kind=kind)
                self.start_game(term)
                game = term.game_pid()
                # However slow the game's other processes are to run after
                # the kill: held stopped a while here.
                others = [pid for pid in term.game_processes() if pid != game]
                for pid in others:
                    os.kill(pid, signal.SIGSTOP)
                os.kill(game, signal.SIGKILL)
                try:
                    term.process.wait(0.5)
                    term.hang_up()  # the session ended with the game
                except subprocess.TimeoutExpired:
                    pass
                for pid in others:
                    os.kill(pid, signal.SIGCONT)
                self.assertEqual(term.process.wait(5), -signal.SIGKILL)
                if term.master is not None:
                    term.hang_up()
                self.assertEqual(term.differences(), [])

    def test_started_where_nobody_can_bring_it_forward_it_says_so_and_ends(self):
        # `(quorvel &)` from an interactive shell: the subshell leaves the game
        # in a background group of its own and is gone.
        with tempfile.TemporaryDirectory() as folder:
            status_file = os.path.join(folder, "status")
            term = self.start_job(
                "fg",
                program=["/bin/sh", "-c", '(sleep 0.3; "$0"; echo $? >"$1") &', GAME,
                         status_file],
                stay=True,
            )
            self.assertEqual(self.next_status(), "exited 0")  # the subshell's starter
            deadline = time.monotonic() + 5
            while not os.path.exists(status_file) or not open(status_file).read():
                self.assertLess(time.monotonic(), deadline, "the game never ended")
                time.sleep(0.05)
            self.assertEqual(open(status_file).read().strip(), "1")
        self.end_shell()
        term.finish()
        message = term.stderr()
        self.assertEqual(message.count("\n"), 1, message)
        self.assertIn("background", message)
        # It asked nothing of the terminal and changed nothing on it.
        self.assertEqual(term.queries, 0)
        self.assertRestored(term)


class Guardian(ShellJobCase):
    """SIGKILL gives the game no chance to restore: its guardian does."""

    # The terminal keeps reading until the guardian is done: `finish` stops
    # it, so it comes last.
    def assert_given_back_after_sigkill(self, term):
        killed = time.monotonic()
        term.signal(signal.SIGKILL)
        self.assertEqual(term.process.wait(5), -signal.SIGKILL)
        term.wait_until_as_found("the guardian's restore", timeout=0.5)
        self.assertLess(time.monotonic() - killed, 0.6)
        term.finish()
        self.assertRestored(term)

    def assert_nothing_written_after_sigkill(self, term):
        before = len(term.text())
        term.signal(signal.SIGKILL)
        self.assertEqual(term.process.wait(5), -signal.SIGKILL)
        term.wait_for(lambda: term.game_processes() == [], what="the game's processes gone")
        term.take_everything_written()
        self.assertEqual(term.text()[before:], b"")
        term.finish()
        self.assertRestored(term)

    def test_sigkill_in_play(self):
        for kind in ("protocol", "plain"):
            with self.subTest(kind=kind):
                term = self.start(kind=kind)
                self.start_game(term)
                self.assert_given_back_after_sigkill(term)

    def test_sigkill_at_the_level_screen(self):
        term = self.start()
        term.wait_for_screen(term.level_screen_easy())
        term.wait_for_setup()
        self.assert_given_back_after_sigkill(term)

    def test_sigkill_with_the_end_prompt_in_plain_keys(self):
        term = self.start(found_flags=8)
        self.start_game(term)
        term.tap("escape")
        term.wait_for(lambda: term.flag_stack[-1] == 0 and PROMPT in term.screen(term.output),
                      what="the end prompt in plain keys")
        self.assert_given_back_after_sigkill(term)

    def test_sigkill_while_suspended_writes_nothing(self):
        term = self.start_job("fg")
        self.start_game(term)
        self.suspend_by(term, "event")
        before = len(term.text())
        os.kill(self.job_pid(term), signal.SIGKILL)
        self.assertEqual(self.next_status(), "signaled %d" % signal.SIGKILL)
        term.wait_for(lambda: term.game_processes() == [], what="the game's processes gone")
        term.take_everything_written()
        self.assertEqual(term.text()[before:], b"")
        self.assertRestored(term)

    def test_sigkill_at_the_end_prompt_writes_nothing(self):
        term = self.start()
        self.start_game(term)
        term.tap("escape")
        term.wait_for_screen(PROMPT)
        term.wait_until_as_found("the restore before the prompt")
        self.assert_nothing_written_after_sigkill(term)

    def guardian_of(self, term, game):
        guardians = [pid for pid in term.game_processes() if pid != game]
        self.assertEqual(len(guardians), 1, "one guardian")
        return guardians[0]

    def test_the_game_plays_on_when_its_guardian_dies(self):
        # As a shell's job: the guardian is a process apart.
        term = self.start_job("fg")
        self.start_game(term)
        game = self.job_pid(term)
        os.kill(self.guardian_of(term, game), signal.SIGKILL)
        time.sleep(0.1)
        # Nor is it left as the game's zombie.
        self.assertEqual(children_of(game), [])
        term.tap("space")
        wait_for_grid(term, ["o O X", "O X X", "X X X"], "play after the guardian died")
        self.assert_ends_cleanly(term)

    def test_with_its_guardian_gone_the_game_itself_gives_every_mode_back(self):
        # The guardian undoes what the game leaves behind, which would hide a
        # way out that forgets a mode: with it gone, only the game's own undo
        # counts, in front, from the crash handler and behind the shell.
        for way_out in ("the end prompt", "a crash", "a kill behind the shell"):
            with self.subTest(way_out=way_out):
                term = self.start_job("fg")
                self.start_game(term)
                game = self.job_pid(term)
                guardian = self.guardian_of(term, game)
                os.kill(guardian, signal.SIGKILL)
                wait_until_gone(guardian, 2)
                if way_out == "the end prompt":
                    term.tap("escape")
                    term.wait_for_screen(PROMPT)
                    term.wait_until_as_found("the restore before the prompt")
                    term.send("\r")
                    self.assertEqual(self.next_status(), "exited 0")
                elif way_out == "a crash":
                    os.kill(game, signal.SIGSEGV)
                    self.assertEqual(self.next_status(), "signaled %d" % signal.SIGSEGV)
                    term.wait_until_as_found("the crash restore")
                else:
                    _, shell_modes = self.stop_from_outside_and_take_the_shell_back(term)
                    self.command("kill")
                    self.assertEqual(self.next_status(), "signaled %d" % signal.SIGTERM)
                    term.wait_for(lambda: not term.brackets_pastes and term.cursor_visible
                                  and term.flag_stack == term.flag_stack_before,
                                  what="the game's modes undone behind the shell")
                    self.assertEqual(term.settings_now(), shell_modes)

    def test_the_guardian_takes_no_signal_meant_for_the_game(self):
        term = self.start_job("fg", kind="plain")
        self.start_game(term)
        game = self.job_pid(term)
        guardian = [pid for pid in term.game_processes() if pid != game][0]
        self.assertNotEqual(os.getpgid(guardian), os.tcgetpgrp(term.master))
        # Ctrl+Z: SIGTSTP to the foreground job, which the guardian is not in.
        # Until the restore is read, the cursor still looks hidden: a key sent
        # on that sight would arrive before the set-up and be dropped with
        # what was typed while the game was stopped.
        self.suspend_by(term, "byte")
        self.assertNotIn(process_state(guardian), ("T", "t"), "the guardian was stopped too")
        self.command("fg")
        term.wait_for_setup()
        self.assertEqual(self.leave_with_escape(term), 0)
        self.assertEqual(self.next_status(), "exited 0")
        self.assertRestored(term)


    def test_the_guardian_holds_no_descriptor_of_the_games_but_the_terminal(self):
        # A descriptor the game was started with, however high its number (a
        # pipe of the program that started it, say), is not kept open by the
        # guardian after the game has ended.
        limits = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(limits[0], 4096), limits[1]))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, limits)
        reading, writing = os.pipe()
        os.dup2(writing, 3000)
        os.close(writing)
        self.addCleanup(os.close, reading)
        self.addCleanup(os.close, 3000)
        term = self.start(pass_fds=(3000,))
        self.start_game(term)
        guardian = self.guardian_of(term, term.game_pid())
        held = {fd: os.readlink("/proc/%d/fd/%s" % (guardian, fd))
                for fd in os.listdir("/proc/%d/fd" % guardian)}
        self.assertNotIn("3000", held)
        # /dev/null for 0 to 2, the pipes of its own, the terminal.
        for fd, target in held.items():
            self.assertTrue(target == os.devnull or target.startswith("pipe:")
                            or target in ("/dev/tty", os.ttyname(term.slave)), (fd, target))

    def test_a_guardian_far_behind_is_not_fooled_into_undoing(self):
        # Stopped for many Ctrl+Z and fg rounds of the game, each a dozen
        # changes of what is in force, the guardian must still take nothing
        # for the game's death.
        term = self.start_job("fg")
        self.start_game(term)
        guardian = self.guardian_of(term, self.job_pid(term))
        os.kill(guardian, signal.SIGSTOP)
        for _ in range(60):
            self.suspend_by(term, "event")
            self.command("fg")
            term.wait_for_setup()
        os.kill(guardian, signal.SIGCONT)
        time.sleep(0.3)
        self.assertIn(guardian, term.game_processes())
        self.assertNotEqual(term.settings_now(), term.settings_before, "raw mode undone")
        self.assertEqual(len(term.flag_stack), 2, "the game's flags popped")
        term.press("escape")
        term.wait_for_screen(PROMPT)
        term.send("\r")
        self.assertEqual(self.next_status(), "exited 0")
        self.assertRestored(term)

    def test_its_undo_waits_for_a_terminal_behind_on_reading(self):
        # Killed part way through a repaint, with the terminal far behind:
        # the synchronized update is left open, the flags pushed, the cursor
        # hidden, and the undo has no room until the terminal reads again.
        term = self.start()
        self.start_game(term)
        self.stall_the_terminal(term)
        game = term.game_pid()
        term.signal(signal.SIGKILL)
        self.assertTrue(wait_until_gone(game, 5), "the game did not end")
        time.sleep(0.5)
        term.paused = False
        term.wait_until_as_found("the guardian's whole undo", timeout=4)
        self.assertEqual(term.process.wait(5), -signal.SIGKILL)
        term.finish()
        self.assertRestored(term)

    def test_a_kill_during_the_crash_restore_does_not_undo_twice(self):
        # The crash path pops the flags and waits for the terminal's answer
        # (here it never comes); killed meanwhile, the game has already told
        # the guardian the pop is done. Flags found: a second pop would take
        # the other program's.
        term = self.start(found_flags=8)
        self.start_game(term)
        term.kind = "silent"
        queries = term.queries
        term.signal(signal.SIGSEGV)
        term.wait_for(lambda: term.queries > queries, what="the crash path's query")
        term.signal(signal.SIGKILL)
        self.assertEqual(term.process.wait(5), -signal.SIGKILL)
        time.sleep(0.3)
        term.finish()
        self.assertEqual(term.flag_stack, [0, 8])
        self.assertRestored(term)

    def test_under_a_third_program_the_guardian_waits_for_the_shell(self):
        # The game stopped from outside; the player runs another program,
        # with flags and a cursor of its own; the game is killed. The shell
        # lives on, as a shell does.
        term = self.start_job("fg", stay=True)
        self.start_game(term)
        game = self.job_pid(term)
        os.kill(game, signal.SIGSTOP)
        self.assertEqual(self.next_status(), "stopped %d" % signal.SIGSTOP)
        self.command("other")
        term.wait_for(lambda: len(term.flag_stack) == 3, what="the other program's flags")
        guardian = self.guardian_of(term, game)
        os.kill(game, signal.SIGKILL)
        self.assertEqual(self.next_status(), "signaled %d" % signal.SIGKILL)
        used = processor_seconds(guardian)
        time.sleep(0.4)
        self.assertEqual(term.flag_stack, [0, 11, 1], "the other program's flags were touched")
        self.assertFalse(term.cursor_visible, "the other program's cursor was shown")
        # However long the other program runs, the guardian waits at rest.
        self.assertLess(processor_seconds(guardian) - used, 0.1, "the guardian spins as it waits")
        # Back with the shell: now the game's own modes go.
        self.command("other-ends")
        term.wait_until_as_found("the guardian's undo behind the shell", timeout=3)
        self.end_shell()
        term.finish()
        self.assertRestored(term)

    def test_killed_after_a_stop_from_outside_the_shells_settings_stay(self):
        # SIGSTOP from another terminal; the shell takes the terminal back and
        # sets its line editor's modes; then kill -9. The game's flags and
        # cursor are still in force and go; the settings are the shell's now.
        term = self.start_job("fg")
        self.start_game(term)
        game, shell_modes = self.stop_from_outside_and_take_the_shell_back(term)
        os.kill(game, signal.SIGKILL)
        self.assertEqual(self.next_status(), "signaled %d" % signal.SIGKILL)
        term.wait_for(lambda: term.cursor_visible and term.flag_stack == term.flag_stack_before,
                      what="the guardian's undo of flags and cursor", timeout=2)
        # Nothing changes on the terminal once the game's processes are gone.
        term.wait_for(lambda: term.game_processes() == [], what="the game's processes gone")
        self.assertEqual(term.settings_now(), shell_modes, "the shell's settings were replaced")
        self.assertEqual(term.game_processes(), [])

    def test_killed_in_play_the_undo_waits_for_no_one_once_the_shell_is_back(self):
        # kill -9 in play; the shell takes the terminal back before the
        # guardian has looked (held stopped here until then, as a busy
        # machine may hold it): the terminal is the shell's, which is where
        # the game's modes must go. The shell lives on, as a shell does.
        for kind in ("protocol", "plain"):
            with self.subTest(kind=kind):
                term = self.start_job("fg", kind=kind, stay=True)
                self.start_game(term)
                game = self.job_pid(term)
                guardian = self.guardian_of(term, game)
                hold_until_cleanup(self, guardian)
                os.kill(game, signal.SIGKILL)
                self.assertEqual(self.next_status(), "signaled %d" % signal.SIGKILL)
                self.assertEqual(os.tcgetpgrp(term.master), os.getpgid(self.shell_pid(term)))
                os.kill(guardian, signal.SIGCONT)
                term.wait_until_as_found("the guardian's undo with the shell in front",
                                         timeout=2)
                self.assertTrue(wait_until_gone(guardian, 2), "the guardian lives on")
                self.end_shell()
                term.finish()
                self.assertRestored(term)

    def test_killed_in_its_first_milliseconds_the_terminal_is_given_back(self):
        # Leading its session (a terminal ran it, no shell), its death takes
        # the session's terminal with it. Killed the moment raw mode is set,
        # before a guardian that opened the terminal itself would have: on one
        # core the game runs on after the fork until it waits for the
        # terminal's answer, as on a busy machine. (Such a guardian lost the
        # terminal about one kill in twenty here.)
        for attempt in range(60):
            with self.subTest(attempt=attempt):
                term = FakeTerminal(kind=self.kind, in_child=lambda: os.sched_setaffinity(0, {0}))
                try:
                    deadline = time.monotonic() + 5
                    while term.settings_now() == term.settings_before:
                        self.assertLess(time.monotonic(), deadline, "raw mode never came")
                    term.signal(signal.SIGKILL)
                    self.assertEqual(term.process.wait(5), -signal.SIGKILL)
                    term.wait_until_as_found("the terminal as found", timeout=2)
                    term.finish()
                    self.assertRestored(term)
                finally:
                    term.close()

    def test_a_kill_by_the_games_name_leaves_the_guardian_to_its_work(self):
        # killall matches the process name exactly, pidof the name or the
        # program's base name: neither is the guardian's.
        for way in ("killall", "pidof"):
            with self.subTest(way=way):
                term = self.start()
                self.start_game(term)
                guardian = self.guardian_of(term, term.game_pid())
                with open("/proc/%d/comm" % guardian) as comm:
                    self.assertEqual(comm.read().strip(), "quorvel-guard")
                if way == "pidof":
                    found = subprocess.run(["pidof", "quorvel"], capture_output=True, text=True)
                    pids = [int(pid) for pid in found.stdout.split()]
                else:
                    pids = processes_named("quorvel")
                in_this_session = [pid for pid in pids if pid in term.game_processes()]
                self.assertEqual(in_this_session, [term.game_pid()])
                for pid in in_this_session:
                    os.kill(pid, signal.SIGKILL)
                self.assertEqual(term.process.wait(5), -signal.SIGKILL)
                term.wait_until_as_found("the guardian's restore", timeout=1)
                term.finish()
                self.assertRestored(term)


# The shell below a session leader that is no shell: kitty 0.26 (`--hold`)
# starts bash under a kitty process that leads the session, and sudo with
# `use_pty` (Debian's default) leads the session of a terminal of its own for
# `sudo -s` and `sudo -i`. Each case that runs the game under a shell runs
# again so; the cases without a shell have nothing to run again and are left
# out, rather than reported as skipped.
def under_a_launcher(suite, cases_with_a_shell):
    body = {"shell_leads_its_session": False}
    for name in dir(suite):
        if name.startswith("test_") and name not in cases_with_a_shell:
            body[name] = None
    return type(suite.__name__ + "UnderALauncher", (suite,), body)


JobControlUnderALauncher = under_a_launcher(
    JobControl, [name for name in dir(JobControl) if name.startswith("test_")])
NoShellUnderALauncher = under_a_launcher(
    NoShell, ["test_started_where_nobody_can_bring_it_forward_it_says_so_and_ends"])
GuardianUnderALauncher = under_a_launcher(Guardian, [
    "test_sigkill_while_suspended_writes_nothing",
    "test_the_game_plays_on_when_its_guardian_dies",
    "test_with_its_guardian_gone_the_game_itself_gives_every_mode_back",
    "test_the_guardian_takes_no_signal_meant_for_the_game",
    "test_a_guardian_far_behind_is_not_fooled_into_undoing",
    "test_under_a_third_program_the_guardian_waits_for_the_shell",
    "test_killed_after_a_stop_from_outside_the_shells_settings_stay",
    "test_killed_in_play_the_undo_waits_for_no_one_once_the_shell_is_back",
])


# The guardian's bound on writing its undo to a terminal that does not read.
guardian_write_limit = 5


def wait_until_gone(pid, timeout):
    """True once the process has ended (a zombie counts as ended)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process_state(pid) in (None, "Z", "X"):
            return True
        time.sleep(0.01)
    return False


def children_of(pid):
    """The children of a process, zombies included."""
    with open("/proc/%d/task/%d/children" % (pid, pid)) as children:
        return [int(child) for child in children.read().split()]


def processes_named(name):
    """What `killall NAME` kills: every process whose name is exactly NAME."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/comm" % entry) as comm:
                    if comm.read().strip() == name:
                        found.append(int(entry))
            except OSError:
                continue
    return found


class NoTerminal(BoundedCase):
    def test_one_sentence_and_status_one_at_once(self):
        started = time.monotonic()
        run = self.run_to_the_end(
            [GAME], stdin=subprocess.DEVNULL, capture_output=True, start_new_session=True,
            timeout=10,
        )
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stdout, b"")
        message = run.stderr.decode()
        self.assertEqual(message.count("\n"), 1, message)
        self.assertIn("terminal", message)
        self.assertLess(time.monotonic() - started, 2)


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
                if name == "quorvel":
                    self.assertTrue(all(len(line) <= 80 for line in lines), helped.stdout)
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


# The level screen below its first line, which names the Shift+Tab stand-in
# for as long as the X keyboard has not counted for the game.
LEVEL_SCREEN_BELOW_ITS_HEAD = LEVEL_SCREEN_EASY.split("\n", 1)[1]


class VirtualDisplay:
    """An X server of the tests' own (Xvfb), with terminal windows to give
    the focus to; keys go in through XTEST (xdotool), as a player's do."""

    def __init__(self):
        deadline = time.monotonic() + 10
        for number in range(87, 120):
            if os.path.exists("/tmp/.X11-unix/X%d" % number) or os.path.exists(
                    "/tmp/.X%d-lock" % number):
                continue
            self.display = ":%d" % number
            self.server = subprocess.Popen(
                ["Xvfb", self.display, "-screen", "0", "800x600x24", "-nolisten", "tcp",
                 "-noreset"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            while not os.path.exists("/tmp/.X11-unix/X%d" % number):
                if time.monotonic() > deadline or self.server.poll() is not None:
                    break
                time.sleep(0.05)
            else:
                break
            # A server in another root (a chroot, a container) holds the
            # display by its abstract socket, with no file in our /tmp.
            if self.server.poll() is None:
                self.server.kill()
            self.server.wait()
        else:
            raise unittest.SkipTest("Xvfb did not start")
        self.windows = []

    def env(self, **more):
        return dict(os.environ, DISPLAY=self.display, **more)

    def xdotool(self, *arguments):
        return subprocess.run(["xdotool", *arguments], env=self.env(), capture_output=True,
                              text=True, timeout=10).stdout

    def new_window(self):
        """A terminal window (an idle xterm) for the game's terminal to be."""
        title = "quorvel-test-%d" % len(self.windows)
        # Side by side, so that the pointer can be over one and not another.
        place = "40x10+%d+%d" % (len(self.windows) % 3 * 260, len(self.windows) // 3 * 200)
        window = subprocess.Popen(["xterm", "-title", title, "-geometry", place, "-e", "sleep",
                                   "600"], env=self.env(),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.windows.append(window)
        found = self.xdotool("search", "--sync", "--name", title).split()
        return found[0]

    def focus(self, window):
        self.xdotool("windowfocus", "--sync", window)

    def pointer_root(self):
        """X's focus at PointerRoot, as with no window manager (startx
        xterm, a kiosk): the keys go to the window under the pointer."""
        import ctypes
        xlib = ctypes.CDLL("libX11.so.6")
        xlib.XOpenDisplay.restype = ctypes.c_void_p
        xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        xlib.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int,
                                        ctypes.c_ulong]
        xlib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        connection = xlib.XOpenDisplay(self.display.encode())
        pointer_root = 1
        xlib.XGetInputFocus.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_ulong),
                                        ctypes.POINTER(ctypes.c_int)]
        xlib.XSetInputFocus(connection, pointer_root, pointer_root, 0)
        xlib.XSync(connection, 0)
        focus, revert = ctypes.c_ulong(), ctypes.c_int()
        xlib.XGetInputFocus(connection, ctypes.byref(focus), ctypes.byref(revert))
        xlib.XCloseDisplay(connection)
        if focus.value != pointer_root:
            raise AssertionError("the focus is 0x%x, not PointerRoot" % focus.value)

    def env_without_xkb(self, folder, **more):
        """The environment of a game that finds no libxcb-xkb: a library of
        that name without its functions (libxcb itself) comes first."""
        import ctypes
        ctypes.CDLL("libxcb.so.1")
        with open("/proc/self/maps") as maps:
            found = [line.split()[-1] for line in maps if "/libxcb.so.1" in line]
        os.symlink(found[0], os.path.join(folder, "libxcb-xkb.so.1"))
        return self.env(LD_LIBRARY_PATH=folder, **more)

    def own_window(self, window, pid):
        """Marks `window` as owned by process `pid` (_NET_WM_PID), as a
        terminal's window is owned by the terminal: the stand-in for the
        process that holds the other side of the game's terminal."""
        import ctypes
        xlib = ctypes.CDLL("libX11.so.6")
        xlib.XOpenDisplay.restype = ctypes.c_void_p
        xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        xlib.XInternAtom.restype = ctypes.c_ulong
        xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        xlib.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong,
                                         ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                         ctypes.c_void_p, ctypes.c_int]
        xlib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        connection = xlib.XOpenDisplay(self.display.encode())
        cardinal = 6
        replace = 0
        value = ctypes.c_long(pid)  # format 32 is a long in Xlib
        xlib.XChangeProperty(connection, int(window, 0),
                             xlib.XInternAtom(connection, b"_NET_WM_PID", 0), cardinal, 32,
                             replace, ctypes.byref(value), 1)
        xlib.XSync(connection, 0)
        xlib.XCloseDisplay(connection)

    def close(self):
        for window in self.windows:
            window.kill()
            window.wait()
        self.server.terminate()
        self.server.wait()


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

    def key_down(self, key):
        """A key pressed on the X keyboard, released in the case's clean-up
        too, so that a failing case leaves no key held for the next."""
        self.addCleanup(self.x.xdotool, "keyup", key)
        self.x.xdotool("keydown", key)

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
        self.press_through_x(term, "space", " ", "Escape to quit")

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
        self.key_down("Shift_L")
        wait_for_grid(term, ["o O O", "O O O", "O O O"], "the model while Left Shift is down")
        self.x.xdotool("keyup", "Shift_L")
        wait_for_grid(term, ["x X X", "X X X", "X X X"], "the switches once it is up")
        self.assert_ends_cleanly(term)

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
        # No half-second wait: X says the Escape key is down.
        term = self.start()
        self.start_game(term)
        self.key_down("Escape")
        sent = time.monotonic()
        term.send("\x1b")
        term.wait_for_screen("Game abort.", timeout=2)
        self.assertLess(time.monotonic() - sent, 0.25)
        self.x.xdotool("keyup", "Escape")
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
                term.wait_for(lambda: "Tab" in KeysTool.down_keys(self, term), what="Tab down")
                shown = term.screen(term.output)
                self.assertEqual("Left Shift" in KeysTool.down_keys(self, term), read, shown)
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
        self.key_down("Shift_L")
        wait_for_grid(term, ["o O O", "O O O", "O O O"], "the model while Left Shift is down")
        self.x.xdotool("keyup", "Shift_L")
        wait_for_grid(term, ["x X X", "X X X", "X X X"], "the switches once it is up")
        self.assert_ends_cleanly(term)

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
        term = TerminalCase.start(self, program=["dtach", "-a", socket_path, "-r", "none"],
                                  env=self.x.env(WINDOWID=self.window))
        self.x.focus(self.other_window)
        # dtach passes keys on once it has put its terminal in raw mode.
        term.wait_for(lambda: not term.settings_now()[3] & termios.ICANON, what="dtach attached")
        term.send("go\r")
        term.wait_for_screen(LEVEL_SCREEN_BELOW_ITS_HEAD)
        term.send(" ")
        term.wait_for_screen("Escape to quit")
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
        term = TerminalCase.start(self, program=["dtach", "-a", socket_path, "-r", "none"],
                                  env=self.x.env(WINDOWID=self.window))
        term.wait_for(lambda: not term.settings_now()[3] & termios.ICANON, what="dtach attached")
        term.send(" ")
        term.wait_for_screen("Escape to quit")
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
        self.key_down("Shift_L")
        wait_for_grid(term, ["o O O", "O O O", "O O O"], "the model while Left Shift is down")
        self.x.xdotool("keyup", "Shift_L")
        wait_for_grid(term, ["x X X", "X X X", "X X X"], "the switches once it is up")
        self.assert_ends_cleanly(term)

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
        for way, env in ways.items():
            with self.subTest(way=way):
                term = TerminalCase.start(self, program=KEYS_TOOL, env=env)
                term.wait_for_screen("Key source: inferred holds", timeout=2)
                self.assertLess(time.monotonic() - term.started, 1.5)
                term.signal(signal.SIGTERM)
                self.assertEqual(term.finish(), -signal.SIGTERM)
                self.assertRestored(term)
        self.x.server.send_signal(signal.SIGCONT)


class KeysTool(TerminalCase):
    """quorvel-keys: the key source, and the keys down as the game sees them."""

    def down_keys(self, term):
        return re.findall(r"  DOWN  (.+)", term.screen(term.output))

    def test_protocol_terminal_tells_the_shift_keys_apart(self):
        term = self.start(program=KEYS_TOOL)
        term.wait_for_screen("Key source: keyboard protocol")
        term.wait_for_setup()
        term.press("lshift")
        term.wait_for(lambda: self.down_keys(term) == ["Left Shift"], what="Left Shift down")
        term.release("lshift")
        term.press("rshift")
        term.wait_for(lambda: self.down_keys(term) == ["Right Shift (not a game key)"],
                      what="Right Shift down alone")
        term.release("rshift")
        term.wait_for(lambda: self.down_keys(term) == [], what="both up")
        # A tap of Escape is not enough; holding it for a second is.
        term.tap("escape", hold=0.3)
        time.sleep(0.3)
        self.assertIsNone(term.process.poll())
        term.press("escape")
        self.assertEqual(term.finish(timeout=3), 0)
        self.assertIn("Escape held for a second", term.screen())
        self.assertRestored(term)

    def test_plain_terminal_says_holds_are_inferred(self):
        term = self.start(program=KEYS_TOOL, kind="plain")
        term.wait_for_screen("Key source: inferred holds")
        term.wait_for_setup()
        term.press("shifttab")
        term.wait_for(lambda: self.down_keys(term) == ["Left Shift"], what="Shift+Tab as Left Shift")
        term.signal(signal.SIGTERM)
        self.assertEqual(term.finish(), -signal.SIGTERM)
        self.assertRestored(term)

    def test_without_a_terminal_the_source_is_none(self):
        run = self.run_to_the_end([KEYS_TOOL], stdin=subprocess.DEVNULL, capture_output=True,
                                  start_new_session=True, timeout=10)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stdout, b"Key source: none\n")


# ---- Under a program that relays a terminal of its own ----

RELAY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "relay.py")


def descendants_of(pid):
    found = []
    for child in children_of(pid):
        found += [child] + descendants_of(child)
    return found


def session_of(pid):
    try:
        return os.getsid(pid)
    except ProcessLookupError:
        return None


class GuardianUnderARelay(ShellJobCase):
    """`sudo quorvel`, where sudo (with `use_pty`, Debian's default) runs the
    game on a pseudo-terminal of its own, relays it to the player's terminal,
    and closes it as soon as the process it runs has ended: after a kill -9
    the guardian's undo must be on that pseudo-terminal by then. relay.py
    plays sudo, with its monitor process leading the pseudo-terminal's
    session, or with the game leading it."""

    def relayed(self, monitor):
        return [sys.executable, RELAY] + (["--monitor"] if monitor else []) + [GAME]

    def game_and_guardian(self, term):
        """The game, below the relay, and its guardian, in the game's session
        on the relay's pseudo-terminal."""
        deadline = time.monotonic() + 5
        while True:
            below = descendants_of(term.process.pid)
            games = [pid for pid in below if process_name(pid) == "quorvel"]
            if games:
                session = session_of(games[0])
                guardians = [pid for pid in processes_named("quorvel-guard")
                             if session_of(pid) == session]
                if guardians:
                    return games[0], guardians[0]
            self.assertLess(time.monotonic(), deadline, "no game and guardian below the relay")
            time.sleep(0.01)

    def account_of_the_relayed(self, term):
        processes = descendants_of(term.process.pid) if term.process.poll() is None else []
        return "below the relay: " + (", ".join(
            "%d %s (%s)" % (pid, process_name(pid), process_state(pid)) for pid in processes)
            or "nothing")

    def start_relayed(self, monitor, **options):
        term = self.start(program=self.relayed(monitor), **options)
        self.account_for(lambda: self.account_of_the_relayed(term))
        return term

    def test_killed_in_play_the_players_terminal_gets_the_whole_undo(self):
        for monitor in (True, False):
            for kind in ("protocol", "plain"):
                with self.subTest(monitor=monitor, kind=kind):
                    term = self.start_relayed(monitor, kind=kind)
                    self.start_game(term)
                    game, guardian = self.game_and_guardian(term)
                    # Found by its name as a player finds it, the guardian not.
                    self.assertEqual(process_name(guardian), "quorvel-guard")
                    self.assertEqual([pid for pid in processes_named("quorvel")
                                      if pid in (game, guardian)], [game])
                    if parent_of(game) != guardian:
                        # A guardian the relay does not wait for may run late,
                        # as on a busy machine: held until the relay is gone.
                        hold_until_cleanup(self, guardian)
                    os.kill(game, signal.SIGKILL)
                    # The relay ends as the game did, and tells it so.
                    self.assertEqual(term.process.wait(5), -signal.SIGKILL)
                    with contextlib.suppress(ProcessLookupError):
                        os.kill(guardian, signal.SIGCONT)
                    self.assertTrue(wait_until_gone(guardian, 2), "the guardian lives on")
                    term.finish()
                    self.assertEqual(term.differences(), [])

    def test_ctrl_z_stops_through_the_relay_and_fg_goes_on(self):
        # As bash runs `sudo quorvel`: the stop reaches the player's shell,
        # which has the terminal as found; `fg` brings play back. Then the
        # game's end, by Escape or by a kill -9, is the relay's.
        for how, end in (("event", "escape"), ("byte", "kill")):
            with self.subTest(how=how, end=end):
                term = self.start_job("fg", program=self.relayed(True))
                self.account_for(lambda: self.account_of_the_relayed(term))
                self.start_game(term)
                game, guardian = self.game_and_guardian(term)
                self.suspend_by(term, how)
                self.assertTrue(wait_stopped(game), "the game is not stopped")
                self.assertEqual(os.tcgetpgrp(term.master), os.getpgid(term.process.pid))
                self.command("fg")
                term.wait_for_setup()
                term.tap("right")
                wait_for_grid(term, ["X x X", None, None], "a move after fg")
                if end == "escape":
                    term.tap("escape")
                    term.wait_for_screen(PROMPT)
                    term.send("\r")
                    self.assertEqual(self.next_status(), "exited 0")
                else:
                    os.kill(game, signal.SIGKILL)
                    self.assertEqual(self.next_status(), "signaled %d" % signal.SIGKILL)
                self.assertTrue(wait_until_gone(guardian, 2), "the guardian lives on")
                term.finish()
                self.assertEqual(term.differences(), [])


if __name__ == "__main__":
    unittest.main()
