# The local stack: qel-devserver plus the trojan peers its nodes and relay point at.
# Sourced by scripts/run. Every service listens on 127.0.0.1 only, and stack_down stops
# exactly the processes stack_up started, by PID.
#
#   stack_up BIN_DIR STACK_DIR [mainland]   starts everything; sets STACK_CONFIG, STACK_BASE
#   stack_down                              stops what stack_up started
#   stack_node_down / stack_node_up         stops / starts again the TLS node's peer (tests of
#                                           a node that dies and comes back)
#
# STACK_DIR keeps the devserver's state (accounts, orders, CA) between runs.

stack_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
stack_peers=$(cd "$stack_here/../peers" 2>/dev/null && pwd || true)
stack_pids=()

stack_log() { echo "stack: $*" >&2; }

# A port that is free right now on 127.0.0.1.
stack_free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

stack_port_free() {
    python3 - "$1" <<'PY'
import socket, sys
s = socket.socket()
try:
    s.bind(("127.0.0.1", int(sys.argv[1])))
except OSError:
    sys.exit(1)
finally:
    s.close()
PY
}

# Waits until something accepts connections on 127.0.0.1:PORT (at most ~10 s).
stack_wait_port() {
    local port=$1 i
    for i in $(seq 1 100); do
        if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
        sleep 0.1
    done
    return 1
}

stack_json() { # file key
    python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$1" "$2"
}

# Starts a peer in the background: kind port password cert key [ws-path]
stack_start_peer() {
    local kind=$1 port=$2 password=$3 cert=$4 key=$5 ws=${6:-} log=$STACK_DIR/logs/$1-$2.log
    local work=$STACK_DIR/peers/$kind-$port
    mkdir -p "$work"
    if [ -n "$stack_peers" ] && [ -x "$stack_peers/run-peer.sh" ]; then
        if [ "$kind" = trojan ]; then
            "$stack_peers/run-peer.sh" trojan ${STACK_PEER_VERBOSE:+--verbose} --port "$port" --cert "$cert" --key "$key" \
                --password "$password" --workdir "$work" >"$log" 2>&1 &
        else
            "$stack_peers/run-peer.sh" v2ray-ws ${STACK_PEER_VERBOSE:+--verbose} --port "$port" --cert "$cert" --key "$key" \
                --password "$password" --ws-path "$ws" --workdir "$work" >"$log" 2>&1 &
        fi
    else
        stack_log "testing/peers/run-peer.sh is missing"
        return 1
    fi
    stack_pids+=($!)
    if ! stack_wait_port "$port"; then
        stack_log "$kind on port $port did not start; see $log"
        return 1
    fi
}

