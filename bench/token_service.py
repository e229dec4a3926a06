"""A token service on 127.0.0.1 for the benches: answers GET /token/status for the tokens
its arguments name, and takes every other request and never answers it. Prints its port.

    token_service.py RECORD TOKEN...

TOKEN is the token, then what to answer as "KEY=VALUE" words: owner=NAME (the user
"bench"), organizations=NAME,NAME (none), delay=SECONDS before the answer (0), answers=N,
after which that token's requests are taken and never answered (every one), caches=URL,URL
the caches its status's "configuration" names, none for an empty list (no
"configuration"). A token that ends in "*" stands for every token that begins so, each
counted on its own. Each request's token goes to RECORD as it comes, "TOKEN asked", and
again as "TOKEN answered" once its answer is sent."""
import http.server, json, socketserver, sys, threading, time
record = open(sys.argv[1], "a", buffering=1)
lock = threading.Lock()
owners = {}
for argument in sys.argv[2:]:
    token, *words = argument.split()
    settings = dict(word.split("=", 1) for word in words)
    owners[token] = {"owner": settings.get("owner", "bench"),
                    "organizations": [o for o in settings.get("organizations", "").split(",") if o],
                    "delay": float(settings.get("delay", 0)),
                    "answers": int(settings["answers"]) if "answers" in settings else None,
                    "caches": [c for c in settings["caches"].split(",") if c] if "caches" in settings else None}
answered = {}
def owner_of(token):
    if token in owners:
        return owners[token]
    return next((s for t, s in owners.items() if t.endswith("*") and token.startswith(t[:-1])), None)
def note(token, what):
    with lock:
        record.write(f"{token} {what}\n")
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        token = self.headers.get("Authorization", "").removeprefix("Bearer ")
        note(token, "asked")
        owner = owner_of(token)
        with lock:
            n = answered.get(token, 0)
            if owner and (owner["answers"] is None or n < owner["answers"]):
                answered[token] = n + 1
            else:
                owner = None
        if owner is None:
            time.sleep(3600)
            return
        time.sleep(owner["delay"])
        status = {"owner": {"actor_id": "a-" + owner["owner"], "name": owner["owner"], "type": "User",
                            "organizations": owner["organizations"]}}
        if owner["caches"] is not None:
            status["configuration"] = {"cache_urls": owner["caches"]}
        body = json.dumps(status).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()
        note(token, "answered")
    def log_message(self, *args):
        pass
class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    request_queue_size = 4096
server = Server(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
