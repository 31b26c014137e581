"""The reader of the game's screens (tools/game_screens.py), which the
end-to-end tests, the survey and the console rig all read the game by: it
reads each screen as the game writes it, in a stream of what it wrote and
as a console shows it. The screens are the end-to-end tests' own, which
those tests hold against the real game's."""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from fake_terminal import PROMPT, game_screen, level_screen  # noqa: E402
from game_screens import (  # noqa: E402
    ABORT,
    BANNER,
    STAND_IN_BANNER,
    WIN,
    at_prompt,
    cursor_of,
    grid,
    grids,
    level,
    rows,
    same_switches,
    won,
)


def as_a_stream(screen):
    """`screen` in a text of all the game wrote: an earlier screen before it
    (sequences taken out, so it runs on into the next one's banner)."""
    return level_screen(2) + screen


def as_a_console(screen):
    """`screen` as a console's rows show it: tabs as spaces, trailing spaces
    trimmed, the shell's line above and blank rows below."""
    return (["$ clear; quorvel"] + [row.expandtabs(8).rstrip() for row in screen.split("\n")]
            + [""] * 6)


# Each screen, and what the reader must say of it: level, grid, at the
# prompt, won.
SCREENS = [
    (level_screen(n, head), n, None, False, False)
    for n in range(4) for head in (BANNER, STAND_IN_BANNER)
] + [
    (game_screen("XxX", "XXX", "XXX"), None, ["X x X", "X X X", "X X X"], False, False),
    (game_screen("oXO", "XOX", "OXO", "12 : 59", "." * 40), None,
     ["o X O", "X O X", "O X O"], False, False),
    (game_screen("OOO", "OOX", "OOo", "01 : 05") + WIN + "\n" + PROMPT, None,
     ["O O O", "O O X", "O O o"], True, True),
    # The win, its prompt not written yet.
    (game_screen("OOO", "OOX", "OOo", "01 : 05") + WIN + "\n", None,
     ["O O O", "O O X", "O O o"], False, False),
    (game_screen("XXX", "XxX", "XXX") + ABORT + "\n" + PROMPT, None,
     ["X X X", "X x X", "X X X"], True, False),
]


class Reader(unittest.TestCase):
    def test_each_screen_in_a_stream_and_on_a_console(self):
        for screen, shown_level, shown_grid, prompt, win in SCREENS:
            for form, shown in (("stream", as_a_stream(screen)), ("console", as_a_console(screen))):
                with self.subTest(form=form, screen=screen[:60]):
                    self.assertEqual(level(shown), shown_level)
                    self.assertEqual(grid(shown), shown_grid)
                    self.assertEqual(at_prompt(shown), prompt)
                    self.assertEqual(won(shown), win)

    def test_nothing_is_read_where_no_banner_is_shown(self):
        for shown in ("", "$ quorvel\n", [], ["$ quorvel", "X X X"]):
            with self.subTest(shown=shown):
                self.assertEqual(rows(shown), [])
                self.assertIsNone(level(shown))
                self.assertIsNone(grid(shown))
                self.assertFalse(at_prompt(shown))

    def test_a_grid_not_yet_whole_is_none(self):
        screen = game_screen("XxX", "XXX", "XOX")
        whole_at = screen.index("X O X") + len("X O X")
        self.assertIsNone(grid(screen[:whole_at - 2]))
        self.assertEqual(grid(screen[:whole_at]), ["X x X", "X X X", "X O X"])

    def test_every_grid_in_a_stream_in_order(self):
        stream = (level_screen(0) + game_screen("XxX", "XXX", "XXX")
                  + game_screen("oOO", "OOO", "OOO") + game_screen("xXX", "XXX", "XXX"))
        self.assertEqual(grids(stream), [["X x X", "X X X", "X X X"],
                                         ["o O O", "O O O", "O O O"],
                                         ["x X X", "X X X", "X X X"]])

    def test_the_cursor_and_the_switches(self):
        self.assertEqual(cursor_of(["X X X", "X X o", "X X X"]), (1, 2))
        self.assertIsNone(cursor_of(None))
        self.assertTrue(same_switches(["X x X", "O O O", "X X X"], ["X X X", "O O o", "X X X"]))
        self.assertFalse(same_switches(["X x X", "O O O", "X X X"], ["X x X", "O O O", "X X O"]))
        self.assertFalse(same_switches(None, None))


if __name__ == "__main__":
    unittest.main()
