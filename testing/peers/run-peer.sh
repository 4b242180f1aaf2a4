#!/usr/bin/env bash
# Writes a config for one real peer from the templates beside this script and execs the peer,
# so the caller's child PID is the peer's PID (stop it with kill PID).
#
#   run-peer.sh trojan        --port P --cert F --key F --password PW [--fallback-port P]
#   run-peer.sh v2ray-ws      --port P --cert F --key F --password PW --ws-path /PATH
#   run-peer.sh v2ray-client  --port P --server ADDR --server-port P --password PW --sni NAME
#                             [--ws-path /PATH]   (trojan over WebSocket when given, else TLS)
#   run-peer.sh trojan-client --port P --server ADDR --server-port P --password PW --sni NAME
#                             --ca F   (Debian trojan as a SOCKS5 client, TLS only)
# Common options: --listen ADDR (default 127.0.0.1), --workdir DIR (default: a new temp dir),
# --verbose (peer logs more). v2ray-client trusts SSL_CERT_FILE's CA through V2RAY's
# Go TLS stack, which reads SSL_CERT_FILE as well.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
kind=${1:?usage: run-peer.sh trojan|v2ray-ws|v2ray-client [options]}
shift
listen=127.0.0.1 port= cert= key= password= fallback_port=1 ws_path= workdir= verbose=0
server= server_port= sni= ca=
while [ $# -gt 0 ]; do
    case "$1" in
        --listen) listen=$2; shift 2 ;;
        --port) port=$2; shift 2 ;;
        --cert) cert=$2; shift 2 ;;
        --key) key=$2; shift 2 ;;
        --password) password=$2; shift 2 ;;
        --fallback-port) fallback_port=$2; shift 2 ;;
        --ws-path) ws_path=$2; shift 2 ;;
        --server) server=$2; shift 2 ;;
        --server-port) server_port=$2; shift 2 ;;
        --sni) sni=$2; shift 2 ;;
        --ca) ca=$2; shift 2 ;;
        --workdir) workdir=$2; shift 2 ;;
        --verbose) verbose=1; shift ;;
        *) echo "run-peer.sh: unknown option $1" >&2; exit 2 ;;
    esac
done
[ -n "$port" ] || { echo "run-peer.sh: --port is required" >&2; exit 2; }
[ -n "$password" ] || { echo "run-peer.sh: --password is required" >&2; exit 2; }
[ -n "$workdir" ] || workdir=$(mktemp -d /tmp/qel-peer.XXXXXX)
mkdir -p "$workdir"
umask 077

# Values go into JSON strings; refuse what would need escaping rather than escape it.
for v in "$listen" "$cert" "$key" "$password" "$ws_path" "$server" "$sni" "$ca"; do
    case "$v" in *'"'* | *'\'* | *'|'*) echo "run-peer.sh: unsupported character in $v" >&2; exit 2 ;; esac
done

render() { # template output
    sed -e "s|@LISTEN@|$listen|g" -e "s|@PORT@|$port|g" -e "s|@CERT@|$cert|g" \
        -e "s|@KEY@|$key|g" -e "s|@PASSWORD@|$password|g" -e "s|@FALLBACK_PORT@|$fallback_port|g" \
        -e "s|@WS_PATH@|$ws_path|g" -e "s|@SERVER@|$server|g" -e "s|@SERVER_PORT@|$server_port|g" \
        -e "s|@SNI@|$sni|g" -e "s|@NETWORK@|$network|g" -e "s|@CA@|$ca|g" \
        -e "s|@LOG_LEVEL@|$([ $verbose = 1 ] && echo 1 || echo 3)|g" \
        -e "s|@V2RAY_LOG_LEVEL@|$([ $verbose = 1 ] && echo info || echo error)|g" \
        "$here/$1" >"$2"
}

network=tcp
case "$kind" in
    trojan)
        [ -n "$cert" ] && [ -n "$key" ] || { echo "run-peer.sh: --cert and --key are required" >&2; exit 2; }
        render trojan-server.json.in "$workdir/trojan.json"
        exec trojan -c "$workdir/trojan.json"
        ;;
    v2ray-ws)
        [ -n "$cert" ] && [ -n "$key" ] && [ -n "$ws_path" ] ||
            { echo "run-peer.sh: --cert, --key and --ws-path are required" >&2; exit 2; }
        render v2ray-trojan-ws-server.json.in "$workdir/v2ray.json"
        exec v2ray -config "$workdir/v2ray.json"
        ;;
    v2ray-client)
        [ -n "$server" ] && [ -n "$server_port" ] && [ -n "$sni" ] ||
            { echo "run-peer.sh: --server, --server-port and --sni are required" >&2; exit 2; }
        [ -n "$ws_path" ] && network=ws
        render v2ray-trojan-client.json.in "$workdir/v2ray-client.json"
        exec v2ray -config "$workdir/v2ray-client.json"
        ;;
    trojan-client)
        [ -n "$server" ] && [ -n "$server_port" ] && [ -n "$sni" ] && [ -n "$ca" ] ||
            { echo "run-peer.sh: --server, --server-port, --sni and --ca are required" >&2; exit 2; }
        render trojan-client.json.in "$workdir/trojan-client.json"
        exec trojan -c "$workdir/trojan-client.json"
        ;;
    *) echo "run-peer.sh: unknown peer kind $kind" >&2; exit 2 ;;
esac
