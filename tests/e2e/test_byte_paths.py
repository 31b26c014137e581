"""Keys that reach the game as bytes alone, along the paths real terminals,
multiplexers and links give them: several keys in one read, a key's bytes
split with a gap, Escape merged with the next key as tmux writes it,
autorepeat that a stall bunches up, Shift+Tab let go in either order, a
bracketed paste whose end never comes, a key held across a late answer to
the question at start, and a multiplexer known only by its answer."""

import os
import signal
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from fake_terminal import (  # noqa: E402
    PLAIN_KEYS,
    PROMPT,
    PROTOCOL_KEYS,
    held_key,
    level_screen,
    plain_environment,
    stalled,
    through_a_multiplexer,
)
from game_screens import (  # noqa: E402
    ABORT,
    BANNER,
    HELP_HEAD,
    STAND_IN_BANNER,
    cursor_of,
    grid,
    grids,
)
from terminal_cases import TerminalCase, cursor_moves, wait_for_grid  # noqa: E402

SHIFT_TAB = b"\x1b[Z"
TAB = b"\t"
SPACE = b" "
RIGHT = b"\x1b[C"
DOWN = b"\x1b[B"

# The game at level 0: every switch off, the cursor top left; its model all on.
LEVEL_0_MODEL = ["o O O", "O O O", "O O O"]


def played(keys, cursor=(0, 0)):
    """The grid of level 0 after `keys` ("space", "right", "down"), as the
    game shows it: the cursor's cell in lower case."""
    on = [[False] * 3 for _ in range(3)]
    row, column = cursor
    for key in keys:
        if key == "space":
            for r, c in ((row, column), (row - 1, column), (row + 1, column), (row, column - 1),
                         (row, column + 1)):
                if 0 <= r < 3 and 0 <= c < 3:
                    on[r][c] = not on[r][c]
        elif key == "right":
            column = (column + 1) % 3
        elif key == "down":
            row = (row + 1) % 3
    return [" ".join(("o" if on[r][c] else "x") if (r, c) == (row, column)
                     else ("O" if on[r][c] else "X") for c in range(3)) for r in range(3)]


def tap_down_until_it_moves(term, within=10):
    """Down tapped as a player who sees nothing happen taps it, looking for
    a move after each tap, until the cursor moves: keys typed while a paste
    may still go on are pasted text, but not for good."""
    deadline = time.monotonic() + within
    moves = cursor_moves(term)
    while cursor_moves(term) == moves:
        if time.monotonic() > deadline:
            raise AssertionError("the keys never came back")
        term.tap("down")
        try:
            term.wait_for(lambda: cursor_moves(term) > moves, timeout=0.7, what="a move")
        except AssertionError:
            pass


# Where the game runs inside a multiplexer, as its environment says, or as
# only its answer to XTVERSION does: tmux with TMUX unset (sudo drops it)
# and TERM not naming it (default-terminal xterm-256color).
MULTIPLEXERS = (
    ("tmux", {"TMUX": "/tmp/tmux-1000/default,4242,0"}, None),
    ("GNU screen", {"STY": "4242.pts-3.host"}, None),
    ("dvtm", {"TERM": "dvtm-256color"}, None),
    ("tmux by its answer alone", {"TERM": "xterm-256color"}, "tmux 3.3a"),
)

# How late a typist may write and the timeline still be the one planned: a
# pause in autorepeat this much longer than its interval is no release yet
# (a hold lapses after 125 ms without a repeat, or its interval and 40 ms).
AUTOREPEAT_SLACK_S = 0.05
SLOW_AUTOREPEAT_SLACK_S = 0.03
# Alt with a key, split by a link: the two parts this close at most, well
# inside the fastest Escape-then-key a hand makes.
SPLIT_ALT_GAP_S = 0.010


class BytePathCase(TerminalCase):
    """Plays on a plain terminal (no protocol), outside any multiplexer, or
    inside one where `environment` names it."""

    kind = "plain"
    environment = {}
    xtversion = None

    def start(self, **options):
        options.setdefault("env", plain_environment(**self.environment))
        options.setdefault("xtversion", self.xtversion)
        return super().start(**options)

    def start_game(self, term):
        """Into the game at level 0, the Space that started it let go: a
        move down and back up, each key ending the hold of the one before."""
        super().start_game(term)
        term.tap("down")
        wait_for_grid(term, played(["down"]), "a move down")
        term.tap("up")
        wait_for_grid(term, played([]), "a move back up")

    def played_in_time(self, timeline, slack, before=None, tries=6):
        """A game started (and `before` run on it), then `timeline` played to
        it; again while the typist was held up past `slack`, as a busy
        machine can. Returns the terminal."""
        for _ in range(tries):
            term = self.start()
            self.start_game(term)
            if before:
                before(term)
            late = term.deliver(timeline)
            if late <= slack:
                return term
            term.process.kill()
            term.process.wait()
        self.fail("the typist was held up past %.0f ms in each of %d tries"
                  % (slack * 1000, tries))

    def assert_move_then_grid(self, term, rows, what):
        """A Down after it all: the grid `rows` were shown before it, moved."""
        term.tap("down")
        wait_for_grid(term, rows, what)


