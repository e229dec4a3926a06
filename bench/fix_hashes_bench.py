#!/usr/bin/env python3
"""fix hashes against ripgrep on a generated project, in one run with a warm cache.

    bench/fix_hashes.sh QUORVELD [FILES [SIZE]]

For K = 1, 10, 100 and 1000 mismatches, times `quorveld fix hashes --json DIR` (a fake
daemon on the API socket serves the K events after as many built-path events as fill the
daemon's event memory, 10,000 in all, as the daemon writes them) and `rg -j1 -F --json -n
--no-ignore --hidden -g '*.nix' -g '*.json' -g '*.toml' -g '!.git' -f LITERALS DIR` (the
same texts, as fixed strings), checks that both find the same (file, line, text) set, and
prints for each the median wall time and CPU time (user + system of the command and the
children it waited for, such as git, from wait4) and their ratios. The fake daemon is a
process of its own that holds its answer ready: its work is in no CPU figure, and the wall
time of fix hashes holds only its wait for the answer. It does so twice over the same
files: first as a
directory outside any git work tree, which fix hashes walks, then as a git work tree
(every file added to the index), whose files fix hashes lists with `git ls-files`, as it
does for users in a repository. Git lists the symbolic links it tracks and fix hashes
reads through them, where its walk passes them by: there rg gets -L, to search the same.
Runs only inside the sandbox, whose private /nix holds the API socket.
"""
import atexit
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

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
atexit.register(shutil.rmtree, work, ignore_errors=True)
project = os.path.join(work, "project")
os.mkdir(project)
subprocess.run([sys.executable, gen, "tree", project, str(files), str(size)], check=True)
subprocess.run([sys.executable, gen, "seed", project, "1000", os.path.join(work, "k")], check=True)
total = subprocess.run(["du", "-sb", project], capture_output=True, text=True).stdout.split()[0]
print(f"project: {files} candidate files, {int(total) / 1e6:.0f} MB")

socket_path = "/nix/var/quorvel/quorveld.socket"
os.makedirs(os.path.dirname(socket_path), exist_ok=True)
server_script = r"""
import http.server, os, socketserver, sys
socket_path, body_path = sys.argv[1:]
data = open(body_path, "rb").read()


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        found = self.path.split("?")[0] == "/events/recent"
        answer = data if found else b"not found"
        try:
            self.send_response(200 if found else 404)
            self.send_header("Content-Length", str(len(answer)))
            self.end_headers()
            self.wfile.write(answer)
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
print("ready", flush=True)
server.serve_forever()
"""


def start_daemon(body):
    """The fake daemon, in a process of its own, answering GET /events/recent with `body`."""
    body_path = os.path.join(work, "events.json")
    with open(body_path, "wb") as f:
        f.write(body)
    server = subprocess.Popen([sys.executable, "-c", server_script, socket_path, body_path],
                              stdout=subprocess.PIPE, text=True)
    if server.stdout.readline().strip() != "ready":
        sys.exit(f"the fake daemon did not start ({server.wait()})")
    return server


def stop_daemon(server):
    server.kill()
    server.wait()


def run(command):
    """Runs `command` with its output in a file: wall seconds, CPU seconds and the output."""
    out_path = os.path.join(work, "out")
    with open(out_path, "wb") as out, open(os.path.join(work, "err"), "w+b") as err:
        start = time.perf_counter()
        proc = subprocess.Popen(command, stdout=out, stderr=err)
        # wait4 rather than wait: the resources of the command and of the children it waited for.
        _, status, usage = os.wait4(proc.pid, 0)
        elapsed = time.perf_counter() - start
        proc.returncode = os.waitstatus_to_exitcode(status)
        if proc.returncode not in (0, 1):
            err.seek(0)
            sys.exit(f"{command[0]} failed ({proc.returncode}): {err.read().decode()[-2000:]}")
    with open(out_path, "rb") as out:
        return elapsed, usage.ru_utime + usage.ru_stime, out.read()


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
    print(f"{'':>5} {'quorveld':>15} {'rg':>15} {'quorveld/rg':>13}")
    print(f"{'K':>5} {'wall s':>7} {'cpu s':>7} {'wall s':>7} {'cpu s':>7} {'wall':>6} {'cpu':>6} matches")
    for k in (1, 10, 100, 1000):
        with open(os.path.join(work, f"k.{k}.events.json"), "rb") as f:
            mismatches = [json.dumps(e, separators=(",", ":")) for e in json.load(f)]
        daemon = start_daemon(("[" + ",".join(filler(memory - k) + mismatches) + "]").encode())
        literals = os.path.join(work, f"k.{k}.literals")
        qv_cmd = [quorveld, "fix", "hashes", "--json", project]
        rg_cmd = [rg, "-j1", "-F", *rg_flags, "--json", "-n", "--no-ignore", "--hidden", "-g", "*.nix", "-g",
                  "*.json", "-g", "*.toml", "-g", "!.git", "-f", literals, project]
        # Warm the cache, then alternate the two.
        qv_out = run(qv_cmd)[2]
        rg_out = run(rg_cmd)[2]
        qv_found, rg_found = qv_set(qv_out), rg_set(rg_out)
        # Each of the K bad hashes was written once; through a link it is found twice.
        if qv_found != rg_found or len({text for _, _, text in qv_found}) != k:
            sys.exit(f"{kind}, K={k}: different findings: only quorveld {sorted(qv_found - rg_found)[:5]}, "
                     f"only rg {sorted(rg_found - qv_found)[:5]}, {len(qv_found)} in all")
        qv_runs, rg_runs = [], []
        for _ in range(rounds):
            qv_runs.append(run(qv_cmd)[:2])
            rg_runs.append(run(rg_cmd)[:2])
        stop_daemon(daemon)
        qw, qc = (statistics.median(r[i] for r in qv_runs) for i in (0, 1))
        rw, rc = (statistics.median(r[i] for r in rg_runs) for i in (0, 1))
        print(f"{k:>5} {qw:>7.3f} {qc:>7.3f} {rw:>7.3f} {rc:>7.3f} {qw / rw:>6.2f} {qc / rc:>6.2f} {len(qv_found)}",
              flush=True)


measure("directory outside git (walked)")
# The same files in a git work tree: added to the index, which `git ls-files` reads.
git = ["git", "-C", project, "-c", "core.compression=0", "-c", "core.looseCompression=0", "-c", "gc.auto=0"]
subprocess.run(git + ["init", "-q"], check=True)
subprocess.run(git + ["add", "-A"], check=True)
measure("git work tree (git ls-files)", rg_flags=("-L",))
