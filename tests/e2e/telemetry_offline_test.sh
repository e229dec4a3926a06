# A short command on a machine whose name server never answers, with telemetry at its
# default setting: the run must end promptly instead of waiting on DNS.
source "$QV_SOURCE_DIR/tests/e2e/lib.sh"

use_work_dir
# A resolver waits at least 60 s for the silent server (two tries of 30 s): above the limit
# below, which leaves room for a loaded machine.
printf "nameserver 127.0.0.1\noptions timeout:30 attempts:2\n" >"$work/resolv.conf"

# A private network namespace: only loopback, where the silent name server listens.
QV_WORK=$work unshare -n bash -euo pipefail -c '
  source "$QV_SOURCE_DIR/tests/e2e/lib.sh"
  ip link set lo up
  mount --bind "$QV_WORK/resolv.conf" /etc/resolv.conf
  /usr/bin/python3 "$QV_SOURCE_DIR/tests/e2e/silent_dns.py" >"$QV_WORK/dns.out" &
  dns=$!
  trap "kill $dns" EXIT
  wait_for "grep -q ready $QV_WORK/dns.out 2>/dev/null"
  unset KORRIN_UVQ_TELEMETRY KORRIN_UVQ_TRANSPORT
  for args in "version" "completion bash"; do
    start=$(date +%s%N)
    # shellcheck disable=SC2086
    run_qv "$QV_WORK/out" "$QV_WORK/err" $args
    elapsed_ms=$(( ($(date +%s%N) - start) / 1000000 ))
    echo "quorveld $args: ${elapsed_ms} ms" >&2
    expect_eq "$status" 0 "quorveld $args offline"
    # The version command spends its own 5 s on the installer.
    [ "$elapsed_ms" -lt 55000 ] || fail "quorveld $args took ${elapsed_ms} ms offline: $(cat "$QV_WORK/err")"
  done
'
