"""The edges of a terminal's input and output: late and odd answers, pastes,
split sequences, multiplexers, and output that cannot be written."""

import os
import resource
import signal
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from fake_terminal import (  # noqa: E402
    LEVEL_SCREEN_EASY,
    PROMPT,
    STAND_IN_HEAD,
    plain_environment,
    unread_bytes,
)
from game_screens import ABORT, BANNER, HELP_TAIL, grid  # noqa: E402
from terminal_cases import (  # noqa: E402
    CASE_TIMEOUT_S,
    ShellJobCase,
    TerminalCase,
    cursor_moves,
    prose,
    wait_for_grid,
    wait_until_gone,
)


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


# The guardian's bound on writing its undo to a terminal that does not read.
guardian_write_limit = 5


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
        term.wait_for_screen(HELP_TAIL)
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
        self.assertNotIn(ABORT, term.screen())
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
        self.assertNotIn(ABORT, term.screen())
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
                term.wait_for_screen(ABORT + "\n" + PROMPT)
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
                term.wait_for_screen(ABORT + "\n" + PROMPT)
                self.assertEqual(grid(term.screen()), ["x X X", "X X X", "X X X"])
                self.assert_prompt_waits_for_a_fresh_enter(term)

    def test_an_arrow_whose_bytes_arrive_apart_is_no_escape(self):
        term = self.start()
        self.start_game(term)
        term.send("\x1b")
        time.sleep(0.15)
        term.send("[C")
        wait_for_grid(term, ["X x X", None, None], "the split arrow's move")
        self.assertNotIn(ABORT, term.screen())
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
        self.assertIn("last screen:\n" + BANNER, playing)
        self.assertIn(HELP_TAIL, playing)
        # The account is the failing subtest's own program's.
        self.assertEqual(playing.count("what program"), 1, playing)



def bytes_read(pid):
    """The bytes a process has read so far, as the kernel counts them."""
    with open("/proc/%d/io" % pid) as io:
        for line in io:
            if line.startswith("rchar:"):
                return int(line.split()[1])
    raise AssertionError("no read count for process %d" % pid)