class PlainBytePaths(BytePathCase):

    # ---- 1: Shift+Tab, its keys let go in either order ----

    def test_shift_tab_let_go_in_either_order_changes_no_switch(self):
        # Held, Shift+Tab repeats as "\x1b[Z"; Shift let go first, Tab goes on
        # repeating as plain Tab: no press of Tab.
        self.assert_no_switch_changes({
            "Shift up, then %d Tabs" % tabs: held_key(SHIFT_TAB, until=0.5) + [
                (0.5 + 0.04 * n, TAB) for n in range(tabs)] for tabs in (1, 2, 5)})

    # Tab pressed just before Shift gives one plain Tab before the Shift+Tab
    # repeats: still no press of Tab, but the input rules act on that first
    # Tab before the repeats can tell them otherwise.
    @unittest.expectedFailure
    def test_tab_pressed_just_before_shift_changes_no_switch(self):
        tab_first = held_key(TAB, SHIFT_TAB, until=0.7)
        self.assert_no_switch_changes({
            "Tab 20 ms before Shift": tab_first,
            "Tab before Shift, Shift up first": tab_first + [
                (0.7 + 0.04 * n, TAB) for n in range(3)]})

    def assert_no_switch_changes(self, timelines):
        """After a toggle, each timeline of Shift+Tab: the model shown, no
        switch changed."""
        toggled = played(["space"])
        for name, timeline in timelines.items():
            with self.subTest(timeline=name):
                shown = []

                def toggle_first(term):
                    term.tap("space")
                    wait_for_grid(term, toggled, "the first toggle")
                    shown.append(len(term.text()))

                term = self.played_in_time(timeline, AUTOREPEAT_SLACK_S, before=toggle_first)
                self.assert_move_then_grid(term, played(["space", "down"]), "the grid as it was")
                seen = {tuple(g) for g in grids(term.text()[shown[-1]:].decode("latin-1"))}
                self.assertIn(tuple(LEVEL_0_MODEL), seen, "the model never showed")
                self.assertEqual(seen - {tuple(toggled), tuple(LEVEL_0_MODEL)},
                                 {tuple(played(["space", "down"]))}, "a switch changed")
                self.assert_ends_cleanly(term)

    # ---- 2: several keys in one read ----

    def test_keys_that_arrive_in_one_read_each_act(self):
        # A stalled ssh link writes what piled up at once; so does a game
        # descheduled for a moment read it. Different keys, each a press.
        burst = (SPACE + RIGHT) * 8
        after_burst = ["space", "right"] * 8
        term = self.start()
        self.start_game(term)
        term.send(burst)
        wait_for_grid(term, played(after_burst), "eight toggles and eight moves")
        # Typing goes on at a player's pace, a Space every 90 ms and a Down
        # between: each acts.
        term.deliver([(0.045 * n, SPACE if n % 2 == 0 else DOWN) for n in range(8)])
        wait_for_grid(term, played(after_burst + ["space", "down"] * 4), "typing after the burst")
        self.assert_ends_cleanly(term)

    def test_nine_spaces_in_one_read_are_no_paste(self):
        # One key nine times over: typed fast, or held and bunched by a stall,
        # either way the cross is toggled (an odd count).
        term = self.start()
        self.start_game(term)
        term.send(SPACE * 9)
        wait_for_grid(term, played(["space"]), "the cross toggled")
        self.assert_move_then_grid(term, played(["space", "down"]), "the toggle kept")
        self.assert_ends_cleanly(term)

    # ---- 3: a bracketed paste whose end never comes ----

    def test_a_paste_that_never_ends_gives_the_keys_back(self):
        term = self.start()
        self.start_game(term)
        self.assertTrue(term.brackets_pastes)
        term.paste("a paste cut short, its end marker lost ", ended=False)
        tap_down_until_it_moves(term)
        cursor = cursor_of(grid(term.screen()))
        term.tap("space")
        wait_for_grid(term, played(["space"], cursor=cursor), "a toggle after it")
        self.assert_ends_cleanly(term)

    # ---- 5: Alt with a key, split by a link ----

    def test_alt_with_a_key_split_by_a_link_is_that_key(self):
        # Escape, then the rest of the key a few milliseconds later: a link
        # or a loaded terminal split one write. No hand presses Escape and
        # then a key that soon.
        for name, rest, rows in (("Alt+Enter", b"\r", played([])), ("Alt+x", b"x", played([])),
                                 ("urxvt's Alt+Right", RIGHT, played(["right"]))):
            with self.subTest(key=name):
                term = self.played_in_time([(0, b"\x1b"), (0.004, rest)], SPLIT_ALT_GAP_S - 0.004)
                wait_for_grid(term, rows, name)
                self.assert_move_then_grid(term, played((["right"] if rest == RIGHT else [])
                                                        + ["down"]), "a move after " + name)
                self.assertNotIn(ABORT, term.screen())
                self.assert_ends_cleanly(term)

    # ---- 4: Escape then a key, as a multiplexer writes them ----

    def test_escape_then_a_key_in_one_write_outside_a_multiplexer_is_alt(self):
        # xterm and urxvt write Alt with a key in one write: that key.
        term = self.start()
        self.start_game(term)
        term.send(b"\x1b" + RIGHT)
        wait_for_grid(term, played(["right"]), "Alt+Right's move")
        self.assertNotIn(ABORT, term.screen())
        self.assert_ends_cleanly(term)

    # ---- 6: a held arrow, its repeats bunched by a stall ----

    def test_a_held_arrow_steps_once_whatever_its_repeats_meet(self):
        fast = held_key(RIGHT, delay=0.3, interval=0.04, until=1.3)
        slow = held_key(RIGHT, delay=0.5, interval=0.125, until=2.0)
        timelines = {
            "25 Hz, a stall of 200 ms": stalled(fast, 0.5, 0.2),
            "25 Hz, a stall of 400 ms": stalled(fast, 0.5, 0.4),
            "8 Hz": held_key(RIGHT, delay=0.5, interval=0.125, until=2.5),
            "8 Hz, a stall of 300 ms": stalled(slow, 1.0, 0.3),
        }
        for name, timeline in timelines.items():
            with self.subTest(timeline=name):
                slack = SLOW_AUTOREPEAT_SLACK_S if name.startswith("8 Hz") else AUTOREPEAT_SLACK_S
                term = self.played_in_time(timeline, slack)
                self.assert_move_then_grid(term, played(["right", "down"]), "one step")
                # The two moves into the game, the arrow's one step, the Down.
                self.assertEqual(cursor_moves(term), 4, "the held arrow stepped again")
                self.assert_ends_cleanly(term)


