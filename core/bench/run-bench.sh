#!/usr/bin/env bash
# Benchmarks the core against two peers as SOCKS5-to-trojan clients, all talking to the same
# servers (Debian trojan over TLS; v2ray trojan over WebSocket over TLS), on loopback: v2ray
# 4.34 on both carriers and Debian's trojan in client mode (TLS only). Runs are interleaved;
# figures are medians; ratios are ours / a peer's from this run, and ours / the best peer's.
#
#   core/bench/run-bench.sh [BUILD_DIR]
#   BENCH_BYTES (default 1073741824), BENCH_UPLOAD_BYTES (BENCH_BYTES), BENCH_RUNS (3),
#   BENCH_LATENCY_N (200), BENCH_IDLE_N (1000)
#   BENCH_CPUS: the cores everything runs on (taskset -c list, e.g. 9-14, or 0,1); default the
#   cores this script may use. Two cores or fewer count as the "2-core" mode, more as
#   "many-core"; the throughput goal differs between them.
#   BENCH_PHASES (default "down up connect turns memory"): which measurements run.
#   BENCH_TURN_SIZES ("300 16384 61440 204800 1048576"), BENCH_TURNS (50): request/response
#   turns over one kept-alive connection, answers of each size.
#   BENCH_BASELINE=DIR: a folder with fenwor-run and libfenwor.so of another build (copied
#   there beforehand); it joins the download and upload runs as a third client, so a change
#   is measured before and after in the same run.
#
# Writes BUILD_DIR/bench-results.txt. Only loopback is used; every loop is bounded.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# Everything, peers and curl too, on the chosen cores, in a network namespace of its own (the
# loopback of which is all it ever uses).
if [ -n "${BENCH_CPUS:-}" ] && [ -z "${BENCH_PINNED:-}" ]; then
    BENCH_PINNED=1 exec taskset -c "$BENCH_CPUS" "$0" "$@"
fi
if [ -z "${BENCH_NETNS:-}" ] && command -v unshare >/dev/null && unshare -n true 2>/dev/null; then
    BENCH_NETNS=1 exec unshare -n bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
cpus=$(taskset -pc $$ | sed 's/.*: //')
ncpus=$(nproc)
mode=many-core
[ "$ncpus" -le 2 ] && mode=2-core
phases=" ${BENCH_PHASES:-down up connect turns memory} "
turn_sizes=${BENCH_TURN_SIZES:-300 16384 61440 204800 1048576}
turns=${BENCH_TURNS:-50}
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
kinds="fenwor v2ray trojan"
if [ -n "$baseline" ]; then
    [ -x "$baseline/fenwor-run" ] && [ -f "$baseline/libfenwor.so" ] \
        || { echo "run-bench: $baseline holds no fenwor-run and libfenwor.so" >&2; exit 1; }
    kinds="fenwor base v2ray trojan"
fi
carriers_of() { [ "$1" = trojan ] && echo tls || echo "tls ws"; }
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
    elif [ "$kind" = trojan ]; then
        "$peers/run-peer.sh" trojan-client --port "$port" --server 127.0.0.1 \
            --server-port "$server_port" --password bench-pw --sni peer.test \
            --ca "$SSL_CERT_FILE" --workdir "$work/tc-$port" >/dev/null 2>&1 &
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
start_all() {
    for kind in $kinds; do
        for carrier in $(carriers_of "$kind"); do
            start_client "$kind" "$carrier"
            PID[$kind-$carrier]=$CLIENT_PID
            PORT[$kind-$carrier]=$CLIENT_PORT
        done
    done
}
start_all

declare -A SPEED CPU LAT P95 USPEED UCPU TURN TURN95 MEM MEM0
if [[ $phases == *" down "* ]]; then
    echo "download of $bytes bytes, $runs interleaved runs"
    for run in $(seq 1 "$runs"); do
        for carrier in tls ws; do
            for kind in $kinds; do
                key=$kind-$carrier
                [ -n "${PID[$key]:-}" ] || continue
                t0=$(ticks "${PID[$key]}")
                speed=$(curl -s -o /dev/null --max-time 300 -w '%{speed_download}' \
                    --socks5-hostname "127.0.0.1:${PORT[$key]}" "http://localhost:$target/$bytes" || echo 0)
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
fi

# Upload: curl sends a sparse file (zeros from the page cache, no disk) as one PUT; the target
# reads it all before it answers, so the time covers every byte arriving.
if [[ $phases == *" up "* ]]; then
    truncate -s "$upbytes" "$work/upload.bin"
    echo "upload of $upbytes bytes, $runs interleaved runs"
    for run in $(seq 1 "$runs"); do
        for carrier in tls ws; do
            for kind in $kinds; do
                key=$kind-$carrier
                [ -n "${PID[$key]:-}" ] || continue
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
fi

