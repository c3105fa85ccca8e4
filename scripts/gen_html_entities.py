#!/usr/bin/env python3
"""Writes base/html_entities.inc, the named character references of the HTML standard.

The table comes from Python's html.entities.html5, which carries the standard's list: names
with their ";" and, for the legacy ones, also without it. Run from the repository root:
    python3 scripts/gen_html_entities.py > base/html_entities.inc
"""

import html.entities


def c_bytes(text):
    return "".join("\\x%02X" % b for b in text.encode("utf-8"))


def main():
    names = sorted(html.entities.html5, key=lambda n: n.encode("ascii"))
    print("// Named character references of the HTML standard: name (with its \";\" where it has")
    print("// one) and the replacement text in UTF-8. Written by scripts/gen_html_entities.py;")
    print("// do not edit. Sorted by name in byte order for binary search.")
    for name in names:
        print('{"%s", "%s"},' % (name, c_bytes(html.entities.html5[name])))


if __name__ == "__main__":
    main()
