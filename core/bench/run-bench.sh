#!/usr/bin/env bash
# Benchmarks the core against v2ray 4.34 as a SOCKS5-to-trojan client, both talking to the
# same servers (Debian trojan over TLS; v2ray trojan over WebSocket over TLS), on loopback.
# Runs are interleaved; figures are medians; ratios are ours / v2ray's from this run.
#
#   core/bench/run-bench.sh [BUILD_DIR]
#   BENCH_BYTES (default 1073741824), BENCH_UPLOAD_BYTES (BENCH_BYTES), BENCH_RUNS (3),
#   BENCH_LATENCY_N (200), BENCH_IDLE_N (1000)
#   BENCH_BASELINE=DIR: a folder with fenwor-run and libfenwor.so of another build (copied
#   there beforehand); it joins the download and upload runs as a third client, so a change
#   is measured before and after in the same run.
#
# Writes BUILD_DIR/bench-results.txt. Only loopback is used; every loop is bounded.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
bin=$build/bin
bytes=${BENCH_BYTES:-1073741824}
upbytes=${BENCH_UPLOAD_BYTES:-$bytes}
runs=${BENCH_RUNS:-3}
latn=${BENCH_LATENCY_N:-200}
idlen=${BENCH_IDLE_N:-1000}
peers=$root/testing/peers
baseline=${BENCH_BASELINE:-}
for b in fenwor-run bench_target bench_client; do
    [ -x "$bin/$b" ] || { echo "run-bench: $bin/$b is missing; build first" >&2; exit 1; }
done
kinds="fenwor v2ray"
if [ -n "$baseline" ]; then
    [ -x "$baseline/fenwor-run" ] && [ -f "$baseline/libfenwor.so" ] \
        || { echo "run-bench: $baseline holds no fenwor-run and libfenwor.so" >&2; exit 1; }
    kinds="fenwor base v2ray"
fi
ulimit -n 65536 2>/dev/null || true

