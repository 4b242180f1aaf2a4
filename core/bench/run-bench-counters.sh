#!/usr/bin/env bash
# What the traffic counters cost: the same core built twice (bench_fenwor_counted, and
# bench_fenwor_uncounted with the counters compiled out), both statically linked, downloading
# through a direct rule and through the Debian trojan server over TLS. Two measures, each with
# the runs of both builds interleaved in one go, figures as medians:
#   instructions: each build under callgrind, counted over one download (start-up excluded).
#     The whole run's count follows how many reads the relay needed, which varies with timing;
#     the relay loop's own instructions per read do not, so the counting's cost is taken as
#     (loop instructions per read, counted - uncounted) x reads / all instructions of the run:
#     the share of the core's work that counting adds, repeatable on a shared machine;
#   time: download MB/s and the core's CPU-seconds per GiB, at full speed.
#
#   core/bench/run-bench-counters.sh [BUILD_DIR]
#   BENCH_MEASURE ("instructions time"), BENCH_BYTES (536870912), BENCH_RUNS (5),
#   BENCH_CG_BYTES (134217728: per callgrind run), BENCH_CG_RUNS (3)
#
# Builds the two executables when missing. Only loopback is used; every loop is bounded.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
bin=$build/bin
bytes=${BENCH_BYTES:-536870912}
runs=${BENCH_RUNS:-5}
measure=${BENCH_MEASURE:-instructions time}
cgbytes=${BENCH_CG_BYTES:-134217728}
cgruns=${BENCH_CG_RUNS:-3}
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
    for _ in $(seq 1 300); do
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

writeconf() { # FILE PORT WAY
    local final=Direct
    [ "$3" = tls ] && final=Node
    cat >"$1" <<CONF
[General]
loglevel = warning
socks-interface = 127.0.0.1
socks-port = $2

[Proxy]
Node = trojan, 127.0.0.1, $trojan, password = bench-pw, sni = peer.test
Direct = direct

[Rule]
FINAL, $final

CONF
}
fetch() { # PORT BYTES: prints the download speed in bytes/s
    curl -s -o /dev/null --max-time 600 -w '%{speed_download}' \
        --socks5-hostname "127.0.0.1:$1" "http://localhost:$target/$2"
}
cost() { # COUNTED UNCOUNTED: how much more the counted build takes, in per cent
    awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%+.2f %%", (a/b - 1) * 100; else print "-"}'
}

if [[ " $measure " == *" instructions "* ]]; then
    command -v valgrind >/dev/null || { echo "run-bench-counters: valgrind is missing" >&2; exit 1; }
    declare -A IR LOOP SHARE
    echo "instructions: $cgruns interleaved runs of $cgbytes bytes per build and way, under callgrind"
    for run in $(seq 1 "$cgruns"); do
        for way in direct tls; do
            for variant in counted uncounted; do
                key=$variant-$way
                port=$(freeport)
                writeconf "$work/cg-$key.conf" "$port" "$way"
                out=$work/cg-$key-$run.out
                valgrind --tool=callgrind --callgrind-out-file="$out" \
                    "$bin/bench_fenwor_$variant" "$work/cg-$key.conf" --id 1 2>>"$work/callgrind.log" &
                vg=$!
                pids+=($vg)
                waitport "$port"
                fetch "$port" 4096 >/dev/null # the first connection's one-time costs
                callgrind_control --zero "$vg" >/dev/null
                fetch "$port" "$cgbytes" >/dev/null
                kill "$vg"
                wait "$vg" || true
                keep=()
                for p in "${pids[@]}"; do [ "$p" = "$vg" ] || keep+=("$p"); done
                pids=("${keep[@]}")
                read -r ir loop reads < <(python3 "$root/core/bench/callgrind_pump.py" "$out")
                [ "${reads:-0}" -gt 0 ] || { echo "run-bench-counters: no relay reads in $out" >&2; exit 1; }
                perGiB=$(awk -v i="$ir" -v by="$cgbytes" 'BEGIN {printf "%.0f", i * 1073741824 / by}')
                perRead=$(awk -v l="$loop" -v r="$reads" 'BEGIN {printf "%.3f", l / r}')
                readShare=$(awk -v r="$reads" -v i="$ir" 'BEGIN {printf "%.9f", r / i}')
                echo "  run $run $key: $perGiB instructions per GiB, $reads reads, relay loop $perRead per read"
                IR[$key]+="$perGiB "
                LOOP[$key]+="$perRead "
                SHARE[$key]+="$readShare "
            done
        done
    done
fi

declare -A PID PORT SPEED CPU
if [[ " $measure " == *" time "* ]]; then
for variant in counted uncounted; do
    for way in direct tls; do
        port=$(freeport)
        writeconf "$work/$variant-$way.conf" "$port" "$way"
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
            speed=$(fetch "${PORT[$key]}" "$bytes")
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

load_after=$(cut -d' ' -f1-3 /proc/loadavg)
echo
echo "load average (1, 5, 15 min): $load_before at the start, $load_after at the end"
printf '%-7s %-28s %14s %14s %10s\n' way measure counted uncounted "cost"
for way in direct tls; do
    if [[ " $measure " == *" instructions "* ]]; then
        a=$(echo ${IR[counted-$way]} | tr ' ' '\n' | median)
        b=$(echo ${IR[uncounted-$way]} | tr ' ' '\n' | median)
        printf '%-7s %-28s %14s %14s %10s\n' "$way" "instructions per GiB (median)" "$a" "$b" "(noisy)"
        a=$(echo ${LOOP[counted-$way]} | tr ' ' '\n' | median)
        b=$(echo ${LOOP[uncounted-$way]} | tr ' ' '\n' | median)
        r=$(echo ${SHARE[counted-$way]} | tr ' ' '\n' | median)
        share=$(awk -v a="$a" -v b="$b" -v r="$r" 'BEGIN {printf "%+.3f %%", (a - b) * r * 100}')
        printf '%-7s %-28s %14s %14s %10s\n' "$way" "relay loop instr. per read" "$a" "$b" "$share"
        awk -v a="$a" -v b="$b" -v r="$r" -v w="$way" 'BEGIN {printf "%-7s throughput ratio counted/uncounted where the core'"'"'s CPU is the limit: %.4f\n", w, 1 / (1 + (a - b) * r)}'
    fi
    if [[ " $measure " == *" time "* ]]; then
        a=$(echo ${SPEED[counted-$way]} | tr ' ' '\n' | median)
        b=$(echo ${SPEED[uncounted-$way]} | tr ' ' '\n' | median)
        printf '%-7s %-28s %14s %14s %10s\n' "$way" "download MB/s (median)" "$a" "$b" "$(cost "$b" "$a")"
        a=$(echo ${CPU[counted-$way]} | tr ' ' '\n' | median)
        b=$(echo ${CPU[uncounted-$way]} | tr ' ' '\n' | median)
        printf '%-7s %-28s %14s %14s %10s\n' "$way" "core CPU-s per GiB (median)" "$a" "$b" "$(cost "$a" "$b")"
    fi
done
echo "(cost: what counting adds, in instructions or CPU time, or takes from the download speed"
echo " (uncounted/counted - 1); the goal is under 2 %)"
