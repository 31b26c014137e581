"""The layers of the code: every include points down, and only the platform
layer touches the operating system.

app/ (the run and the frame loop) > console/ (keys and screens) > core/
(state, rules, the clock step) > platform/ (the services)."""

import os
import re
import sys
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LAYERS = ["platform", "core", "console", "app"]
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)


def sources(folder):
    for directory, _, names in os.walk(os.path.join(ROOT, folder)):
        for name in names:
            if name.endswith((".cpp", ".h")):
                yield os.path.join(directory, name)


def includes(path):
    with open(path, encoding="utf-8") as source:
        return INCLUDE.findall(source.read())


class Layers(unittest.TestCase):
    def test_every_include_points_down(self):
        for level, layer in enumerate(LAYERS):
            for path in sources(layer):
                for kind, target in includes(path):
                    if kind != '"':
                        continue
                    folder = target.split("/")[0]
                    with self.subTest(file=os.path.relpath(path, ROOT), include=target):
                        self.assertIn(folder, LAYERS)
                        self.assertLessEqual(LAYERS.index(folder), level)

    def test_only_the_platform_layer_includes_system_headers(self):
        # The game's code has the C++ standard library, whose headers have no
        # ".h"; a ".h" in angle brackets is the system's or a library's.
        for layer in LAYERS[1:]:
            for path in sources(layer):
                for kind, target in includes(path):
                    with self.subTest(file=os.path.relpath(path, ROOT), include=target):
                        if kind == "<":
                            self.assertFalse(target.endswith(".h"))


# The terminal layer's pure pieces: no system call, so that their tests and
# the fuzzer link nothing of the shell. Besides each other they know the
# platform's key names, and types from these system headers alone.
PIECES = os.path.join("platform", "posix", "pieces")
KEY_NAMES = "platform/key_codes.h"
TYPES_ONLY = {"sys/types.h", "termios.h"}


class PurePieces(unittest.TestCase):
    def test_the_pieces_include_nothing_of_the_shell(self):
        paths = list(sources(PIECES))
        self.assertTrue(paths)
        for path in paths:
            for kind, target in includes(path):
                with self.subTest(file=os.path.relpath(path, ROOT), include=target):
                    if kind == '"':
                        self.assertTrue(target.startswith("platform/posix/pieces/")
                                        or target == KEY_NAMES)
                    else:
                        self.assertTrue(not target.endswith(".h") or target in TYPES_ONLY)


# The shell's files in tiers, from the services on top down to the guardian:
# a file includes the headers of its own tier or of those below, never of
# one above, and the includes make no loop, so that calls run one way. A
# file not listed here fails the test until it is given a tier.
SHELL_TIERS = [
    ["posix_platform"],
    ["job_control", "way_out"],
    ["terminal_modes", "terminal_output", "key_source_chooser", "console_key_source",
     "x11_key_source", "terminal_keys", "key_states"],
    ["terminal_ledger", "signal_flags", "terminal_device", "clock"],
    ["terminal_guardian", "process_tools", "bounded_write"],
]
SHELL_FOLDERS = [os.path.join("platform", "posix"), os.path.join("platform", "posix", "shell"),
                 os.path.join("platform", "posix", "key_sources")]
SHELL_HEADER = re.compile(r"^platform/posix/(?:shell|key_sources)/(\w+)\.h$")


def shell_file(path):
    """The shell file a source belongs to: its name, less a system's variant."""
    return re.sub(r"_(linux|portable|none)$", "", os.path.splitext(os.path.basename(path))[0])


class ShellCallsRunOneWay(unittest.TestCase):
    def test_no_file_calls_up_nor_in_a_loop(self):
        tier_of = {name: level for level, names in enumerate(SHELL_TIERS) for name in names}
        calls = {}
        for folder in SHELL_FOLDERS:
            for name in sorted(os.listdir(os.path.join(ROOT, folder))):
                if not name.endswith((".cpp", ".h")):
                    continue
                path = os.path.join(ROOT, folder, name)
                caller = shell_file(path)
                for kind, target in includes(path):
                    match = SHELL_HEADER.match(target) if kind == '"' else None
                    if match and match.group(1) != caller:
                        calls.setdefault(caller, set()).add(match.group(1))
        self.assertTrue(calls)
        for caller, callees in calls.items():
            for callee in callees:
                with self.subTest(caller=caller, callee=callee):
                    self.assertIn(caller, tier_of)
                    self.assertIn(callee, tier_of)
                    self.assertLessEqual(tier_of[caller], tier_of[callee])
                    self.assertNotIn(caller, reached_from(callee, calls), "a loop")


def reached_from(start, calls):
    reached, waiting = set(), [start]
    while waiting:
        for callee in calls.get(waiting.pop(), ()):
            if callee not in reached:
                reached.add(callee)
                waiting.append(callee)
    return reached


if __name__ == "__main__":
    sys.exit(unittest.main())