class LateStartAnswer(ShellJobCase):
    """A terminal with the keyboard protocol whose answer to the question at
    start comes after the game's 300 ms wait for it, as on a busy machine or
    over a slow link."""

    def wait_for_the_late_answer_taken_up(self, term, read_before_it):
        """Until the flags are pushed and the terminal's confirmation of them
        (which flags it took) is read: from then on the game's keys count."""
        confirmation = "\x1b[?11u\x1b[?62;22c"
        term.wait_for(
            lambda: term.flag_stack == [0, 11] and read_before_it
            and bytes_read(term.game_pid()) >= read_before_it[0] + len(confirmation),
            what="the flags pushed on the late answer, and the terminal's confirmation read")

    def test_an_answer_after_the_wait_is_taken_up_before_play(self):
        # The answer at start held back until the level screen shows, which
        # is only after the game's wait for it; the answer to the push's own
        # question on time, or 0.6 s late as well.
        for push_answer_delay in (0, 0.6):
            with self.subTest(push_answer_delay=push_answer_delay):
                read_before_it = []

                def before_the_confirmation(term):
                    if term.queries == 2:
                        read_before_it.append(bytes_read(term.game_pid()))

                term = self.start(on_query=before_the_confirmation, first_reply_delay="held",
                                  reply_delay=push_answer_delay)
                # Painted before the answer came, as a plain terminal's.
                term.wait_for_screen(LEVEL_SCREEN_EASY.replace("QUORVEL !\n", STAND_IN_HEAD, 1))
                term.send_held_answer()
                self.wait_for_the_late_answer_taken_up(term, read_before_it)
                # Painted again at once without the stand-in: Left Shift
                # itself is read, and so are the arrows.
                term.wait_for_screen(LEVEL_SCREEN_EASY)
                term.tap("right")
                term.wait_for_screen(
                    LEVEL_SCREEN_EASY.replace("\t  0 >\n\n\tEasy", "\t< 1 >\n\n\tMedium"))
                term.tap("space")
                term.wait_for_screen("Tab to restart")
                self.assertTrue(term.screen().startswith("QUORVEL !\nTry"), term.screen())
                # True releases: the model shows from the press of Left Shift to
                # its release, longer than a hold inferred from a press (0.7 s).
                term.press("lshift")
                wait_for_grid(term, ["o X O", "X O X", "O X O"], "the Medium model")
                time.sleep(1.0)
                self.assertEqual(grid(term.screen()), ["o X O", "X O X", "O X O"],
                                 "the model went before Left Shift was released")
                term.release("lshift")
                wait_for_grid(term, ["x X X", "X X X", "X X X"], "the switches again")
                # Escape as the protocol sends it: a lone 0x1b is no key, however
                # long the rest of its sequence takes.
                term.send("\x1b")
                time.sleep(0.7)
                term.send("[C")
                wait_for_grid(term, ["X x X", "X X X", "X X X"], "a move whose bytes came apart")
                self.assert_ends_cleanly(term)

    def test_once_taken_up_the_flags_are_pushed_again_after_a_suspend(self):
        # The questions after each push: the second, and the fourth (the
        # third is the one after the pop at the suspend).
        read_before = {2: [], 4: []}

        def before_a_confirmation(term):
            if term.queries in read_before:
                read_before[term.queries].append(bytes_read(term.game_pid()))

        term = self.start_job("fg", first_reply_delay="held", on_query=before_a_confirmation)
        term.wait_for_screen(LEVEL_SCREEN_EASY.replace("QUORVEL !\n", STAND_IN_HEAD, 1))
        term.send_held_answer()
        self.wait_for_the_late_answer_taken_up(term, read_before[2])
        self.suspend_by(term, "event")
        self.command("fg")
        term.wait_for(lambda: term.pushes == 2, what="the flags pushed again")
        # Its question answered at once this time: Left Shift is read.
        self.wait_for_the_late_answer_taken_up(term, read_before[4])
        term.tap("right")
        term.wait_for_screen(
            LEVEL_SCREEN_EASY.replace("\t  0 >\n\n\tEasy", "\t< 1 >\n\n\tMedium"))
        term.tap("space")
        term.wait_for_screen("Tab to restart")
        self.assertTrue(term.screen().startswith("QUORVEL !\nTry"), term.screen())
        self.assertEqual(self.leave_with_escape(term), 0)
        self.assertEqual(self.next_status(), "exited 0")
        self.assertRestored(term)

    def test_a_late_answer_without_flags_or_in_play_changes_nothing(self):
        # A plain terminal answers only the device attributes; and once play
        # has started, a key held means what it meant. Nor is the flags
        # answer of another program's question taken for the terminal's, once
        # the terminal has answered. The game plays on with inferred holds,
        # the answer no key.
        stray = "\x1b[?11u\x1b[?62;22c"
        for kind, late, in_play in (("plain", True, False), ("protocol", True, True),
                                    ("plain", False, False)):
            with self.subTest(kind=kind, late=late, in_play=in_play):
                term = self.start(kind=kind, first_reply_delay="held" if late else None)
                term.wait_for_screen(LEVEL_SCREEN_EASY.replace("QUORVEL !\n", STAND_IN_HEAD, 1))
                term.wait_for(lambda: not term.cursor_visible, what="play set up without flags")
                if in_play:
                    term.tap("space")
                    term.wait_for_screen("Tab to restart")
                read_before = bytes_read(term.game_pid())
                if late:
                    answer = term.send_held_answer()
                else:
                    answer = stray
                    term.send(stray)
                term.wait_for(lambda: bytes_read(term.game_pid()) >= read_before + len(answer),
                              what="the answer read")
                if not in_play:
                    term.tap("space")
                    term.wait_for_screen("Tab to restart")
                term.tap("right")
                wait_for_grid(term, ["X x X", "X X X", "X X X"], "one move")
                self.assertTrue(term.screen().startswith(STAND_IN_HEAD), term.screen())
                self.assertEqual((term.pushes, term.flag_stack), (0, [0]))
                self.assert_ends_cleanly(term)

if __name__ == "__main__":
    unittest.main()
