"""The README and the pages in doc/ hold together: every link between them
reaches a file and a heading that exist, and the survey of terminals finds
its table where it writes it."""

import os
import re
import shutil
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PAGES = ["README.md", os.path.join("doc", "terminals.md"), os.path.join("doc", "design.md")]
LINK = re.compile(r"\]\(([^)\s]+)\)")
HEADING = re.compile(r"^#+ (.*)$", re.M)
FENCE = re.compile(r"^```.*?^```", re.M | re.S)


def anchor_of(heading):
    """The anchor a Markdown renderer makes of a heading: lower case,
    punctuation dropped, spaces as hyphens."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def read(path):
    with open(path, encoding="utf-8") as page:
        return page.read()


class Links(unittest.TestCase):
    def test_every_link_reaches_a_file_and_a_heading(self):
        for page in PAGES:
            text = FENCE.sub("", read(os.path.join(ROOT, page)))
            for link in LINK.findall(text):
                if re.match(r"[a-z]+:", link):
                    continue
                target, _, anchor = link.partition("#")
                path = os.path.normpath(os.path.join(ROOT, os.path.dirname(page), target)) \
                    if target else os.path.join(ROOT, page)
                with self.subTest(page=page, link=link):
                    self.assertTrue(os.path.exists(path), "no such file")
                    if anchor:
                        headings = HEADING.findall(FENCE.sub("", read(path)))
                        self.assertIn(anchor, [anchor_of(h) for h in headings], "no such heading")

    def test_the_anchors_are_made_as_renderers_make_them(self):
        cases = [
            ("The terminal, left as found", "the-terminal-left-as-found"),
            ("After `kill -9`: the guardian", "after-kill--9-the-guardian"),
            ("Checking a terminal: `quorvel-keys`", "checking-a-terminal-quorvel-keys"),
        ]
        for heading, anchor in cases:
            with self.subTest(heading=heading):
                self.assertEqual(anchor_of(heading), anchor)


class SurveyTable(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        sys.path.insert(0, os.path.join(ROOT, "tools"))
        import survey_terminals  # noqa: E402

        cls.survey = survey_terminals
        cls.page = os.path.join(ROOT, "doc", "terminals.md")

    def test_the_table_sits_between_the_markers_under_its_head(self):
        text = read(self.page)
        self.assertEqual(text.count(self.survey.TABLE_START), 1)
        self.assertEqual(text.count(self.survey.TABLE_END), 1)
        table = text[text.index(self.survey.TABLE_START):text.index(self.survey.TABLE_END)]
        self.assertEqual(table.splitlines()[1:3], self.survey.TABLE_HEAD)

    def test_a_run_replaces_only_the_rows_of_the_terminals_it_played(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        copy = shutil.copy(self.page, folder)
        self.survey.fill_table(copy, [])
        self.assertEqual(read(copy), read(self.page), "a run with no rows changed the page")
        row = "| xterm 999 | X keyboard | true | true | played through | settings |"
        self.survey.fill_table(copy, [row])
        before, after = read(self.page).splitlines(), read(copy).splitlines()
        changed = [(a, b) for a, b in zip(before, after) if a != b]
        self.assertEqual(len(before), len(after))
        self.assertEqual(len(changed), 1)
        self.assertTrue(changed[0][0].startswith("| xterm "))
        self.assertEqual(changed[0][1], row)


if __name__ == "__main__":
    unittest.main()