class TmuxBytePaths(PlainBytePaths):
    """The same keys inside tmux, whose variable says so."""

    environment = {"TMUX": "/tmp/tmux-1000/default,4242,0"}
    # A multiplexer writes every key whole: an Escape split from what
    # follows is Escape there (Multiplexers).
    test_alt_with_a_key_split_by_a_link_is_that_key = None
    test_escape_then_a_key_in_one_write_outside_a_multiplexer_is_alt = None


class Multiplexers(BytePathCase):
    """Escape as tmux, GNU screen and dvtm pass it on, each known by its
    variable or TERM, and tmux known only by its answer to XTVERSION."""

    def each_multiplexer(self):
        """Each multiplexer in turn, its environment and answer set; each
        turn is a subtest of its own."""
        for name, environment, answer in MULTIPLEXERS:
            self.environment = environment
            self.xtversion = answer
            yield name

    # ---- 4: Escape then a key, merged by the multiplexer ----

    def test_escape_then_a_key_merged_by_the_multiplexer_is_escape_then_that_key(self):
        # tmux holds a lone Escape for its escape-time (500 ms by default)
        # and writes a key pressed meanwhile together with it, as Meta+key;
        # GNU screen and dvtm do the same. A player's Escape then Enter
        # leaves the game and closes it; Escape then Space or Right abandons
        # it, the Space toggling nothing, the Right moving nothing.
        for name in self.each_multiplexer():
            for key in ("enter", "space", "right"):
                with self.subTest(multiplexer=name, key=key):
                    term = self.start()
                    self.start_game(term)
                    pressed = [(0, b"\x1b"), (0.1, PLAIN_KEYS[key].encode())]
                    passed = through_a_multiplexer(pressed)
                    self.assertEqual(len(passed), 1, "not merged: %r" % passed)
                    term.deliver(passed)
                    term.wait_for_screen(ABORT + "\n" + PROMPT)
                    self.assertEqual(grid(term.screen()), played([]))
                    if key == "enter":
                        self.assertEqual(term.finish(), 0, term.stderr())
                        self.assertRestored(term)
                    else:
                        self.assert_prompt_waits_for_a_fresh_enter(term)

    # ---- 8: a lone Escape is the key at once ----

    def test_a_lone_escape_is_the_key_at_once(self):
        # Known by its variables, TERM, or only its answer: the rest of an
        # arrow 150 ms behind an Escape is no arrow there.
        for name in self.each_multiplexer():
            with self.subTest(multiplexer=name):
                term = self.start()
                term.wait_for_screen(term.level_screen_easy())
                term.wait_for_setup()
                # The answer, spaces and all, is no key: the level screen stays.
                term.tap("right")
                term.wait_for_screen(term.level_screen(1))
                term.tap("left")
                term.wait_for_screen(term.level_screen(0))
                term.tap("space")
                term.wait_for_screen(HELP_HEAD)
                term.send(b"\x1b")
                time.sleep(0.15)
                term.send(b"[C")
                term.wait_for_screen(ABORT + "\n" + PROMPT)
                self.assertEqual(grid(term.screen()), played([]))
                self.assert_prompt_waits_for_a_fresh_enter(term)
                self.assertEqual(term.xtversion_queries, 1, "XTVERSION asked once, at start")


