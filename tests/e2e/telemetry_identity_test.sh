# The telemetry identity kept in /nix/var/quorvel/identity.json: made on the first run,
# carried into every later run's events, and read from the layouts of earlier versions.
source "$QV_SOURCE_DIR/tests/e2e/lib.sh"

use_work_dir
identity=/nix/var/quorvel/identity.json
mkdir -p /nix/var/quorvel

# run_with_telemetry NAME: `quorveld version` with its events in $work/NAME.jsonl; prints
# the anonymous and the device id of its "begin" event.
run_with_telemetry() {
  KORRIN_UVQ_TELEMETRY= KORRIN_UVQ_TRANSPORT="$work/$1.jsonl" run_qv "$work/out" "$work/err" version
  expect_eq "$status" 0 "quorveld version ($1)"
  /usr/bin/python3 -c 'import json,sys
for line in open(sys.argv[1]):
    for e in json.loads(line)["batch"]:
        if e["name"] == "begin":
            assert e["properties"].get("cargo_pkg_name") == "quorveld", e["properties"]
            print(e["properties"]["$anon_distinct_id"], e["properties"]["$device_id"])' \
    "$work/$1.jsonl"
}

# --- First run: the file is made in its current form; the next run reuses it. -----------
rm -f "$identity"
first=$(run_with_telemetry first)
[ -f "$identity" ] || fail "no identity file after the first run"
stored=$(/usr/bin/python3 -c 'import json,sys
d = json.load(open(sys.argv[1]))
assert list(d) == ["anonymous_distinct_id", "distinct_id", "device_id", "groups", "checkin"], list(d)
assert d["distinct_id"] is None and d["groups"] == {} and d["checkin"] == {"options": {}}, d
print(d["anonymous_distinct_id"], d["device_id"])' "$identity")
expect_eq "$first" "$stored" "ids of the first run"
expect_eq "$(run_with_telemetry second)" "$first" "ids of the second run"

# --- A file as earlier versions wrote it, feature keys in name order. ---------------------
cat >"$identity" <<'EOF'
{
  "anonymous_distinct_id": "anon-earlier",
  "distinct_id": null,
  "device_id": "QUVQ-DEV-earlier",
  "groups": {},
  "checkin": {
    "options": {
      "provenance": {
        "payload": "{\"enabled\":true}",
        "variant": "on"
      }
    }
  }
}
EOF
expect_eq "$(run_with_telemetry earlier)" "anon-earlier QUVQ-DEV-earlier" "ids from an earlier file"

# --- The older layout naming the actor. ---------------------------------------------------
echo '{"actor_id": {"Anonymous": "anon-actor"}, "$device_id": "QUVQ-DEV-actor"}' >"$identity"
expect_eq "$(run_with_telemetry actor)" "anon-actor QUVQ-DEV-actor" "ids from the actor layout"
