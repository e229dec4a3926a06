#!/usr/bin/env python3
"""Flags the shapes of coroutine code that g++ 12 compiles wrongly (CONTRIBUTING.md).

In the operand of a co_await: a lambda that captures by value, a braced temporary. A
co_await inside a conditional expression or a braced initializer. A braced default
argument on a function that returns an awaitable. Each hit is printed as file:line: what;
the exit status is 1 when there is any.

Usage: coroutine_rule.py [SOURCE_ROOT]  (default: the tree this script lies in)
       coroutine_rule.py --fixture FILE  (the lines marked "// flagged" and no others are hit)
"""
import pathlib
import re
import sys

FOLDERS = ["src", "tests", "bench", "fuzz", "korrin-uvq-client", "korrin-srv"]
SUFFIXES = {".cpp", ".hpp", ".h"}


def blank(text):
    """The text with comments, strings and character literals blanked to spaces, so that
    offsets and line numbers stay those of the file."""
    out = list(text)
    i, n = 0, len(text)

    def wipe(a, b):
        for k in range(a, b):
            if out[k] != "\n":
                out[k] = " "

    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            wipe(i, j)
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            wipe(i, j)
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")) \
                or re.match(r'(?:u8|u|U|L)R"', text[i:i + 4]) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            q = text.index('"', i)
            paren = text.index("(", q)
            delim = text[q + 1:paren]
            end = text.find(")" + delim + '"', paren)
            j = n if end < 0 else end + len(delim) + 2
            wipe(q, j)
            i = j
        elif c == '"' or (c == "'" and not (i > 0 and text[i - 1].isalnum())):
            # A quote after a digit is a digit separator (1'000), not a character literal.
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            wipe(i, j + 1)
            i = j + 1
        else:
            i += 1
    return "".join(out)


OPEN, CLOSE = "([{", ")]}"


def operand(code, start):
    """The end of the expression that begins at start: the first ; , or unmatched closing
    bracket at its own depth."""
    depth = 0
    i = start
    while i < len(code):
        c = code[i]
        if c in OPEN:
            depth += 1
        elif c in CLOSE:
            if depth == 0:
                return i
            depth -= 1
        elif c in ";," and depth == 0:
            return i
        i += 1
    return i


LAMBDA = re.compile(r"\[([^\[\]]*)\]\s*(?:\([^()]*\))?\s*(?:mutable\s*)?(?:->\s*[\w:<>, ]+?\s*)?\{")


def without_lambda_bodies(expr):
    """The expression with each lambda's body cut out (what it does is not a temporary of
    the awaited expression) and the captures that own a copy listed."""
    owning, out, i = [], [], 0
    while True:
        m = LAMBDA.search(expr, i)
        if not m:
            out.append(expr[i:])
            return "".join(out), owning
        captures = [c.strip() for c in m.group(1).split(",") if c.strip()]
        owning += [c for c in captures if not c.startswith("&") and c not in ("this", "*this")]
        out.append(expr[i:m.start()] + "lambda")
        depth, k = 1, m.end()
        while k < len(expr) and depth:
            depth += {"{": 1, "}": -1}.get(expr[k], 0)
            k += 1
        i = k


def awaited_shapes(expr):
    found = []
    rest, owning = without_lambda_bodies(expr)
    if owning:
        found.append("a lambda that captures by value (" + ", ".join(owning) + ")")
    if "{" in rest:
        found.append("a braced temporary")
    return found


BLOCK_AFTER = re.compile(r"(\b(else|do|try|mutable|const|noexcept|override|final)|->\s*[\w:<>, ]+|[;{}):&]|^)\s*$")


def surroundings(code, at):
    """What encloses the expression around `at`, looking back at its own depth until a ; or
    an unmatched opening bracket: that bracket's offset (None after a ;), and whether a ?
    came first (`at` is then in an operand of a conditional expression)."""
    depth, i, conditional = 0, at - 1, False
    while i >= 0:
        c = code[i]
        if c in CLOSE:
            depth += 1
        elif c in OPEN:
            if depth == 0:
                return i, conditional
            depth -= 1
        elif depth == 0 and c == ";":
            return None, conditional
        elif depth == 0 and c == "?":
            conditional = True
        i -= 1
    return None, conditional


def in_braced_initializer(code, opener):
    """Whether the bracket at `opener` opens a braced initializer, not a block."""
    return opener is not None and code[opener] == "{" and not BLOCK_AFTER.search(code[max(0, opener - 200):opener])


def check(path, text):
    code = blank(text)
    hits = []

    def line_of(offset):
        return code.count("\n", 0, offset) + 1

    for m in re.finditer(r"\bco_await\b", code):
        end = operand(code, m.end())
        for shape in awaited_shapes(code[m.end():end]):
            hits.append((line_of(m.start()), f"{shape} in the operand of co_await"))
        opener, conditional = surroundings(code, m.start())
        if conditional:
            hits.append((line_of(m.start()), "co_await inside a conditional expression"))
        if in_braced_initializer(code, opener):
            hits.append((line_of(m.start()), "co_await inside a braced initializer"))
    for m in re.finditer(r"\bawaitable<", code):
        # The declarator after the return type: a name, then its parameter list.
        depth, i = 1, m.end()
        while i < len(code) and depth:
            depth += {"<": 1, ">": -1}.get(code[i], 0)
            i += 1
        d = re.match(r"\s*[\w:~]+\s*\(", code[i:])
        if not d:
            continue
        params_start = i + d.end()
        params_end = params_start
        while True:
            params_end = operand(code, params_end)
            if params_end >= len(code) or code[params_end] != ",":
                break
            params_end += 1
        for default in re.finditer(r"[^=!<>]=(?!=)([^,]*)", code[params_start:params_end]):
            if "{" in default.group(1):
                hits.append((line_of(m.start()), "a braced default argument on a coroutine"))
    return [(path, line, what) for line, what in sorted(set(hits))]


def fixture(path):
    text = path.read_text()
    marked = {n for n, line in enumerate(text.splitlines(), 1) if line.rstrip().endswith("// flagged")}
    hit = {line for _, line, _ in check(path, text)}
    for line in sorted(marked - hit):
        print(f"{path}:{line}: not flagged")
    for line in sorted(hit - marked):
        print(f"{path}:{line}: flagged, though not marked")
    return 0 if marked == hit else 1


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--fixture":
        return fixture(pathlib.Path(sys.argv[2]))
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    hits = []
    for folder in FOLDERS:
        for path in sorted((root / folder).rglob("*")):
            if path.suffix in SUFFIXES and path.is_file():
                hits += check(path.relative_to(root), path.read_text(errors="replace"))
    for path, line, what in hits:
        print(f"{path}:{line}: {what}")
    if hits:
        print(f"{len(hits)} coroutine shapes that g++ 12 compiles wrongly (see CONTRIBUTING.md)", file=sys.stderr)
    return 1 if hits else 0


if __name__ == "__main__":
    sys.exit(main())