class XtermAnswer(BytePathCase):
    """A terminal whose answer to XTVERSION names no multiplexer (xterm's):
    a lone Escape still waits for the rest of a split arrow."""

    xtversion = "XTerm(379)"

    def test_an_arrow_split_apart_is_no_escape(self):
        term = self.start()
        self.start_game(term)
        term.send(b"\x1b")
        time.sleep(0.15)
        term.send(b"[C")
        wait_for_grid(term, played(["right"]), "the split arrow's move")
        self.assertNotIn(ABORT, term.screen())
        self.assert_ends_cleanly(term)
        self.assertEqual(term.xtversion_queries, 1, "XTVERSION asked once, at start")


class ProtocolBytePaths(TerminalCase):
    """The keyboard protocol: true presses and releases, and the paths on
    which plain bytes still come."""

    def events(self, *keys):
        return "".join(PROTOCOL_KEYS[key][0] + PROTOCOL_KEYS[key][1] for key in keys)

    def test_keys_that_arrive_in_one_read_each_act(self):
        term = self.start()
        self.start_game(term)
        term.send(self.events(*(["space", "right"] * 8)))
        wait_for_grid(term, played(["space", "right"] * 8), "eight toggles and eight moves")
        term.send(self.events(*(["space"] * 9)))
        wait_for_grid(term, played(["space", "right"] * 8 + ["space"]), "nine toggles")
        self.assert_ends_cleanly(term)

    def test_keys_act_inside_a_paste_that_never_ends(self):
        # Escape and Ctrl+C are key events here (CSI ... u): they act at
        # once; the arrows, as plain bytes as in a paste, once it is given up.
        for way_out in ("arrows", "escape", "ctrl+c"):
            with self.subTest(way_out=way_out):
                term = self.start()
                self.start_game(term)
                self.assertTrue(term.brackets_pastes)
                term.paste("a paste cut short ", ended=False)
                if way_out == "ctrl+c":
                    term.send("\x1b[57442;5u\x1b[99;5u")
                    self.assertEqual(term.finish(), -signal.SIGINT)
                    self.assertRestored(term)
                elif way_out == "escape":
                    self.assert_ends_cleanly(term)
                else:
                    tap_down_until_it_moves(term)
                    self.assert_ends_cleanly(term)

    def test_a_key_held_across_a_late_answer_steps_once(self):
        # Right held on the level screen while the answer to the question at
        # start comes late: plain bytes and their autorepeat first, then,
        # once the flags are pushed, the protocol's repeat events of a key
        # the game never saw pressed under it, and its release.
        for _ in range(4):
            term = self.start(first_reply_delay="held")
            term.wait_for_screen(level_screen(0, STAND_IN_BANNER))
            let_go = threading.Event()
            late = []

            def repeat():
                previous = time.monotonic()
                while not let_go.wait(0.04):
                    now = time.monotonic()
                    late.append(now - previous - 0.04)
                    previous = now
                    term.send("\x1b[1;1:2C" if term.protocol_on() else RIGHT)

            term.send(RIGHT)
            term.wait_for_screen(level_screen(1, STAND_IN_BANNER))
            time.sleep(0.3)  # the terminal's delay before autorepeat
            repeater = threading.Thread(target=repeat, daemon=True)
            repeater.start()
            self.addCleanup(let_go.set)
            time.sleep(0.2)
            term.send_held_answer()
            term.wait_for(lambda: term.flag_stack == [0, 11], what="the flags pushed")
            time.sleep(0.3)  # held on under the protocol
            let_go.set()
            repeater.join()
            term.send(PROTOCOL_KEYS["right"][1])
            if max(late) < AUTOREPEAT_SLACK_S:
                break
            term.process.kill()  # autorepeat held up: a release and a new press
            term.process.wait()
        else:
            self.fail("autorepeat was held up in each try")
        term.tap("left")
        term.wait_for_screen(level_screen(0, BANNER))
        term.tap("space")
        term.wait_for_screen(HELP_HEAD)
        self.assert_ends_cleanly(term)

if __name__ == "__main__":
    unittest.main()
