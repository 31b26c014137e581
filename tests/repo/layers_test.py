"""The layers of the code: every include points down, and only the platform
layer touches the operating system.

app/ (the run and the frame loop) > console/ (keys and screens) > core/
(state, rules, the clock step) > platform/ (the services)."""

import os
import re
import sys
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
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
# the fuzzer link nothing of the rest. Besides each other they know the
# platform's key names, and types from these system headers alone.
POSIX = os.path.join("platform", "posix")
PIECES = os.path.join(POSIX, "6_pieces")
KEY_NAMES = "platform/key_codes.h"
TYPES_ONLY = {"sys/types.h", "termios.h"}


class PurePieces(unittest.TestCase):
    def test_the_pieces_include_nothing_of_the_rest(self):
        paths = list(sources(PIECES))
        self.assertTrue(paths)
        for path in paths:
            for kind, target in includes(path):
                with self.subTest(file=os.path.relpath(path, ROOT), include=target):
                    if kind == '"':
                        self.assertTrue(target.startswith("platform/posix/6_pieces/")
                                        or target == KEY_NAMES)
                    else:
                        self.assertTrue(not target.endswith(".h") or target in TYPES_ONLY)


# The POSIX layer's folders are the tiers of its calls, numbered from the top
# (posix_platform.cpp, in platform/posix itself, is tier 0): a file includes
# headers of its own folder or of a folder with a higher number, never a
# lower one, and the includes between files make no loop.
TIER_FOLDER = re.compile(r"^([1-9])_[a-z_]+$")
POSIX_HEADER = re.compile(r"^platform/posix/(?:([1-9])_[a-z_]+/)?(?:[a-z0-9_]+/)*(\w+)\.h$")


def tier_of_path(relative):
    """The tier of a file under platform/posix, from the first folder of its path."""
    first = relative.split("/")[0]
    match = TIER_FOLDER.match(first)
    return int(match.group(1)) if match else 0


def posix_file(path):
    """The file a source belongs to: its name, less a system's variant."""
    return re.sub(r"_(linux|portable)$", "", os.path.splitext(os.path.basename(path))[0])


class PosixCallsRunDown(unittest.TestCase):
    def test_every_folder_is_a_numbered_tier(self):
        folders = sorted(name for name in os.listdir(os.path.join(ROOT, POSIX))
                         if os.path.isdir(os.path.join(ROOT, POSIX, name)))
        self.assertTrue(folders)
        numbers = []
        for name in folders:
            with self.subTest(folder=name):
                match = TIER_FOLDER.match(name)
                self.assertIsNotNone(match)
                numbers.append(int(match.group(1)))
        self.assertEqual(numbers, list(range(1, len(numbers) + 1)), "one folder a tier, in order")

    def test_every_include_points_to_its_own_tier_or_below(self):
        checked = 0
        for path in sources(POSIX):
            relative = os.path.relpath(path, os.path.join(ROOT, POSIX)).replace(os.sep, "/")
            tier = tier_of_path(relative)
            for kind, target in includes(path):
                if kind != '"' or not target.startswith("platform/posix/"):
                    continue
                checked += 1
                with self.subTest(file=relative, include=target):
                    self.assertGreaterEqual(tier_of_path(target[len("platform/posix/"):]), tier)
        self.assertTrue(checked)

    def test_the_includes_make_no_loop(self):
        calls = {}
        for path in sources(POSIX):
            caller = posix_file(path)
            for kind, target in includes(path):
                match = POSIX_HEADER.match(target) if kind == '"' else None
                if match and match.group(2) != caller:
                    calls.setdefault(caller, set()).add(match.group(2))
        self.assertTrue(calls)
        for caller, callees in calls.items():
            for callee in callees:
                with self.subTest(caller=caller, callee=callee):
                    self.assertNotIn(caller, reached_from(callee, calls), "a loop")


# The key sources stand behind the chooser's door (3_keys/key_source_chooser.h):
# a source's own header, one named *_key_source.h or in a folder of its own
# under 3_keys/, is included from 3_keys/ alone, so that a new source is
# added there and nothing above it changes.
KEYS = "platform/posix/3_keys/"
A_SOURCES_HEADER = re.compile(r"^platform/posix/3_keys/(?:\w+_key_source\.h|\w+/.+\.h)$")


class KeySourceDoor(unittest.TestCase):
    def test_the_sources_headers_exist(self):
        headers = [os.path.relpath(path, ROOT).replace(os.sep, "/")
                   for path in sources(KEYS) if path.endswith(".h")]
        self.assertTrue([header for header in headers if A_SOURCES_HEADER.match(header)])

    def test_no_file_outside_the_keys_names_a_source(self):
        for folder in LAYERS + ["tools", "tests", "bench"]:
            for path in sources(folder):
                relative = os.path.relpath(path, ROOT).replace(os.sep, "/")
                if relative.startswith(KEYS):
                    continue
                for kind, target in includes(path):
                    with self.subTest(file=relative, include=target):
                        self.assertFalse(kind == '"' and A_SOURCES_HEADER.match(target))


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
