#!/usr/bin/env bash
# Brings the local stack up from a fresh directory and checks it with independent
# clients: the devserver answers over HTTPS; a v2ray trojan client reaches the
# devserver through each node peer (TLS and WebSocket) and through the relay peer;
# every listening socket is on 127.0.0.1; stack_down leaves no process behind.
#
#   check-stack.sh BIN_DIR        (exit 0 pass, 1 fail, 77 skipped)
#
# A missing tool fails the check: a machine that cannot run it must not pass for one that did.
# Only with QEL_ALLOW_SKIP=1 does it skip (exit 77) instead.
set -uo pipefail
bin=${1:?usage: check-stack.sh BIN_DIR}
here=$(cd "$(dirname "$0")" && pwd)
for tool in trojan v2ray curl ss python3 openssl; do
    command -v "$tool" >/dev/null && continue
    if [ "${QEL_ALLOW_SKIP:-}" = 1 ]; then echo "skip: $tool is missing"; exit 77; fi
    echo "FAIL: $tool is missing (QEL_ALLOW_SKIP=1 skips instead)"; exit 1
done
work=$(mktemp -d /tmp/qel-stack-check.XXXXXX)
. "$here/stack.sh"
fail=0
client_pid=
cleanup() {
    [ -n "$client_pid" ] && kill "$client_pid" 2>/dev/null
    stack_down
    rm -rf "$work"
}
trap cleanup EXIT
no() { echo "FAIL: $*"; fail=1; }

stack_up "$bin" "$work/stack" || { echo "FAIL: stack did not come up"; exit 1; }
started=("${stack_pids[@]}")
state=$work/stack/devserver
cfg=$STACK_CONFIG
[ "$(curl -s --cacert "$state/ca.crt" "$STACK_BASE/config/list" | python3 -c 'import json,sys; print(json.load(sys.stdin)["success"])')" = True ] ||
    no "devserver does not answer /config/list"

export SSL_CERT_FILE=$STACK_CA_BUNDLE
search=$(stack_json "$cfg" searchEnginePage)
through() { # name server-port password sni [ws-path]
    local port out
    port=$(stack_free_port)
    "$here/../peers/run-peer.sh" v2ray-client --port "$port" --server 127.0.0.1 --server-port "$2" \
        --password "$3" --sni "$4" ${5:+--ws-path "$5"} --workdir "$work/client-$1" \
        >"$work/client-$1.log" 2>&1 &
    client_pid=$!
    stack_wait_port "$port" || no "client for $1 did not start"
    out=$(curl -s --max-time 10 --socks5-hostname "127.0.0.1:$port" --cacert "$state/ca.crt" "$search")
    case "$out" in *hello*) echo "ok: $1" ;; *) no "no answer through $1" ;; esac
    kill "$client_pid"
    wait "$client_pid" 2>/dev/null
    client_pid=
}
node_password=$(cat "$work/stack/node-password")
mapfile -t ports < <(python3 -c 'import json,sys; [print(n["nodePort"]) for n in json.load(open(sys.argv[1]))]' "$work/stack/nodes.json")
through tls-node "${ports[0]}" "$node_password" node.qel.test
if [ ${#ports[@]} -gt 1 ]; then
    through ws-node "${ports[1]}" "$node_password" node.qel.test "$(stack_json "$cfg" wsPath)"
else
    echo "note: no WebSocket node (its four ports were busy)"
fi
relay=$(stack_json "$cfg" relayEndpointA)
through relay "${relay#*:}" "$(stack_json "$cfg" relayPassword)" "$(stack_json "$cfg" relayTlsName)"
# A wrong password does not pass the relay.
through_wrong=$(stack_free_port)
"$here/../peers/run-peer.sh" v2ray-client --port "$through_wrong" --server 127.0.0.1 --server-port "${relay#*:}" \
    --password wrong --sni relay.qel.test --workdir "$work/client-wrong" >/dev/null 2>&1 &
client_pid=$!
stack_wait_port "$through_wrong"
curl -s --max-time 3 --socks5-hostname "127.0.0.1:$through_wrong" --cacert "$state/ca.crt" "$search" | grep -q hello &&
    no "the relay let a wrong password through"
kill "$client_pid"; wait "$client_pid" 2>/dev/null; client_pid=

# Loopback only.
pattern=$(IFS='|'; echo "${started[*]}")
while read -r line; do
    case "$line" in *" 127.0.0.1:"* | *" [::1]:"*) ;; *) no "listens beyond loopback: $line" ;; esac
done < <(ss -ltnpH | grep -E "pid=($pattern)," )
[ "$(ss -ltnpH | grep -cE "pid=($pattern),")" -ge 4 ] || no "fewer listeners than expected"

stack_down
for pid in "${started[@]}"; do
    kill -0 "$pid" 2>/dev/null && no "process $pid still runs after stack_down"
done
[ $fail = 0 ] && echo "stack: all checks passed"
exit $fail
