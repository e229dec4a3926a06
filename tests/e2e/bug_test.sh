# `quorveld bug`: the report reaches the telemetry transport as one event whose attachments
# decode back to the files; a failing attachment records nothing; telemetry switched off
# still prints an identifier.
source "$QV_SOURCE_DIR/tests/e2e/lib.sh"

use_work_dir
mkdir -p /etc/quorvel
echo '{"garbageCollector": {"strategy": "disabled"}}' >/etc/quorvel/config.json
rm -f /nix/receipt.json
printf 'attached\nbytes\n' >"$work/notes.txt"

# bug_events FILE: the "bug"/"log" events of a file transport, as JSON lines.
bug_events() {
  /usr/bin/python3 -c 'import json,sys
for line in open(sys.argv[1]):
    for e in json.loads(line)["batch"]:
        if e["name"] in ("bug", "log"): print(json.dumps(e))' "$1"
}

# --- A report with a body from standard input and an attachment. -------------------------
printf 'what happened' >"$work/body"
KORRIN_UVQ_TELEMETRY= KORRIN_UVQ_TRANSPORT="$work/events.jsonl" \
  run_qv "$work/out" "$work/err" bug "Title here" - --attach "$work/notes.txt" <"$work/body"
expect_eq "$status" 0 "quorveld bug"
id=$(sed -n 's/^Bug report ID: //p' "$work/out")
[ -n "$id" ] || fail "no report id printed: $(cat "$work/out")"
bug_events "$work/events.jsonl" >"$work/bug.json"
expect_eq "$(wc -l <"$work/bug.json")" 1 "bug events"
/usr/bin/python3 - "$work/bug.json" "$id" "$work/notes.txt" <<'PY'
import base64, gzip, json, sys
e = json.loads(open(sys.argv[1]).read())
p = e["properties"]
def dec(k): return gzip.decompress(base64.b64decode(p[k]))
assert e["name"] == "bug", e["name"]
assert p["bug_uuid"] == sys.argv[2], (p["bug_uuid"], sys.argv[2])
assert p["bug_title"] == "Title here" and p["bug_advisory"] is False
assert dec("bug_body") == b"what happened"
assert p["attachment_0_name"] == "/etc/quorvel/config.json"
assert json.loads(dec("attachment_0_value_gz_b64"))["garbageCollector"]["strategy"] == "disabled"
assert p["attachment_1_name"] == "/nix/receipt.json"
assert p["attachment_1_error"].startswith("Os { code: 2, kind: NotFound"), p["attachment_1_error"]
assert p["attachment_2_name"] == sys.argv[3]
assert dec("attachment_2_value_gz_b64") == open(sys.argv[3], "rb").read()
PY

# --- An attached directory fails the command; nothing is recorded, no id printed. --------
KORRIN_UVQ_TELEMETRY= KORRIN_UVQ_TRANSPORT="$work/dir.jsonl" \
  run_qv "$work/out" "$work/err" bug --advisory "T" --attach "$work"
expect_eq "$status" 1 "bug with a directory attached"
expect_contains "$(cat "$work/err")" "Is a directory" "error for a directory"
expect_eq "$(cat "$work/out")" "" "output of a failed report"
expect_eq "$(bug_events "$work/dir.jsonl")" "" "events of a failed report"

# --- Telemetry switched off: the identifier is still printed. ----------------------------
KORRIN_UVQ_TELEMETRY=disabled run_qv "$work/out" "$work/err" bug "offline"
expect_eq "$status" 0 "bug with telemetry off"
expect_contains "$(cat "$work/out")" "Bug report ID: " "output with telemetry off"
echo PASS