# New connection to the first (and only) answer: SOCKS5, the dial and TLS, a 1 KiB page.
if [[ $phases == *" connect "* ]]; then
    echo "latency: $latn sequential connects, small page"
    for run in $(seq 1 "$runs"); do
        for carrier in tls ws; do
            for kind in $kinds; do
                key=$kind-$carrier
                [ -n "${PID[$key]:-}" ] && [ "$kind" != base ] || continue
                out=$("$bin/bench_client" latency "${PORT[$key]}" "$target" "$latn" || true)
                echo "  run $run $key: $out"
                LAT[$key]+="$(echo "$out" | awk '$1 == "median_ms" {print $2}') "
                P95[$key]+="$(echo "$out" | awk '$1 == "median_ms" {print $4}') "
            done
        done
    done
fi

# Request/response turns over one kept-alive connection: whether an answer's tail waits.
if [[ $phases == *" turns "* ]]; then
    echo "request/response: $turns turns per size over one connection, answers of $turn_sizes bytes"
    for run in $(seq 1 "$runs"); do
        for size in $turn_sizes; do
            for carrier in tls ws; do
                for kind in $kinds; do
                    key=$kind-$carrier
                    [ -n "${PID[$key]:-}" ] || continue
                    out=$("$bin/bench_client" turns "${PORT[$key]}" "$target" "$turns" "$size" || true)
                    echo "  run $run $key $size B: $out"
                    TURN[$key-$size]+="$(echo "$out" | awk '$1 == "median_ms" {print $2}') "
                    TURN95[$key-$size]+="$(echo "$out" | awk '$1 == "median_ms" {print $4}') "
                done
            done
        done
    done
fi

for key in "${!PID[@]}"; do stop_client "${PID[$key]}"; done

if [[ $phases == *" memory "* ]]; then
    echo "memory: $idlen idle connections through a fresh client"
    for carrier in tls ws; do
        for kind in $kinds; do
            [ "$kind" != base ] || continue
            [[ " $(carriers_of "$kind") " == *" $carrier "* ]] || continue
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
fi

router=""
if [ -x "$bin/bench_router" ] && [[ $phases == *" down "* ]]; then
    router=$("$bin/bench_router" --benchmark_min_time=0.2 2>/dev/null | grep -E '^(Parse|Build|Lookup)')
fi

