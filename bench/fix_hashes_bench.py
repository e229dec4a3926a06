#!/usr/bin/env python3
"""fix hashes against ripgrep on a generated project, in one run with a warm cache.

    bench/fix_hashes.sh QUORVELD [FILES [SIZE]]

For K = 1, 10, 100 and 1000 mismatches, times `quorveld fix hashes --json DIR` (a fake
daemon on the API socket serves the K events after as many built-path events as fill the
daemon's event memory, 10,000 in all, as the daemon writes them) and `rg -j1 -F --json -n
--no-ignore --hidden -g '*.nix' -g '*.json' -g '*.toml' -g '!.git' -f LITERALS DIR` (the
same texts, as fixed strings), checks that both find the same (file, line, text) set, and
prints the median times and their ratio. It does so twice over the same files: first as a
directory outside any git work tree, which fix hashes walks, then as a git work tree
(every file added to the index), whose files fix hashes lists with `git ls-files`, as it
does for users in a repository. Git lists the symbolic links it tracks and fix hashes
reads through them, where its walk passes them by: there rg gets -L, to search the same.
Runs only inside the sandbox, whose private /nix holds the API socket.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import http.server
import socketserver

if os.environ.get("QV_SANDBOXED") != os.readlink("/proc/self/ns/mnt"):
    sys.exit("fix_hashes_bench.py runs only inside tests/e2e/sandbox.sh")

quorveld = os.path.abspath(sys.argv[1])
files = int(sys.argv[2]) if len(sys.argv) > 2 else 40000
size = int(sys.argv[3]) if len(sys.argv) > 3 else 10000
here = os.path.dirname(os.path.abspath(__file__))
gen = os.path.join(here, "fix_hashes_gen.py")
rg = shutil.which("rg")
if rg is None:
    sys.exit("ripgrep is not installed (scripts/setup.sh bench)")
if shutil.which("git") is None:
    sys.exit("git is not installed (scripts/setup.sh)")

work = tempfile.mkdtemp(prefix="qv-bench-", dir="/var/tmp")
project = os.path.join(work, "project")
os.mkdir(project)
subprocess.run([sys.executable, gen, "tree", project, str(files), str(size)], check=True)
subprocess.run([sys.executable, gen, "seed", project, "1000", os.path.join(work, "k")], check=True)
total = subprocess.run(["du", "-sb", project], capture_output=True, text=True).stdout.split()[0]
print(f"project: {files} candidate files, {int(total) / 1e6:.0f} MB")

socket_path = "/nix/var/quorvel/quorveld.socket"
os.makedirs(os.path.dirname(socket_path), exist_ok=True)
body = {"data": b"[]"}


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        data = body["data"] if self.path.split("?")[0] == "/events/recent" else b"not found"
        try:
            self.send_response(200 if self.path.split("?")[0] == "/events/recent" else 404)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
        except BrokenPipeError:
            pass  # the version check gives up after 50 ms

    def log_message(self, *args):
        pass


class Server(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True

    def get_request(self):
        request, _ = self.socket.accept()
        return request, ("local", 0)


if os.path.exists(socket_path):
    os.unlink(socket_path)
server = Server(socket_path, Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()


def run(command):
    start = time.perf_counter()
    done = subprocess.run(command, capture_output=True)
    elapsed = time.perf_counter() - start
    if done.returncode not in (0, 1):
        sys.exit(f"{command[0]} failed ({done.returncode}): {done.stderr.decode()[-2000:]}")
    return elapsed, done.stdout


def qv_set(out):
    report = json.loads(out)
    return {(f["file"], fix["line"], fix["found"]) for f in report["files"] for fix in f["fixes"]}


def rg_set(out):
    found = set()
    for line in out.splitlines():
        message = json.loads(line)
        if message["type"] != "match":
            continue
        data = message["data"]
        path = os.path.relpath(data["path"]["text"], project)
        for sub in data["submatches"]:
            found.add((path, data["line_number"], sub["match"]["text"]))
    return found



def filler(n):
    """n built-path events with timings, as the daemon writes them (about 300 bytes each)."""
    out = []
    for i in range(n):
        start = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(1767225600 + i)) + f".{i % 1000:03d}Z"
        stop = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(1767225642 + i)) + f".{i % 1000:03d}Z"
        out.append(json.dumps({"v": "1", "c": "BuiltPathResponseEventV1",
                               "drv": f"/nix/store/4w7rq5ap4lg4gy45ic7hhwpi444akw3q-dep{i}.drv",
                               "outputs": [f"/nix/store/ab3li50xq0nl4q5lxdyinb8w8y13my9s-dep{i}"],
                               "timing": {"startTime": start, "stopTime": stop, "durationSeconds": 42},
                               "provenance": None, "status": "Built"}, separators=(",", ":")))
    return out


memory = 10000
rounds = 5


def measure(kind, rg_flags=()):
    print(f"{kind}: event memory full, {memory} events, K of them mismatches; medians of {rounds} interleaved rounds")
    print(f"{'K':>5} {'quorveld s':>11} {'rg s':>8} {'ratio':>6} matches")
    for k in (1, 10, 100, 1000):
        with open(os.path.join(work, f"k.{k}.events.json"), "rb") as f:
            mismatches = [json.dumps(e, separators=(",", ":")) for e in json.load(f)]
        body["data"] = ("[" + ",".join(filler(memory - k) + mismatches) + "]").encode()
        literals = os.path.join(work, f"k.{k}.literals")
        qv_cmd = [quorveld, "fix", "hashes", "--json", project]
        rg_cmd = [rg, "-j1", "-F", *rg_flags, "--json", "-n", "--no-ignore", "--hidden", "-g", "*.nix", "-g",
                  "*.json", "-g", "*.toml", "-g", "!.git", "-f", literals, project]
        # Warm the cache, then alternate the two.
        _, qv_out = run(qv_cmd)
        _, rg_out = run(rg_cmd)
        qv_found, rg_found = qv_set(qv_out), rg_set(rg_out)
        # Each of the K bad hashes was written once; through a link it is found twice.
        if qv_found != rg_found or len({text for _, _, text in qv_found}) != k:
            sys.exit(f"{kind}, K={k}: different findings: only quorveld {sorted(qv_found - rg_found)[:5]}, "
                     f"only rg {sorted(rg_found - qv_found)[:5]}, {len(qv_found)} in all")
        qv_times, rg_times = [], []
        for _ in range(rounds):
            qv_times.append(run(qv_cmd)[0])
            rg_times.append(run(rg_cmd)[0])
        q, r = statistics.median(qv_times), statistics.median(rg_times)
        print(f"{k:>5} {q:>11.3f} {r:>8.3f} {q / r:>6.2f} {len(qv_found)}", flush=True)


measure("directory outside git (walked)")
# The same files in a git work tree: added to the index, which `git ls-files` reads.
git = ["git", "-C", project, "-c", "core.compression=0", "-c", "core.looseCompression=0", "-c", "gc.auto=0"]
subprocess.run(git + ["init", "-q"], check=True)
subprocess.run(git + ["add", "-A"], check=True)
measure("git work tree (git ls-files)", rg_flags=("-L",))

server.shutdown()
shutil.rmtree(work)
