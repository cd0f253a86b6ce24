#!/usr/bin/env python3
"""Writes src/lowercase_table.hpp: the simple lower-case mappings of the Unicode character
database as runs of equal delta.

    gen_lowercase_table.py [UnicodeData.txt] > src/lowercase_table.hpp

With a path, the mappings are field 13 (simple lowercase mapping) of that UnicodeData.txt.
Without one, they come from Python's own database, which must be Unicode 14.0 (Python 3.11
ships 14.0.0): there, a character's simple mapping is its one-character str.lower().

The committed table was produced without an argument by Python 3.11.7 (unicodedata 14.0.0), and
reproduces byte for byte from Debian's unicode-data 15.0.0-1
(/usr/share/unicode/UnicodeData.txt), since 15.0 added no case mappings.

U+0130 is left out: its full lower-case mapping has two characters, which the caller handles.
"""

import sys
import unicodedata

EXPECTED_VERSION = "14.0.0"
SKIPPED = {0x0130}
MAX_CODE_POINT = 0x10FFFF


def mappings_from_file(path):
    out = {}
    with open(path, encoding="utf-8") as data:
        for line in data:
            fields = line.rstrip("\n").split(";")
            if len(fields) < 15 or not fields[13]:
                continue
            cp = int(fields[0], 16)
            if cp not in SKIPPED:
                out[cp] = int(fields[13], 16)
    return out


def mappings_from_python():
    if unicodedata.unidata_version != EXPECTED_VERSION:
        sys.exit(f"Python's Unicode database is {unicodedata.unidata_version}, not {EXPECTED_VERSION}: "
                 "pass the path of a UnicodeData.txt")
    out = {}
    for cp in range(MAX_CODE_POINT + 1):
        if cp in SKIPPED or 0xD800 <= cp <= 0xDFFF:
            continue
        lower = chr(cp).lower()
        if len(lower) == 1 and ord(lower) != cp:
            out[cp] = ord(lower)
    return out


def runs(mappings):
    """Greedy runs over the mapped code points in order: a run keeps its delta and its stride
    (1 or 2, fixed by its second member) for as long as the next mapped code point follows."""
    points = sorted(mappings)
    result = []
    i = 0
    while i < len(points):
        first = points[i]
        delta = mappings[first] - first
        last = first
        stride = 1
        j = i + 1
        if j < len(points) and mappings[points[j]] - points[j] == delta and points[j] - first in (1, 2):
            stride = points[j] - first
            while j < len(points) and points[j] == last + stride and mappings[points[j]] - points[j] == delta:
                last = points[j]
                j += 1
        result.append((first, last, delta, stride))
        i = j
    return result


def render(table):
    lines = [
        "#pragma once",
        "// Simple lower-case mappings of the Unicode character database (version 14.0), as runs: every",
        "// code point from `first` to `last` in steps of `stride` maps to itself plus `delta`. The one",
        "// character whose full lower-case mapping has two characters, U+0130, is handled by the caller.",
        "// Generated from the database; sorted by `first`, runs do not overlap.",
        "",
        "#include <cstdint>",
        "",
        "namespace ledgrove::desktop::wire::unicode {",
        "",
        "struct LowerRun {",
        "  std::uint32_t first;",
        "  std::uint32_t last;",
        "  std::int32_t delta;",
        "  std::uint32_t stride;",
        "};",
        "",
        "inline constexpr LowerRun kLowerRuns[] = {",
    ]
    for first, last, delta, stride in table:
        lines.append(f"    {{0x{first:05X}, 0x{last:05X}, {delta}, {stride}}},")
    lines += ["};", "", "}  // namespace ledgrove::desktop::wire::unicode", ""]
    return "\n".join(lines)


def main():
    mappings = mappings_from_file(sys.argv[1]) if len(sys.argv) > 1 else mappings_from_python()
    sys.stdout.write(render(runs(mappings)))


if __name__ == "__main__":
    main()
