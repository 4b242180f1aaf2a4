#!/usr/bin/env bash
# What the traffic counters cost: the same core built twice (bench_fenwor_counted, and
# bench_fenwor_uncounted with the counters compiled out), both statically linked, downloading
# through a direct rule and through the Debian trojan server over TLS. Runs are interleaved in
# one go, so both meet the same machine load; figures are medians.
#
#   core/bench/run-bench-counters.sh [BUILD_DIR]
#   BENCH_BYTES (default 536870912), BENCH_RUNS (5)
#
# Builds the two executables when missing. Only loopback is used; every loop is bounded.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
bin=$build/bin
bytes=${BENCH_BYTES:-536870912}
runs=${BENCH_RUNS:-5}
peers=$root/testing/peers
cmake --build "$build" -j2 --target bench_fenwor_counted bench_fenwor_uncounted bench_target >/dev/null

work=$(mktemp -d /tmp/fenwor-bench-counters.XXXXXX)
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
    echo "run-bench-counters: nothing listens on $1" >&2
    return 1
}
ticks() { awk '{print $14+$15}' /proc/"$1"/stat; }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
hz=$(getconf CLK_TCK)
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

"$peers/make-test-certs.sh" "$work/certs" >/dev/null
export SSL_CERT_FILE=$work/certs/ca.pem
target=$(freeport); trojan=$(freeport)
"$bin/bench_target" "$target" & pids+=($!)
"$peers/run-peer.sh" trojan --port "$trojan" --cert "$work/certs/server.pem" \
    --key "$work/certs/server.key" --password bench-pw --workdir "$work/trojan" >/dev/null 2>&1 &
pids+=($!)
for p in "$target" "$trojan"; do waitport "$p"; done

declare -A PID PORT SPEED CPU
for variant in counted uncounted; do
    for way in direct tls; do
        port=$(freeport)
        final=Direct
        [ "$way" = tls ] && final=Node
        cat >"$work/$variant-$way.conf" <<CONF
[General]
loglevel = warning
socks-interface = 127.0.0.1
socks-port = $port

[Proxy]
Node = trojan, 127.0.0.1, $trojan, password = bench-pw, sni = peer.test
Direct = direct

[Rule]
FINAL, $final

CONF
        "$bin/bench_fenwor_$variant" "$work/$variant-$way.conf" --id 1 2>>"$work/fenwor.log" &
        PID[$variant-$way]=$!
        pids+=($!)
        PORT[$variant-$way]=$port
        waitport "$port"
    done
done

echo "download of $bytes bytes, $runs interleaved runs"
for run in $(seq 1 "$runs"); do
    for way in direct tls; do
        for variant in counted uncounted; do
            key=$variant-$way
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

load_after=$(cut -d' ' -f1-3 /proc/loadavg)
echo
echo "load average (1, 5, 15 min): $load_before at the start, $load_after at the end"
printf '%-7s %-24s %10s %10s %12s\n' way measure counted uncounted "cost"
for way in direct tls; do
    for m in SPEED CPU; do
        declare -n arr=$m
        a=$(echo ${arr[counted-$way]} | tr ' ' '\n' | median)
        b=$(echo ${arr[uncounted-$way]} | tr ' ' '\n' | median)
        if [ $m = SPEED ]; then
            label="download MB/s (median)"
            cost=$(awk -v a="$a" -v b="$b" 'BEGIN {if (b > 0) printf "%+.1f %%", (1 - a/b) * 100; else print "-"}')
        else
            label="client CPU-s per GiB"
            cost=$(awk -v a="$a" -v b="$b" 'BEGIN {if (b > 0) printf "%+.1f %%", (a/b - 1) * 100; else print "-"}')
        fi
        printf '%-7s %-24s %10s %10s %12s\n' "$way" "$label" "$a" "$b" "$cost"
    done
done
echo "(cost: throughput lost, or CPU added, by counting; the goal is under 2 %)"
