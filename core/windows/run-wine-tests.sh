#!/usr/bin/env bash
# Cross-builds fenwor.dll and its Windows test program, starts the real trojan peers on loopback
# and runs the tests under Wine. Fails loudly when a tool is missing (scripts/setup-deps
# installs them all).
#
#   core/windows/run-wine-tests.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:?usage: run-wine-tests.sh BUILD_DIR}
mkdir -p "$build"
build=$(cd "$build" && pwd)

. "$root/testing/wine-tools.sh"
need_tools run-wine-tests x86_64-w64-mingw32-g++-posix trojan v2ray openssl

t0=$(date +%s)
openssl_prefix=$("$root/scripts/build-openssl-mingw")
mkdir -p "$build/boost-only"
ln -sfn /usr/include/boost "$build/boost-only/boost"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
cmake -S "$root/core/windows" -B "$build/cross" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DOPENSSL_ROOT_DIR="$openssl_prefix" -DQEL_BOOST_INCLUDE_DIR="$build/boost-only" >/dev/null
cmake --build "$build/cross" -j2 --target fenwor fenwor_wine_test
echo "run-wine-tests: cross build ready after $(( $(date +%s) - t0 )) s"

work=$(mktemp -d /tmp/qel-wine.XXXXXX)
pids=()
export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all
cleanup() {
    local rc=$?
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    # Ends the wineserver of this prefix only (ours).
    "$wineserver" -k 2>/dev/null || true
    "$wineserver" -w 2>/dev/null || true
    rm -rf "$work"
    # The prefix is some 700 MB of the build folder: it is kept only to look into a failure.
    [ "$rc" -ne 0 ] || rm -rf "$WINEPREFIX"
}
trap cleanup EXIT

port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
"$root/testing/peers/make-test-certs.sh" "$work/certs" >/dev/null
trojan_port=$(port)
ws_port=$(port)
ws_path=/fenwor-wine
"$root/testing/peers/run-peer.sh" trojan --port "$trojan_port" --cert "$work/certs/server.pem" \
    --key "$work/certs/server.key" --password pw-trojan-1 --workdir "$work/trojan" >"$work/trojan.log" 2>&1 &
pids+=($!)
"$root/testing/peers/run-peer.sh" v2ray-ws --port "$ws_port" --cert "$work/certs/server.pem" \
    --key "$work/certs/server.key" --password pw-ws-2 --ws-path "$ws_path" --workdir "$work/v2ray" \
    >"$work/v2ray.log" 2>&1 &
pids+=($!)
for p in "$trojan_port" "$ws_port"; do
    for _ in $(seq 100); do
        (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null && break
        sleep 0.1
    done
done

# The test loads fenwor.dll from its own folder; the core trusts the peers' CA through
# SSL_CERT_FILE, given as a Windows path (Wine maps the root of the file system to Z:).
cp "$build/cross/bin/fenwor.dll" "$build/cross/bin/fenwor_wine_test.exe" "$work/"
export SSL_CERT_FILE="Z:${work//\//\\}\\certs\\ca.pem"
export FENWOR_TROJAN_PORT=$trojan_port FENWOR_WS_PORT=$ws_port FENWOR_WS_PATH=$ws_path
t1=$(date +%s)
set +e
(cd "$work" && "$wine" ./fenwor_wine_test.exe)
rc=$?
set -e
echo "run-wine-tests: tests ran $(( $(date +%s) - t1 )) s under Wine (exit $rc)"
if [ $rc -ne 0 ]; then
    echo "--- trojan log"; tail -n 20 "$work/trojan.log"
    echo "--- v2ray log"; tail -n 20 "$work/v2ray.log"
fi
exit $rc
