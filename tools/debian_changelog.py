#!/usr/bin/env python3
"""Writes the Debian changelog of the package from CHANGELOG.md.

usage: debian_changelog.py CHANGELOG.md MAINTAINER OUTPUT

Each `## VERSION (YYYY-MM-DD)` heading becomes one entry; its `- ` items,
with their continuation lines, become the entry's `  * ` items. The date is
the release's own, so the same file always makes the same changelog."""

import datetime
import re
import sys
import textwrap

HEADING = re.compile(r"^## (\S+) \((\d{4}-\d{2}-\d{2})\)\s*$")


def releases(lines):
    current = None
    for line in lines:
        heading = HEADING.match(line)
        if heading:
            current = {"version": heading.group(1), "date": heading.group(2), "items": []}
            yield current
        elif current is not None and line.startswith("- "):
            current["items"].append(line[2:].strip())
        elif current is not None and line.startswith("  ") and current["items"]:
            current["items"][-1] += " " + line.strip()


def entry(release, maintainer):
    day = datetime.datetime.strptime(release["date"], "%Y-%m-%d")
    stamp = day.strftime("%a, %d %b %Y 12:00:00 +0000")
    items = "".join(
        textwrap.fill(item, width=78, initial_indent="  * ", subsequent_indent="    ") + "\n"
        for item in release["items"]
    )
    return "quorvel (%s) unstable; urgency=medium\n\n%s\n -- %s  %s\n" % (
        release["version"], items, maintainer, stamp)


def main():
    source, maintainer, output = sys.argv[1:4]
    with open(source, encoding="utf-8") as changelog:
        found = list(releases(changelog.read().splitlines()))
    entries = [entry(r, maintainer) for r in found]
    if not entries:
        sys.exit("debian_changelog.py: no release headings in " + source)
    with open(output, "w", encoding="utf-8") as out:
        out.write("\n".join(entries))


if __name__ == "__main__":
    main()
