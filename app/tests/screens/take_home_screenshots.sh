#!/usr/bin/env bash
# Screenshots of the home screen against the local stack under Xvfb: disconnected, the data-use
# notice, connected, the node sheet and the mode sheet (also, when named: userrules,
# connections, autonode, autorow). Each runs in its own network namespace
# (the tunnel's fixed ports). Usage (as root):
#   take_home_screenshots.sh <build dir> <output dir> [mode ...]
set -euo pipefail
build=${1:?build dir}
out=${2:?output dir}
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_RUNTIME_DIR=$work/rt
mkdir -m 0700 "$XDG_RUNTIME_DIR"
export QEL_NO_KEYRING=1 QEL_BUILD_BIN=$build/bin QEL_SOURCE_DIR=$(cd "$(dirname "$0")/../../.." && pwd)

modes=("${@:3}")
[ ${#modes[@]} -gt 0 ] || modes=(disconnected notice connected nodesheet modesheet)
for mode in "${modes[@]}"; do
  unshare -n sh -c 'ip link set lo up && exec "$@"' sh \
    xvfb-run -a -s "-screen 0 800x900x24" bash -c '
      "$0" "$1" > "$2/ready-$1" 2> "$2/log-$1" &
      pid=$!
      for _ in $(seq 1 900); do
        grep -q READY "$2/ready-$1" && break
        kill -0 $pid 2>/dev/null || break
        sleep 0.1
      done
      if ! grep -q READY "$2/ready-$1"; then
        echo "no $1 state; see below" >&2; tail -5 "$2/log-$1" >&2
        kill $pid 2>/dev/null; wait $pid; exit 1
      fi
      import -window root "$3"
      kill $pid; wait $pid || true
    ' "$build/bin/home_showcase" "$mode" "$work" "$out/home-$mode.png"
  echo "$out/home-$mode.png"
done
