#!/usr/bin/env python3
"""Checks the module map of CONTRIBUTING.md against the libraries CMake defines.

    module_map.py DEPS MAP         compare; exit 1 and say what differs
    UPDATE_GOLDEN=1 module_map.py DEPS MAP
                                   rewrite the Folder and Uses cells from DEPS

MAP is the Markdown file that holds the map, under its heading "## Module map".

DEPS is the file qv_write_module_deps writes at configure time (build tree's
module_deps.tsv): one target a line, its folder and the targets it links directly.
The map has one row per target, from the bottom up: a row uses only rows above it.
The descriptions ("What lives there") are written by hand; a target without a row,
or a row without a target, is an error to fix by hand.
"""

import os
import sys

HEADING = "## Module map"

# Outside libraries, by their CMake target, as the map names them.
OUTSIDE = {
    "Boost::headers": "Boost",
    "Boost::system": "Boost.System",
    "Boost::url": "Boost.URL",
    "CURL::libcurl": "libcurl",
    "OpenSSL::Crypto": "OpenSSL",
    "OpenSSL::SSL": "OpenSSL",
    "PkgConfig::CARES": "c-ares",
    "PkgConfig::IDN2": "libidn2",
    "PkgConfig::NGHTTP2": "nghttp2",
    "PkgConfig::RE2": "RE2",
    "PkgConfig::ZSTD": "zstd",
    "Threads::Threads": "threads",
    "ZLIB::ZLIB": "zlib",
    "fmt::fmt": "fmt",
}


def short(target):
    return target[len("qv_"):] if target.startswith("qv_") else target


def read_deps(path):
    targets = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            name, folder, links = line.split("\t")
            targets[short(name)] = (folder, [l for l in links.split(";") if l])
    return targets


def find_table(lines):
    """Returns the indices of the map's body rows (after the header and rule)."""
    if HEADING not in lines:
        sys.exit(f"module_map: no heading {HEADING!r}")
    start = lines.index(HEADING)
    rows = []
    for i in range(start + 1, len(lines)):
        if lines[i].startswith("|"):
            rows.append(i)
        elif rows:
            break
    if len(rows) < 3:
        sys.exit(f"module_map: no table under {HEADING!r}")
    return rows[2:]


def cells(line):
    return [c.strip() for c in line.strip().strip("|").split("|")]


def uses_cell(links, order, targets):
    rank = {t: i for i, t in enumerate(order)}
    inside = sorted({short(l) for l in links if short(l) in targets},
                    key=lambda t: (rank.get(t, len(rank)), t))
    outside = []
    for l in links:
        if short(l) in targets:
            continue
        name = OUTSIDE.get(l, l)
        if name not in outside:
            outside.append(name)
    return ", ".join([f"`{t}`" for t in inside] + sorted(outside, key=str.lower))


def main():
    deps_path, map_path = sys.argv[1:3]
    update = os.environ.get("UPDATE_GOLDEN") == "1"
    targets = read_deps(deps_path)
    with open(map_path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    body = find_table(lines)

    order = []
    errors = []
    for i in body:
        name = cells(lines[i])[0].strip("`")
        if name in order:
            errors.append(f"module_map: `{name}` has two rows")
        order.append(name)
    errors += [f"module_map: the map has no row for `{t}` (folder {targets[t][0]})"
              for t in targets if t not in order]
    errors += [f"module_map: the map's row `{t}` is no library of the build"
               for t in order if t not in targets]

    for i in body:
        row = cells(lines[i])
        name = row[0].strip("`")
        if name not in targets or len(row) != 4:
            if len(row) != 4:
                errors.append(f"module_map: row `{name}` needs four cells")
            continue
        folder, links = targets[name]
        for l in links:
            dep = short(l)
            if dep in order and order.index(dep) > order.index(name):
                errors.append(f"module_map: `{name}` uses `{dep}`, whose row is below it")
        want = [row[0], f"`{folder}`", row[2], uses_cell(links, order, targets)]
        if row != want:
            if update:
                lines[i] = "| " + " | ".join(want) + " |"
            else:
                errors.append(f"module_map: row `{name}` should read\n  | {' | '.join(want)} |"
                              f"\nbut reads\n  {lines[i]}")

    if update:
        with open(map_path, "w", encoding="utf-8") as f:
            f.write("\n".join(lines))
    if errors:
        print("\n".join(errors))
        if not update:
            print("(UPDATE_GOLDEN=1 rewrites the Folder and Uses cells; rows are added, "
                  "removed and ordered by hand)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
