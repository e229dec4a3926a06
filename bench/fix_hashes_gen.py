#!/usr/bin/env python3
"""Generates the project tree and the events of the fix hashes benchmark.

    fix_hashes_gen.py tree DIR FILES SIZE      # FILES candidate files of about SIZE bytes
    fix_hashes_gen.py seed DIR K OUT_PREFIX    # seeds K mismatches into DIR's files; writes, for
                                               # each N of 1, 10, 100 ... K, the first N events
                                               # and the texts fix hashes looks for to
                                               # OUT_PREFIX.N.events.json, as regular
                                               # expressions to OUT_PREFIX.N.patterns and as
                                               # literal strings (one a line, for rg -F) to
                                               # OUT_PREFIX.N.literals

The tree holds Nix, JSON and TOML files full of other hashes, hidden directories,
symbolic links, files of other kinds and a named pipe. Seeding writes each bad hash
once, in one of its four forms (hexadecimal, Nix base32, base64, SRI), alternately in
double quotes and in a Nix indented string ('' ... ''), on a new line of a random file.
"""
import base64
import json
import os
import random
import re
import sys

NIX32 = "0123456789abcdfghijklmnpqrsvwxyz"


def nix32(data):
    n = (len(data) * 8 - 1) // 5 + 1
    out = []
    for i in range(n - 1, -1, -1):
        bit = i * 5
        j, k = divmod(bit, 8)
        c = data[j] >> k
        if j + 1 < len(data):
            c |= data[j + 1] << (8 - k)
        out.append(NIX32[c & 0x1F])
    return "".join(out)


def forms(data):
    b64 = base64.b64encode(data).decode()
    return [data.hex(), nix32(data), b64, "sha256-" + b64]


def rand_bytes(rng, n=32):
    return bytes(rng.getrandbits(8) for _ in range(n))


def nix_file(rng, size):
    lines = ["{ lib, stdenv, fetchurl, fetchFromGitHub }:", "", "stdenv.mkDerivation rec {"]
    while sum(len(l) + 1 for l in lines) < size:
        h = forms(rand_bytes(rng))
        lines += [
            f'  pname = "pkg-{rng.getrandbits(32):08x}";',
            f'  version = "{rng.randint(0, 9)}.{rng.randint(0, 99)}.{rng.randint(0, 9)}";',
            "  src = fetchurl {",
            f'    url = "https://example.org/releases/pkg-{rng.getrandbits(24):06x}.tar.gz";',
            f'    hash = "{h[3]}";',
            "  };",
            f'  outputHash = "{h[1]}";',
            f"  meta.description = ''A package with a long description {rng.getrandbits(40):x}'';",
        ]
    lines.append("}")
    return "\n".join(lines) + "\n"


def json_file(rng, size):
    nodes = {}
    while len(json.dumps(nodes)) < size:
        h = forms(rand_bytes(rng))
        nodes[f"input-{rng.getrandbits(32):08x}"] = {
            "locked": {"narHash": h[3], "rev": rand_bytes(rng, 20).hex(), "type": "github"},
            "original": {"owner": "example", "repo": f"r{rng.getrandbits(16)}"},
        }
    return json.dumps({"nodes": nodes, "version": 7}, indent=2) + "\n"


def toml_file(rng, size):
    lines = []
    while sum(len(l) + 1 for l in lines) < size:
        lines += [
            "[[package]]",
            f'name = "crate-{rng.getrandbits(32):08x}"',
            f'version = "0.{rng.randint(0, 99)}.{rng.randint(0, 9)}"',
            'source = "registry+https://github.com/rust-lang/crates.io-index"',
            f'checksum = "{rand_bytes(rng).hex()}"',
            "",
        ]
    return "\n".join(lines)


def tree(root, files, size):
    rng = random.Random(42)
    makers = [(".nix", nix_file)] * 5 + [(".json", json_file)] * 3 + [(".toml", toml_file)] * 2
    # A few dozen distinct bodies, each made unique by a first line, keep generation fast.
    bodies = {ext: [maker(rng, size) for _ in range(24)] for ext, maker in set(makers)}
    per_dir = 200
    for i in range(files):
        d = os.path.join(root, f".hidden-{i // per_dir:03d}" if i // per_dir % 10 == 9 else f"pkgs-{i // per_dir:03d}")
        if i % per_dir == 0:
            os.makedirs(d, exist_ok=True)
            with open(os.path.join(d, "README.md"), "w") as f:
                f.write("not a candidate\n")
            with open(os.path.join(d, "Cargo.lock"), "w") as f:
                f.write('checksum = "%s"\n' % rand_bytes(rng).hex())
        ext, _ = makers[i % len(makers)]
        body = rng.choice(bodies[ext])
        first = {".nix": f"# file {i}\n", ".json": "", ".toml": f"# file {i}\n"}[ext]
        with open(os.path.join(d, f"f{i:05d}{ext}"), "w") as f:
            f.write(first + body)
        if i % 1000 == 1:
            os.symlink(f"f{i:05d}{ext}", os.path.join(d, f"link{i:05d}{ext}"))
    os.mkfifo(os.path.join(root, "pipe.fifo"))


def candidates(root):
    out = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in sorted(filenames):
            path = os.path.join(dirpath, name)
            if name.rsplit(".", 1)[-1] in ("nix", "json", "toml") and not os.path.islink(path):
                out.append(path)
    return out


def seed(root, k, prefix):
    rng = random.Random(1000 + k)
    files = candidates(root)
    events, patterns, literals = [], [], []
    for i in range(k):
        bad = forms(rand_bytes(rng))
        good = forms(rand_bytes(rng))[3]
        drv = f"/nix/store/{nix32(rand_bytes(rng, 20))}-seeded-{i}.drv"
        events.append({"v": "1", "c": "HashMismatchResponseEventV1", "drv": drv, "bad": bad, "good": good})
        for form in bad:
            for quoted in ('"' + form + '"', "''" + form + "''"):
                patterns.append(re.escape(quoted))
                literals.append(quoted)
        text = bad[i % 4]
        literal = f'"{text}"' if i % 2 == 0 else f"''{text}''"
        path = rng.choice(files)
        with open(path) as f:
            lines = f.read().split("\n")
        at = rng.randint(1, max(1, len(lines) - 1))
        lines.insert(at, f"  seeded{i} = {literal};" if not path.endswith(".json") else f'  "seeded{i}": {literal},')
        with open(path, "w") as f:
            f.write("\n".join(lines))
    n = 1
    while n <= k:
        with open(f"{prefix}.{n}.events.json", "w") as f:
            json.dump(events[:n], f)
        with open(f"{prefix}.{n}.patterns", "w") as f:
            f.write("\n".join(patterns[: 8 * n]) + "\n")
        with open(f"{prefix}.{n}.literals", "w") as f:
            f.write("\n".join(literals[: 8 * n]) + "\n")
        n *= 10


if __name__ == "__main__":
    if sys.argv[1] == "tree":
        tree(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    else:
        seed(sys.argv[2], int(sys.argv[3]), sys.argv[4])