stack_up() {
    local bin=$1 mainland=${3:-}
    STACK_DIR=$2
    mkdir -p "$STACK_DIR/logs" "$STACK_DIR/peers"

    # Ports: the node and relay peers on free ports, the WebSocket node on one of the
    # four ports whose text makes the client speak WebSocket.
    local node_port relay_port ws_port= p
    node_port=$(stack_free_port)
    relay_port=$(stack_free_port)
    for p in 2053 2083 2096 8443; do
        if stack_port_free "$p"; then ws_port=$p; break; fi
    done
    [ -n "$ws_port" ] || stack_log "ports 2053, 2083, 2096 and 8443 are all busy: no WebSocket node"

    local node_password_file=$STACK_DIR/node-password
    [ -s "$node_password_file" ] || (umask 077 && openssl rand -hex 16 >"$node_password_file")
    local node_password
    node_password=$(cat "$node_password_file")

    python3 - "$STACK_DIR/nodes.json" "$node_port" "$ws_port" "$node_password" <<'PY'
import json, sys
path, tls_port, ws_port, password = sys.argv[1:5]
def node(id, no, name, port, label):
    return {"id": id, "nodeNo": no, "serverRegion": name, "rate": "1.0",
            "nodeIp": "127.0.0.1", "nodePort": port, "sni": "node.qel.test",
            "foreignNodeIp": "127.0.0.1", "foreignNodePort": port, "foreignSni": "node.qel.test",
            "nodePwd": password, "congestionStateLabel": label, "sort": id, "show": 1,
            "type": "trojan", "tags": ["local"], "group_id": ["1"], "last_check_at": "0"}
nodes = [node(1, "LOCAL-TLS", "本地 TLS 节点", tls_port, "空闲")]
if ws_port:
    nodes.append(node(2, "LOCAL-WS", "本地 WebSocket 节点", ws_port, "繁忙"))
json.dump(nodes, open(path, "w"), ensure_ascii=False, indent=1)
PY

    local out=$STACK_DIR/logs/devserver.out
    : >"$out"
    "$bin/qel-devserver" --state-dir "$STACK_DIR/devserver" --nodes "$STACK_DIR/nodes.json" \
        --relay "127.0.0.1:$relay_port" --relay "127.0.0.1:$relay_port" --api-host localhost \
        >"$out" 2>"$STACK_DIR/logs/devserver.log" &
    stack_pids+=($!)
    local i
    for i in $(seq 1 100); do
        grep -q '^listening ' "$out" && break
        sleep 0.1
    done
    if ! grep -q '^listening ' "$out"; then
        stack_log "qel-devserver did not start; see $STACK_DIR/logs/devserver.log"
        return 1
    fi
    STACK_BASE=$(sed -n 's/^listening //p' "$out")
    STACK_CONFIG=$STACK_DIR/devserver/client-config.json
    local state=$STACK_DIR/devserver
    local relay_password
    relay_password=$(stack_json "$STACK_CONFIG" relayPassword)

    stack_start_peer trojan "$node_port" "$node_password" "$state/peer.crt" "$state/peer.key" || return 1
    STACK_NODE_PORT=$node_port
    stack_node_pid=${stack_pids[-1]}
    stack_node_args=(trojan "$node_port" "$node_password" "$state/peer.crt" "$state/peer.key")
    stack_start_peer trojan "$relay_port" "$relay_password" "$state/peer.crt" "$state/peer.key" || return 1
    if [ -n "$ws_port" ]; then
        stack_start_peer v2ray-ws "$ws_port" "$node_password" "$state/peer.crt" "$state/peer.key" \
            "$(stack_json "$STACK_CONFIG" wsPath)" || return 1
    fi

    # Where the client stands: 1.0.1.5 lies in the mainland list, 127.0.0.1 does not.
    local ip=127.0.0.1
    [ "$mainland" = mainland ] && ip=1.0.1.5
    curl -sf --cacert "$state/ca.crt" -X POST -d "{\"ip\":\"$ip\"}" "$STACK_BASE/__admin/my-ip" >/dev/null

    # The core trusts the stand-in's CA through SSL_CERT_FILE, next to the system's CAs.
    STACK_CA_BUNDLE=$STACK_DIR/ca-bundle.pem
    cat /etc/ssl/certs/ca-certificates.crt "$state/ca.crt" >"$STACK_CA_BUNDLE" 2>/dev/null ||
        cp "$state/ca.crt" "$STACK_CA_BUNDLE"

    stack_log "devserver  $STACK_BASE (admin: $STACK_BASE/__admin/...)"
    stack_log "nodes      trojan/TLS 127.0.0.1:$node_port${ws_port:+, trojan/WebSocket 127.0.0.1:$ws_port}"
    stack_log "relay      trojan/TLS 127.0.0.1:$relay_port"
    stack_log "profile    $STACK_CONFIG"
    stack_log "region     /ip answers $ip ($([ "$ip" = 1.0.1.5 ] && echo mainland || echo overseas))"
    stack_log "account    demo@qel.dev / demo1234; e-mail codes: $STACK_BASE/__admin/codes"
}

stack_node_down() {
    [ -n "${stack_node_pid:-}" ] || return 1
    kill "$stack_node_pid" 2>/dev/null || true
    for _ in $(seq 1 30); do
        kill -0 "$stack_node_pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -9 "$stack_node_pid" 2>/dev/null || true
    stack_node_pid=
}

stack_node_up() {
    [ -z "${stack_node_pid:-}" ] || return 0
    stack_start_peer "${stack_node_args[@]}" || return 1
    stack_node_pid=${stack_pids[-1]}
}

stack_down() {
    local pid
    for pid in "${stack_pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${stack_pids[@]}"; do
        for _ in $(seq 1 30); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -9 "$pid" 2>/dev/null || true
    done
    stack_pids=()
}
