#!/usr/bin/env python3
"""Writes the AppStream metainfo of the game from its template and
CHANGELOG.md.

usage: appstream_metainfo.py TEMPLATE CHANGELOG.md VERSION ID HOMEPAGE OUTPUT

Each release of the changelog becomes a <release> with its items; the latest
must be VERSION, the build's own, so that the two never disagree."""

import os
import sys
from xml.sax.saxutils import escape

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from debian_changelog import releases  # noqa: E402


def release_element(release):
    items = "".join("          <li>%s</li>\n" % escape(item) for item in release["items"])
    return ('    <release version="%s" date="%s">\n'
            "      <description>\n        <ul>\n%s        </ul>\n      </description>\n"
            "    </release>" % (release["version"], release["date"], items))


def main():
    template, changelog, version, identity, homepage, output = sys.argv[1:7]
    with open(changelog, encoding="utf-8") as source:
        found = list(releases(source.read().splitlines()))
    if not found:
        sys.exit("appstream_metainfo.py: no release headings in " + changelog)
    if found[0]["version"] != version:
        sys.exit("appstream_metainfo.py: the latest release in %s is %s, the build's is %s"
                 % (changelog, found[0]["version"], version))
    with open(template, encoding="utf-8") as source:
        text = source.read()
    text = text.replace("@QUORVEL_APPSTREAM_ID@", escape(identity))
    text = text.replace("@QUORVEL_HOMEPAGE@", escape(homepage))
    text = text.replace("@QUORVEL_RELEASES@", "\n".join(release_element(r) for r in found))
    with open(output, "w", encoding="utf-8") as out:
        out.write(text)


if __name__ == "__main__":
    main()