work=$(mktemp -d /tmp/fenwor-bench.XXXXXX)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
waitport() {
    for _ in $(seq 1 100); do
        (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0
        sleep 0.1
    done
    echo "run-bench: nothing listens on $1" >&2
    return 1
}
ticks() { awk '{print $14+$15}' /proc/"$1"/stat; }
rss_kb() { awk '/^VmRSS/ {print $2}' /proc/"$1"/status; }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
hz=$(getconf CLK_TCK)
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

# Starts one client of kind fenwor|base|v2ray for carrier tls|ws; sets CLIENT_PID and CLIENT_PORT.
start_client() {
    local kind=$1 carrier=$2 port
    port=$(freeport)
    local server_port=$trojan extra=""
    [ "$carrier" = ws ] && server_port=$v2ws
    if [ "$kind" = fenwor ] || [ "$kind" = base ]; then
        [ "$carrier" = ws ] && extra=", ws = true, ws-path = $wspath"
        cat >"$work/fenwor-$carrier-$port.conf" <<CONF
[General]
loglevel = warning
routing-domain-resolve = true
socks-interface = 127.0.0.1
socks-port = $port

[Proxy]
Node = trojan, 127.0.0.1, $server_port, password = bench-pw$extra, sni = peer.test
Direct = direct

[Proxy Group]
Fallback = fallback, Node, check-interval = 600

[Rule]
FINAL, Fallback

CONF
        if [ "$kind" = base ]; then
            # The library path goes before the program's own run path.
            LD_LIBRARY_PATH=$baseline "$baseline/fenwor-run" "$work/fenwor-$carrier-$port.conf" \
                --id 1 2>>"$work/fenwor.log" &
        else
            "$bin/fenwor-run" "$work/fenwor-$carrier-$port.conf" --id 1 2>>"$work/fenwor.log" &
        fi
        CLIENT_PID=$!
    else
        local wsarg=()
        [ "$carrier" = ws ] && wsarg=(--ws-path "$wspath")
        "$peers/run-peer.sh" v2ray-client --port "$port" --server 127.0.0.1 \
            --server-port "$server_port" --password bench-pw --sni peer.test "${wsarg[@]}" \
            --workdir "$work/v2c-$carrier-$port" >/dev/null 2>&1 &
        CLIENT_PID=$!
    fi
    pids+=("$CLIENT_PID")
    CLIENT_PORT=$port
    waitport "$port"
}
stop_client() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

for p in "$target" "$trojan" "$v2ws"; do waitport "$p"; done
declare -A PID PORT
for kind in $kinds; do
    for carrier in tls ws; do
        start_client "$kind" "$carrier"
        PID[$kind-$carrier]=$CLIENT_PID
        PORT[$kind-$carrier]=$CLIENT_PORT
    done
done

declare -A SPEED CPU LAT P95
echo "download of $bytes bytes, $runs interleaved runs"
for run in $(seq 1 "$runs"); do
    for carrier in tls ws; do
        for kind in $kinds; do
            key=$kind-$carrier
            t0=$(ticks "${PID[$key]}")
            speed=$(curl -s -o /dev/null --max-time 300 -w '%{speed_download}' \
                --socks5-hostname "127.0.0.1:${PORT[$key]}" "http://localhost:$target/$bytes")
            t1=$(ticks "${PID[$key]}")
            cpu=$(awk -v a="$t0" -v b="$t1" -v hz="$hz" -v by="$bytes" \
                'BEGIN {printf "%.3f", (b-a)/hz * 1073741824/by}')
            mbs=$(awk -v s="$speed" 'BEGIN {printf "%.1f", s/1e6}')
            echo "  run $run $key: $mbs MB/s, $cpu CPU-s/GiB"
            SPEED[$key]+="$mbs "
            CPU[$key]+="$cpu "
        done
    done
done

# Upload: curl sends a sparse file (zeros from the page cache, no disk) as one PUT; the target
# reads it all before it answers, so the time covers every byte arriving.
truncate -s "$upbytes" "$work/upload.bin"
declare -A USPEED UCPU
echo "upload of $upbytes bytes, $runs interleaved runs"
for run in $(seq 1 "$runs"); do
    for carrier in tls ws; do
        for kind in $kinds; do
            key=$kind-$carrier
            t0=$(ticks "${PID[$key]}")
            speed=$(curl -s -o /dev/null --max-time 300 -w '%{speed_upload}' -H 'Expect:' \
                -T "$work/upload.bin" --socks5-hostname "127.0.0.1:${PORT[$key]}" \
                "http://localhost:$target/upload" || echo 0)
            t1=$(ticks "${PID[$key]}")
            cpu=$(awk -v a="$t0" -v b="$t1" -v hz="$hz" -v by="$upbytes" \
                'BEGIN {printf "%.3f", (b-a)/hz * 1073741824/by}')
            mbs=$(awk -v s="$speed" 'BEGIN {printf "%.1f", s/1e6}')
            echo "  run $run $key: $mbs MB/s, $cpu CPU-s/GiB"
            USPEED[$key]+="$mbs "
            UCPU[$key]+="$cpu "
        done
    done
done
rm -f "$work/upload.bin"

echo "latency: $latn sequential connects, small page"
for run in $(seq 1 "$runs"); do
    for carrier in tls ws; do
        for kind in fenwor v2ray; do
            key=$kind-$carrier
            out=$("$bin/bench_client" latency "${PORT[$key]}" "$target" "$latn" || true)
            echo "  run $run $key: $out"
            LAT[$key]+="$(echo "$out" | awk '{print $2}') "
            P95[$key]+="$(echo "$out" | awk '{print $4}') "
        done
    done
done

for kind in $kinds; do
    for carrier in tls ws; do stop_client "${PID[$kind-$carrier]}"; done
done

echo "memory: $idlen idle connections through a fresh client"
declare -A MEM MEM0
for carrier in tls ws; do
    for kind in fenwor v2ray; do
        key=$kind-$carrier
        start_client "$kind" "$carrier"
        sleep 1
        MEM0[$key]=$(rss_kb "$CLIENT_PID")
        fifo=$work/idle-$key
        mkfifo "$fifo"
        "$bin/bench_client" idle "$CLIENT_PORT" "$target" "$idlen" 60 >"$fifo" &
        idle_pid=$!
        read -r line <"$fifo" || line="failed"
        sleep 2
        MEM[$key]=$(rss_kb "$CLIENT_PID")
        echo "  $key: $line; RSS ${MEM0[$key]} kB before, ${MEM[$key]} kB with the connections"
        kill "$idle_pid" 2>/dev/null || true
        wait "$idle_pid" 2>/dev/null || true
        rm -f "$fifo"
        stop_client "$CLIENT_PID"
    done
done

router=""
if [ -x "$bin/bench_router" ]; then
    router=$("$bin/bench_router" --benchmark_min_time=0.2 2>/dev/null | grep -E '^(Parse|Build|Lookup)')
fi

results=$build/bench-results.txt
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
{
    echo "fenwor benchmark, $(date -u '+%Y-%m-%d %H:%M UTC')"
    echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(awk '/MemTotal/ {printf "%.0f GB", $2/1e6}' /proc/meminfo); $(uname -sr)"
    echo "load average (1, 5, 15 min): $load_before at the start, $load_after at the end"
    echo "download $bytes bytes and upload $upbytes bytes x $runs runs; latency $latn connects x $runs; $idlen idle connections"
    echo
    # Goals as ratios ours / v2ray (max: at most; min: at least); upload and p95 have none yet.
    goal() { # ratio op limit [extra condition text]
        awk -v r="$1" -v op="$2" -v l="$3" 'BEGIN {
            if (r == "-") { print "-"; exit }
            ok = (op == "min") ? (r >= l) : (r <= l)
            printf "%s %s %s\n", (op == "min" ? ">=" : "<="), l, (ok ? "met" : "NOT MET") }'
    }
    ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.2f", a/b; else print "-"}'; }
    printf '%-6s %-28s %12s %12s %8s  %s\n' carrier measure fenwor v2ray ratio goal
    for carrier in tls ws; do
        for m in SPEED CPU USPEED UCPU LAT P95; do
            declare -n arr=$m
            a=$(echo ${arr[fenwor-$carrier]} | tr ' ' '\n' | median)
            b=$(echo ${arr[v2ray-$carrier]} | tr ' ' '\n' | median)
            label=$(case $m in SPEED) echo "download MB/s (median)";; CPU) echo "client CPU-s per GiB down";;
                USPEED) echo "upload MB/s (median)";; UCPU) echo "client CPU-s per GiB up";;
                LAT) echo "connect+fetch median ms";; P95) echo "connect+fetch p95 ms";; esac)
            r=$(ratio "$a" "$b")
            g=$(case $m in SPEED) goal "$r" min 1.3;; CPU) goal "$r" max 0.7;; LAT) goal "$r" max 1.0;;
                USPEED|UCPU|P95) echo "";; esac)
            printf '%-6s %-28s %12s %12s %8s  %s\n' "$carrier" "$label" "$a" "$b" "$r" "$g"
        done
        a=${MEM[fenwor-$carrier]}; b=${MEM[v2ray-$carrier]}
        r=$(ratio "$a" "$b")
        g=$(goal "$r" max 0.5)
        [ -n "$a" ] && [ "$a" -ge 65536 ] && g="$g, but not under 64 MB: NOT MET"
        printf '%-6s %-28s %12s %12s %8s  %s\n' "$carrier" "RSS kB, $idlen idle conns" "$a" "$b" "$r" "$g"
    done
    if [ -n "$baseline" ]; then
        echo
        echo "the baseline build ($baseline) in the same runs: its ratio to v2ray, and ours to it"
        printf '%-6s %-28s %12s %12s %8s  %s\n' carrier measure baseline v2ray ratio "fenwor/baseline"
        for carrier in tls ws; do
            for m in SPEED CPU USPEED UCPU; do
                declare -n arr=$m
                a=$(echo ${arr[base-$carrier]} | tr ' ' '\n' | median)
                b=$(echo ${arr[v2ray-$carrier]} | tr ' ' '\n' | median)
                f=$(echo ${arr[fenwor-$carrier]} | tr ' ' '\n' | median)
                label=$(case $m in SPEED) echo "download MB/s (median)";; CPU) echo "client CPU-s per GiB down";;
                    USPEED) echo "upload MB/s (median)";; UCPU) echo "client CPU-s per GiB up";; esac)
                printf '%-6s %-28s %12s %12s %8s  %s\n' "$carrier" "$label" "$a" "$b" "$(ratio "$a" "$b")" \
                    "$(ratio "$f" "$a")"
            done
        done
    fi
    echo
    echo "router and reader (Google Benchmark) over the client's built-in lists, mainland smart-mode"
    echo "tunnel text; goals: >= 10 M IPv4 lookups/s, parsing the text < 5 ms:"
    echo "$router"
} | tee "$results"
echo "results written to $results"
