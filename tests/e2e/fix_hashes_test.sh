# fix hashes end to end: the built binary asks a fake daemon on the API socket for its
# recent events, then reports and rewrites the bad hashes of a real git project, run
# from a subdirectory of the work tree.
source "$QV_SOURCE_DIR/tests/e2e/lib.sh"

use_work_dir
out=$work/out
err=$work/err
fake=$QV_SOURCE_DIR/tests/e2e/cli_fake_server.py
mkdir -p /nix/var/quorvel
socket=/nix/var/quorvel/quorveld.socket

# serve ROUTE=BODY...: a fresh fake daemon on the API socket.
serve() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  pids=()
  rm -f "$socket"
  /usr/bin/python3 "$fake" --unix "$socket" "$@" >"$work/daemon.log" &
  pids+=($!)
  wait_for '[ -S "$socket" ]' "$work/daemon.log"
}

hex=5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03
b32=00xyyr3fi8l6hb839bv3f7yb86yjv7xi1cgh1xnhipym4asvb4aq
b64=WJG1tSLV3whtD/CxEPvZ0hu0/HFjrzTQgoai6Eb2vgM=
sri=sha256-$b64
good=sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=
drv=/nix/store/0123456789abcdfghijklmnpqrsvwxyz-hello-2.12.1.drv
event='{"v":"1","c":"HashMismatchResponseEventV1","drv":"'$drv'","bad":["'$hex'","'$b32'","'$b64'","'$sri'"],"good":"'$good'"}'

project=$work/project
mkdir -p "$project/pkgs/hello"
cd "$project"
printf '{ fetchurl }:\nfetchurl {\n  hash = "%s";\n  alt = '"''"'%s'"''"';\n}\n' "$sri" "$b32" >pkgs/hello/default.nix
printf '{"hash": "%s"}\n' "$hex" >pkgs/sources.json
printf 'ignored.nix\n' >.gitignore
git init -q
git add -A
GIT_CONFIG_GLOBAL=/dev/null git -c user.name=t -c user.email=t@example.invalid commit -q -m init
# Neither an untracked nor an ignored file is touched.
printf '"%s"\n' "$sri" >pkgs/untracked.nix
printf '"%s"\n' "$sri" >pkgs/ignored.nix
cd pkgs

# --- the JSON report, byte for byte -------------------------------------------------------
serve "/events/recent=[$event]"
run_qv "$out" "$err" fix hashes --json --auto-apply
expect_eq "$status" 0 "--json status: $(cat "$err")"
mismatches='[{"derivation":"'$drv'","replacement":"\"'$good'\""}]'
expect_eq "$(cat "$out")" '{"version":"v1","files":[{"file":"pkgs/hello/default.nix","fixes":[{"line":3,"found":"\"'$sri'\"","mismatches":'"$mismatches"'},{"line":4,"found":"'"''$b32''"'","mismatches":'"$mismatches"'}]},{"file":"pkgs/sources.json","fixes":[{"line":1,"found":"\"'$hex'\"","mismatches":'"$mismatches"'}]}]}' "report"
expect_eq "$(git status --porcelain --untracked-files=no)" "" "--json writes nothing"
grep -q '^GET /events/recent$' "$work/daemon.log" || fail "request target: $(cat "$work/daemon.log")"

# --- interactive mode needs a terminal ----------------------------------------------------
run_qv "$out" "$err" fix hashes </dev/null
expect_eq "$status" 1 "interactive status without a terminal"
expect_contains "$(cat "$err")" "Error: Cannot suggest hash fixes when not connected to a terminal" "refusal"

# --- automatic rewriting ------------------------------------------------------------------
run_qv "$out" "$err" fix hashes --auto-apply --since 2025-04-11T16:45:50+02:00 hello
expect_eq "$status" 0 "--auto-apply status"
expect_eq "$(cat "$out")" "In pkgs/hello/default.nix:
* on line 3: changed \`$sri\` to \`$good\`
* on line 4: changed \`$b32\` to \`$good\`" "change list"
expect_eq "$(cat hello/default.nix)" "$(printf '{ fetchurl }:\nfetchurl {\n  hash = "%s";\n  alt = "%s";\n}\n' "$good" "$good")" "rewritten file"
expect_eq "$(cat sources.json)" "$(printf '{"hash": "%s"}' "$hex")" "outside the directory"
expect_eq "$(cat untracked.nix)" "\"$sri\"" "untracked file"
grep -q '^GET /events/recent?since=2025-04-11T14:45:50Z$' "$work/daemon.log" || fail "since: $(cat "$work/daemon.log")"

# --- a linked work tree: its tracked files, not what lies untracked in it ----------------
git worktree add -q "$work/linked"
mkdir -p "$work/linked/node_modules/dep"
printf '"%s"\n' "$sri" >"$work/linked/node_modules/dep/default.nix"
cd "$work/linked"
run_qv "$out" "$err" fix hashes --auto-apply
expect_eq "$status" 0 "linked work tree status: $(cat "$err")"
expect_eq "$(cat "$out")" "In pkgs/hello/default.nix:
* on line 3: changed \`$sri\` to \`$good\`
* on line 4: changed \`$b32\` to \`$good\`
In pkgs/sources.json on line 1: changed \`$hex\` to \`$good\`" "linked work tree changes"
expect_eq "$(cat node_modules/dep/default.nix)" "\"$sri\"" "untracked file of the linked work tree"
cd "$project/pkgs"

# --- a single file, through a link to it; a directory that does not exist -----------------
ln -s untracked.nix link-to-untracked
run_qv "$out" "$err" fix hashes --json link-to-untracked
expect_eq "$status" 0 "single file status"
expect_eq "$(cat "$out")" '{"version":"v1","files":[{"file":"'"$project"'/pkgs/untracked.nix","fixes":[{"line":1,"found":"\"'$sri'\"","mismatches":'"$mismatches"'}]}]}' "single file"
run_qv "$out" "$err" fix hashes --json does-not-exist
expect_eq "$status" 1 "missing directory status"
expect_contains "$(cat "$err")" "Error: resolving $project/pkgs/does-not-exist: No such file or directory" "missing directory"

# --- nothing to fix -----------------------------------------------------------------------
serve '/events/recent=[{"v":"1","c":"BuildFailureResponseEventV1","drv":"/nix/store/x-a.drv","status":"MiscFailure"}]'
run_qv "$out" "$err" fix hashes /does/not/exist
expect_eq "$status" 0 "no mismatches status"
expect_eq "$(cat "$out")" "No hash mismatches have been encountered recently." "no mismatches"
run_qv "$out" "$err" fix hashes --json
expect_eq "$(cat "$out")" '{"version":"v1","files":[]}' "empty report"

# --- failures -----------------------------------------------------------------------------
run_qv "$out" "$err" fix hashes --since 2025-04-11
expect_eq "$status" 1 "bad --since status"
expect_contains "$(cat "$err")" "Error: Could not parse 2025-04-11 as a UTC timestamp or relative time range" "bad --since"
serve '/info={}'
run_qv "$out" "$err" fix hashes --json
expect_eq "$status" 1 "404 status"
expect_contains "$(cat "$err")" 'Error: Got HTTP 404 from Quorveld; please run `quorveld upgrade` to get a version that supports this feature' "404"
for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
pids=()
rm -f "$socket"
run_qv "$out" "$err" fix hashes --json
expect_contains "$(cat "$err")" "Error: Could not connect to Quorveld at /nix/var/quorvel/quorveld.socket; is the quorveld service running?" "no daemon"
echo PASS
