"""The manual pages render without a warning and have the sections a
player looks for."""

import os
import re
import shutil
import subprocess
import sys
import unittest

DOC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "doc")


@unittest.skipUnless(shutil.which("groff"), "groff is not installed (Debian: groff-base)")
class ManualPages(unittest.TestCase):
    def render(self, name):
        # -P-cbu: plain text, no bold or underline, so the words can be found.
        run = subprocess.run(
            ["groff", "-man", "-Tutf8", "-wall", "-ww", "-P-cbu", os.path.join(DOC, name)],
            capture_output=True, text=True, env=dict(os.environ, MANWIDTH="80"),
        )
        self.assertEqual(run.returncode, 0)
        self.assertEqual(run.stderr, "", "groff warned")
        return run.stdout

    def test_quorvel(self):
        page = self.render("quorvel.6")
        for section in ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "KEYS", "TERMINALS",
                        "EXIT STATUS", "ENVIRONMENT", "FILES"]:
            self.assertIn("\n" + section, page)
        for words in ["Very hard", "Left Shift", "Shift+Tab", "Escape", "Tab"]:
            self.assertIn(words, page)

    def test_no_sentence_ends_twice(self):
        # A quoted text that ends in a full stop closes the sentence itself.
        for name in ("quorvel.6", "quorvel-keys.6"):
            doubled = re.findall(r".{0,30}[^.]\.\.(?!\.).{0,10}", self.render(name))
            self.assertEqual(doubled, [], name)

    def test_the_version_is_the_builds_alone(self):
        # Filled in by the build from CMake's project version.
        for name in ("quorvel.6", "quorvel-keys.6"):
            with open(os.path.join(DOC, name)) as page:
                self.assertIn('"quorvel @QUORVEL_VERSION@"', page.readline())

    def test_the_sources_hold_no_control_characters(self):
        # A font escape written in a script's string ("\fB") becomes a form
        # feed; groff renders it as stray letters without a warning.
        for name in ("quorvel.6", "quorvel-keys.6"):
            with open(os.path.join(DOC, name)) as page:
                for number, line in enumerate(page, 1):
                    self.assertFalse([c for c in line.rstrip("\n") if ord(c) < 32 and c != "\t"],
                                     "%s:%d: %r" % (name, number, line))

    def test_quorvel_keys(self):
        page = self.render("quorvel-keys.6")
        for section in ["OPTIONS", "EXIT STATUS"]:
            self.assertIn("\n" + section, page)
        for option in ["--help", "--version"]:
            self.assertIn(option, page)


if __name__ == "__main__":
    unittest.main()
