#!/usr/bin/env bash
# Throughput of fenwor.dll under Wine beside the Linux build of the same core: both run as
# SOCKS5-to-trojan clients against the same servers (Debian trojan over TLS; v2ray trojan over
# WebSocket over TLS) on loopback; curl downloads through each in turn, interleaved, median of
# the runs. Wine's overhead is expected; the ratio is only recorded, never judged.
#
#   core/windows/run-wine-bench.sh [BUILD_DIR]
#   BENCH_BYTES (default 268435456), BENCH_RUNS (3)
#
# Needs BUILD_DIR/bin/fenwor-run and bench_target (cmake --build BUILD_DIR --target fenwor-run
# bench_target). Appends to BUILD_DIR/bench-results-wine.txt. Only loopback is used.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
bin=$build/bin
bytes=${BENCH_BYTES:-268435456}
runs=${BENCH_RUNS:-3}
peers=$root/testing/peers
for b in fenwor-run bench_target; do
    [ -x "$bin/$b" ] || { echo "run-wine-bench: $bin/$b is missing; build it first" >&2; exit 1; }
done
wine=$(command -v wine64 || true)
[ -n "$wine" ] || [ ! -x /usr/lib/wine/wine64 ] || wine=/usr/lib/wine/wine64
wineserver=$(command -v wineserver || true)
[ -n "$wineserver" ] || [ ! -x /usr/lib/wine/wineserver64 ] || wineserver=/usr/lib/wine/wineserver64
for need in x86_64-w64-mingw32-g++-posix trojan v2ray curl "$wine" "$wineserver"; do
    if [ -z "$need" ] || ! command -v "$need" >/dev/null; then
        echo "run-wine-bench: missing tool: ${need:-wine64/wineserver} (run scripts/setup-deps)" >&2
        exit 1
    fi
done

# The same cross build as core.windows_wine, plus the runner.
openssl_prefix=$("$root/scripts/build-openssl-mingw")
cross=$build/windows
mkdir -p "$cross/boost-only"
ln -sfn /usr/include/boost "$cross/boost-only/boost"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
cmake -S "$root/core/windows" -B "$cross/cross" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DOPENSSL_ROOT_DIR="$openssl_prefix" -DQEL_BOOST_INCLUDE_DIR="$cross/boost-only" >/dev/null
cmake --build "$cross/cross" -j2 --target fenwor fenwor_wine_run >/dev/null

work=$(mktemp -d /tmp/fenwor-wine-bench.XXXXXX)
pids=()
export WINEPREFIX="$cross/wineprefix" WINEDEBUG=-all
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    # Ends the wineserver of this prefix only (ours).
    "$wineserver" -k 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
waitport() {
    for _ in $(seq 1 300); do
        (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0
        sleep 0.1
    done
    echo "run-wine-bench: nothing listens on $1" >&2
    return 1
}
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

"$peers/make-test-certs.sh" "$work/certs" >/dev/null
export SSL_CERT_FILE=$work/certs/ca.pem
target=$(freeport); trojan=$(freeport); v2ws=$(freeport)
wspath=/bench-ws
"$bin/bench_target" "$target" & pids+=($!)
"$peers/run-peer.sh" trojan --port "$trojan" --cert "$work/certs/server.pem" \
    --key "$work/certs/server.key" --password bench-pw --workdir "$work/trojan" >/dev/null 2>&1 &
pids+=($!)
"$peers/run-peer.sh" v2ray-ws --port "$v2ws" --cert "$work/certs/server.pem" \
    --key "$work/certs/server.key" --password bench-pw --ws-path "$wspath" \
    --workdir "$work/v2ray-ws" >/dev/null 2>&1 &
pids+=($!)
for p in "$target" "$trojan" "$v2ws"; do waitport "$p"; done

cp "$cross/cross/bin/fenwor.dll" "$cross/cross/bin/fenwor_wine_run.exe" "$work/"
declare -A PORT
for carrier in tls ws; do
    for kind in linux wine; do
        port=$(freeport)
        server_port=$trojan extra=""
        if [ "$carrier" = ws ]; then server_port=$v2ws; extra=", ws = true, ws-path = $wspath"; fi
        conf=$work/$kind-$carrier.conf
        cat >"$conf" <<CONF
[General]
loglevel = warning
socks-interface = 127.0.0.1
socks-port = $port

[Proxy]
Node = trojan, 127.0.0.1, $server_port, password = bench-pw$extra, sni = peer.test

[Rule]
FINAL, Node
CONF
        if [ "$kind" = linux ]; then
            "$bin/fenwor-run" "$conf" --id 1 2>>"$work/linux.log" &
        else
            # Under Wine the CA file is a Windows path (the root of the file system is Z:).
            (cd "$work" && SSL_CERT_FILE="Z:${work//\//\\}\\certs\\ca.pem" \
                "$wine" ./fenwor_wine_run.exe "$kind-$carrier.conf" 2>>"$work/wine.log") &
        fi
        pids+=($!)
        PORT[$kind-$carrier]=$port
        waitport "$port"
    done
done

declare -A SPEED
echo "download of $bytes bytes through each client, $runs interleaved runs"
for run in $(seq 1 "$runs"); do
    for carrier in tls ws; do
        for kind in linux wine; do
            key=$kind-$carrier
            speed=$(curl -s -o /dev/null --max-time 600 -w '%{speed_download}' \
                --socks5-hostname "127.0.0.1:${PORT[$key]}" "http://localhost:$target/$bytes" || echo 0)
            mbs=$(awk -v s="$speed" 'BEGIN {printf "%.1f", s/1e6}')
            echo "  run $run $key: $mbs MB/s"
            SPEED[$key]+="$mbs "
        done
    done
done

results=$build/bench-results-wine.txt
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
{
    echo "fenwor.dll under Wine beside the Linux build, $(date -u '+%Y-%m-%d %H:%M UTC')"
    echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'); $(uname -sr); $("$wine" --version 2>/dev/null)"
    echo "load average (1, 5, 15 min): $load_before at the start, $load_after at the end"
    echo "download of $bytes bytes x $runs runs, medians"
    printf '%-6s %16s %16s %14s\n' carrier "linux MB/s" "wine MB/s" "wine/linux"
    for carrier in tls ws; do
        a=$(echo ${SPEED[linux-$carrier]} | tr ' ' '\n' | median)
        b=$(echo ${SPEED[wine-$carrier]} | tr ' ' '\n' | median)
        r=$(awk -v a="$a" -v b="$b" 'BEGIN {if (a > 0) printf "%.2f", b/a; else print "-"}')
        printf '%-6s %16s %16s %14s\n' "$carrier" "$a" "$b" "$r"
    done
    echo
} | tee -a "$results"
echo "results appended to $results"
