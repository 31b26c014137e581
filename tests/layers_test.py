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


if __name__ == "__main__":
    sys.exit(unittest.main())
