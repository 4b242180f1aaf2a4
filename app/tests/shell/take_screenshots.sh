#!/usr/bin/env bash
# Screenshots of the shell's screens under Xvfb: privacy, not-found, toast, loading overlay.
# Usage: take_screenshots.sh <build dir> <output dir>
set -euo pipefail
build=${1:?build dir}
out=${2:?output dir}
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_RUNTIME_DIR=$work/rt
mkdir -m 0700 "$XDG_RUNTIME_DIR"

for mode in privacy notfound toast loading; do
  export XDG_DATA_HOME=$work/data-$mode
  xvfb-run -a -s "-screen 0 800x900x24" bash -c '
    "$0" "$1" > "$2/ready" 2> "$2/log" &
    pid=$!
    for _ in $(seq 1 100); do grep -q READY "$2/ready" && break; sleep 0.1; done
    import -window root "$3"
    kill $pid; wait $pid || true
  ' "$build/bin/shell_showcase" "$mode" "$work" "$out/shell-$mode.png"
  echo "$out/shell-$mode.png"
done