results=$build/bench-results.txt
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
med() { declare -n _arr=$1; echo ${_arr[$2]:-} | tr ' ' '\n' | { grep -v '^$' || true; } | median; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (a != "" && b > 0) printf "%.2f", a/b; else print "-"}'; }
# The best peer's figure: the highest (more is better) or the lowest.
best() { # more|less value...
    local how=$1; shift
    printf '%s\n' "$@" | { grep -v -e '^$' -e '^-$' || true; } | sort -g | { [ "$how" = more ] && tail -1 || head -1; }
}
goal() { # ratio min|max limit
    awk -v r="$1" -v op="$2" -v l="$3" 'BEGIN {
        if (r == "-" || r == "") { print "-"; exit }
        ok = (op == "min") ? (r >= l) : (r <= l)
        printf "%s %s %s\n", (op == "min" ? ">=" : "<="), l, (ok ? "met" : "NOT MET") }'
}
summary=""
{
    echo "fenwor benchmark, $(date -u '+%Y-%m-%d %H:%M UTC')"
    echo "machine: $(getconf _NPROCESSORS_ONLN) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(awk '/MemTotal/ {printf "%.0f GB", $2/1e6}' /proc/meminfo); $(uname -sr)"
    echo "mode: $mode, everything on cores $cpus ($ncpus cores)"
    echo "load average (1, 5, 15 min): $load_before at the start, $load_after at the end"
    echo "download $bytes bytes and upload $upbytes bytes x $runs runs; latency $latn connects x $runs; $idlen idle connections; $turns turns per answer size x $runs"
    echo
    printf '%-6s %-27s %10s %10s %10s %8s %8s %8s  %s\n' carrier measure fenwor v2ray trojan "/v2ray" "/trojan" "/best" goal
    for carrier in tls ws; do
        for m in SPEED CPU USPEED UCPU LAT P95 MEM; do
            a=$(med $m fenwor-$carrier); b=$(med $m v2ray-$carrier); c=""
            [ "$carrier" = tls ] && c=$(med $m trojan-$carrier)
            [ -n "$a" ] || continue
            more=less
            case $m in SPEED|USPEED) more=more;; esac
            bp=$(best $more "$b" "$c")
            rv=$(ratio "$a" "$b"); rt=$(ratio "$a" "$c"); rb=$(ratio "$a" "$bp")
            label=$(case $m in SPEED) echo "download MB/s";; CPU) echo "client CPU-s per GiB down";;
                USPEED) echo "upload MB/s";; UCPU) echo "client CPU-s per GiB up";;
                LAT) echo "connect->first byte ms";; P95) echo "connect->first byte p95 ms";;
                MEM) echo "RSS kB, $idlen idle conns";; esac)
            g=""
            case $m in
                SPEED) if [ $mode = 2-core ]; then g=$(goal "$rb" min 1.15)
                       elif [ $carrier = ws ]; then g=$(goal "$rb" min 1.15)
                       else g=$(goal "$rb" min 1.0); fi
                       summary+=" $carrier-down/best=$rb";;
                CPU) g="$(goal "$rv" max 0.3) (v2ray)"
                     [ "$rt" != - ] && g+=", $(goal "$rt" max 0.6) (trojan)"
                     summary+=" $carrier-cpu/v2ray=$rv"; [ "$rt" != - ] && summary+=" $carrier-cpu/trojan=$rt";;
                LAT) g=$(goal "$rb" max 0.8); summary+=" $carrier-first-byte/best=$rb";;
                USPEED) summary+=" $carrier-up/best=$rb";;
                MEM) summary+=" $carrier-idle-rss/best=$rb";;
            esac
            printf '%-6s %-27s %10s %10s %10s %8s %8s %8s  %s\n' "$carrier" "$label" "$a" "$b" "${c:--}" "$rv" "$rt" "$rb" "$g"
        done
    done
    if [[ $phases == *" turns "* ]]; then
        echo
        echo "request/response turns over one kept-alive connection, median ms per turn (p95)"
        printf '%-6s %-10s %16s %16s %16s %8s %8s\n' carrier answer fenwor v2ray trojan "/v2ray" "/trojan"
        for carrier in tls ws; do
            for size in $turn_sizes; do
                a=$(med TURN fenwor-$carrier-$size); b=$(med TURN v2ray-$carrier-$size); c=""
                a9=$(med TURN95 fenwor-$carrier-$size); b9=$(med TURN95 v2ray-$carrier-$size); c9=""
                [ "$carrier" = tls ] && c=$(med TURN trojan-$carrier-$size) && c9=$(med TURN95 trojan-$carrier-$size)
                rv=$(ratio "$a" "$b"); rt=$(ratio "$a" "$c")
                printf '%-6s %-10s %16s %16s %16s %8s %8s\n' "$carrier" "$size B" "$a ($a9)" "$b ($b9)" \
                    "$([ -n "$c" ] && echo "$c ($c9)" || echo -)" "$rv" "$rt"
                summary+=" $carrier-turn-$size/v2ray=$rv"
                [ "$rt" != - ] && summary+=" $carrier-turn-$size/trojan=$rt"
            done
        done
    fi
    if [ -n "$baseline" ]; then
        echo
        echo "the baseline build ($baseline) in the same runs, and ours / it"
        printf '%-6s %-27s %12s %12s %8s\n' carrier measure baseline fenwor "fenwor/baseline"
        for carrier in tls ws; do
            for m in SPEED CPU USPEED UCPU; do
                a=$(med $m base-$carrier); f=$(med $m fenwor-$carrier)
                [ -n "$a" ] || continue
                label=$(case $m in SPEED) echo "download MB/s";; CPU) echo "client CPU-s per GiB down";;
                    USPEED) echo "upload MB/s";; UCPU) echo "client CPU-s per GiB up";; esac)
                printf '%-6s %-27s %12s %12s %8s\n' "$carrier" "$label" "$a" "$f" "$(ratio "$f" "$a")"
            done
            if [[ $phases == *" turns "* ]]; then
                for size in $turn_sizes; do
                    a=$(med TURN base-$carrier-$size); f=$(med TURN fenwor-$carrier-$size)
                    printf '%-6s %-27s %12s %12s %8s\n' "$carrier" "turn ms, $size B answer" "$a" "$f" "$(ratio "$f" "$a")"
                done
            fi
        done
    fi
    echo
    echo "summary ($mode, cores $cpus, load $load_before -> $load_after):$summary"
    if [ -n "$router" ]; then
        echo
        echo "router and reader (Google Benchmark) over the client's built-in lists, mainland smart-mode"
        echo "tunnel text; goals: >= 10 M IPv4 lookups/s, parsing the text < 5 ms:"
        echo "$router"
    fi
} | tee "$results"
echo "results written to $results"
