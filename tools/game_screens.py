"""What the game shows: its texts, spelled as it writes them, and a reader
that says which of its screens a screen shows.

A screen is either a text as the game wrote it, its escape sequences taken
out (where it holds several screens, the latest counts), or the rows a
terminal shows, tabs turned to spaces. Used by the end-to-end tests
(tests/e2e), the survey of terminals and the Linux console rig."""

import re

BANNER = "QUORVEL !"
# Beside the banner where the game cannot read Left Shift: what to hold
# instead.
STAND_IN_HINT = "Hold Shift+Tab to display the model"
STAND_IN_BANNER = BANNER + "   " + STAND_IN_HINT
TITLE = "Try to resolve the puzzle !"
# "whith" is the game's own spelling.
LEVEL_PROMPT = "Select your level whith left and right arrows. Press space to confirm. "
LEVEL_NAMES = ("Easy", "Medium", "Hard", "Very hard")
HELP = ("Escape to quit", "Arrows to move", "Space to swap the switches",
        "Left shift to display the model", "Tab to restart")
# A game screen's help begins with this line and ends with that.
HELP_HEAD, HELP_TAIL = HELP[0], HELP[-1]
WIN = "You win !"
ABORT = "Game abort."
PROMPT = "End of program. Press enter to close."

# Where each row stands in a screen, from the banner on.
LEVEL_ROW = 5
GRID_ROWS = slice(4, 7)

_LEVEL = re.compile(r"(?:< )?([0-3])(?: >)?")
_SWITCHES = re.compile(r"[OXox]( [OXox]){2}")
_CLOCK = re.compile(r"\s+\d+ : \d\d.*")


def rows(screen):
    """The rows of the latest game screen in `screen`, from its banner on;
    [] where no banner is shown."""
    if isinstance(screen, str):
        at = screen.rfind(BANNER)
        return screen[at:].split("\n") if at >= 0 else []
    for at in range(len(screen) - 1, -1, -1):
        if screen[at].startswith(BANNER):
            return list(screen[at:])
    return []


def level(screen):
    """The level the level screen has selected, or None where no level
    screen is shown."""
    shown = rows(screen)
    found = len(shown) > LEVEL_ROW and _LEVEL.fullmatch(shown[LEVEL_ROW].strip())
    return int(found.group(1)) if found else None


def grid_rows(screen_rows):
    """The three rows of switches in a game screen's rows, as "X x O" (the
    cursor's cell in lower case), the clock cut off; None where they are not
    all there."""
    grid = [_CLOCK.sub("", row).strip() for row in screen_rows[GRID_ROWS]]
    return grid if len(grid) == 3 and all(_SWITCHES.fullmatch(row) for row in grid) else None


def grid(screen):
    """The switches the latest game screen shows (see grid_rows), or None."""
    return grid_rows(rows(screen))


def grids(text):
    """The switches of every game screen in a text, in order: a model shown
    and hidden again in between is among them."""
    found = []
    for screen in text.split(BANNER)[1:]:
        switches = grid_rows((BANNER + screen).split("\n"))
        if switches:
            found.append(switches)
    return found


def cursor_of(grid):
    """The cursor's cell, (row, column), in a grid of switches, or None."""
    for r, row in enumerate(grid or []):
        for c, cell in enumerate(row.split()):
            if cell.islower():
                return r, c
    return None


def same_switches(a, b):
    """Whether two grids show the same switches, wherever their cursors are."""
    return a is not None and b is not None and [r.upper() for r in a] == [r.upper() for r in b]


def at_prompt(screen):
    """Whether the end prompt is shown."""
    return any(PROMPT in row for row in rows(screen))


def won(screen):
    """Whether the win is shown, and the end prompt after it."""
    shown = rows(screen)
    return any(WIN in row for row in shown) and at_prompt(shown)
