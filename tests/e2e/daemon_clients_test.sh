# The commands against the real daemon: `status` shows the logged-out state; a hash
# mismatch record (result type 109) written to the logger socket becomes a recent event, and
# fix hashes reports and then rewrites the bad hash in a git project. The test writes that
# record itself: no upstream Nix writes type 109, the current one (2.34) included.
source "$QV_SOURCE_DIR/tests/e2e/lib.sh"

use_work_dir
nix_bin=$(dirname "$(command -v nix-daemon)")
offline_nix

"$QUORVELD" --nix-bin "$nix_bin" daemon >"$work/daemon.out" 2>"$work/daemon.err" &
qv_pid=$!
logger=/nix/var/quorvel/quorveld-logger.socket
api=/nix/var/quorvel/quorveld.socket
wait_for '[ -S "$logger" ] && [ -S "$api" ]'

# Nix 2.8 has no `nix config show`: the checks only warn, the daemon's answer is shown.
run_qv "$work/out" "$work/err" --nix-bin "$nix_bin" status
expect_eq "$status" 0 "status: $(cat "$work/err")"
expect_eq "$(cat "$work/out")" "Authentication: logged-out" "status output"

wanted=sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=
got=sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=
line='{"action":"result","id":1,"type":109,"payload":{"storePath":"/nix/store/ab3li50xq0nl4q5lxdyinb8w8y13my9s-dep1","got":"'$got'","wanted":"'$wanted'"}}'
/usr/bin/python3 - "$logger" "$line" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
s.sendall((sys.argv[2] + "\n").encode())
s.close()
PY
wait_for '[ "$(curl -s --unix-socket "$api" http://localhost/events/recent)" != "[]" ]'

project=$work/project
mkdir -p "$project"
cd "$project"
printf '{ fetchurl }:\nfetchurl {\n  hash = "%s";\n}\n' "$wanted" >default.nix
git init -q
git add -A

run_qv "$work/out" "$work/err" fix hashes --json
expect_eq "$status" 0 "--json status: $(cat "$work/err")"
expect_contains "$(cat "$work/out")" '"file":"default.nix","fixes":[{"line":3,"found":"\"'$wanted'\""' "report"
expect_contains "$(cat "$work/out")" '"replacement":"\"'$got'\""' "replacement"

run_qv "$work/out" "$work/err" fix hashes --auto-apply
expect_eq "$status" 0 "--auto-apply status: $(cat "$work/err")"
expect_eq "$(sed -n 3p default.nix)" "  hash = \"$got\";" "rewritten line"

stop_daemon
expect_eq "$status" 0 "status after SIGTERM: $(tail -n 20 "$work/daemon.err")"
echo PASS
