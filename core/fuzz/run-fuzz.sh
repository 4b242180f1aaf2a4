#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer + AddressSanitizer + UBSan) and runs each for
# a bounded time. New crashes are copied into corpus/<target>/ as regression inputs, which
# CTest replays (core.fuzz_inputs_*). Exit status: 0 when every target ran clean.
#
#   core/fuzz/run-fuzz.sh [SECONDS_PER_TARGET]   (default 60)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$here/../src
secs=${1:-60}
out=${FUZZ_BUILD_DIR:-/tmp/fenwor-fuzz}
mkdir -p "$out"
flags=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -I"$src" -I"$here/../include" -DBOOST_ASIO_NO_DEPRECATED)
declare -A extra=(
    [config]="$src/config.cpp $src/router.cpp"
    [socks5]="$src/socks5.cpp"
    [websocket]="$src/ws_frame.cpp"
    [http]="$src/http_proxy.cpp"
)
status=0
for t in config socks5 websocket http; do
    echo "== $t: building"
    # shellcheck disable=SC2086
    clang++ "${flags[@]}" "$here/fuzz_$t.cpp" ${extra[$t]} -o "$out/fuzz_$t" -lssl -lcrypto -lpthread
    mkdir -p "$here/corpus/$t" "$out/work-$t" "$out/crash-$t"
    echo "== $t: fuzzing for ${secs}s"
    if ! "$out/fuzz_$t" -max_total_time="$secs" -max_len=4096 -timeout=10 \
            -artifact_prefix="$out/crash-$t/" "$out/work-$t" "$here/corpus/$t" \
            >"$out/$t.log" 2>&1; then
        status=1
        echo "== $t: FOUND A PROBLEM (log $out/$t.log)"
        for f in "$out/crash-$t"/*; do
            [ -f "$f" ] && cp "$f" "$here/corpus/$t/regression-$(basename "$f")"
        done
    else
        echo "== $t: clean, $(grep -o 'stat::number_of_executed_units: [0-9]*' "$out/$t.log" || tail -1 "$out/$t.log")"
    fi
done
exit $status
