#!/usr/bin/env bash
# Brings the local stack up for a test and keeps it up until SIGTERM, then stops everything it
# started. Prints "KEY=VALUE" lines (STACK_BASE, STACK_CONFIG, STACK_CA_BUNDLE, STACK_DIR) and
# then "ready" on standard output. SIGUSR1 / SIGUSR2 stop / start the TLS node's peer.
#
#   serve-stack.sh BIN_DIR STACK_DIR [mainland]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# Peers log every connection, so tests can see what went through them.
export STACK_PEER_VERBOSE=1
. "$here/stack.sh"
trap 'stack_down; exit 0' TERM INT
# USR1 stops the TLS node's peer, USR2 starts it again; each answers "node down" / "node up".
trap 'stack_node_down; echo "node down"' USR1
trap 'stack_node_up; echo "node up"' USR2
trap 'stack_down' EXIT
stack_up "$1" "$2" "${3:-}" || { echo "failed"; exit 1; }
echo "STACK_BASE=$STACK_BASE"
echo "STACK_CONFIG=$STACK_CONFIG"
echo "STACK_CA_BUNDLE=$STACK_CA_BUNDLE"
echo "STACK_DIR=$STACK_DIR"
echo "STACK_NODE_PORT=$STACK_NODE_PORT"
echo "ready"
# Sleep in the background so the TERM trap runs at once.
while :; do sleep 3600 & wait $!; done
