#!/bin/sh
# Runs a command on an X server of its own (Xvfb) with Qt on the xcb platform, as a desktop runs
# the program: GL comes from the X server's Mesa, not from nothing as offscreen.
# Usage: run-in-xvfb.sh COMMAND [ARG...]
set -eu
command -v Xvfb >/dev/null 2>&1 || { echo "missing: Xvfb (scripts/setup-deps installs it)" >&2; exit 1; }
runtime=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$runtime/display" >"$runtime/xvfb.log" 2>&1 &
xvfb=$!
cleanup() {
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
  rm -rf "$runtime"
}
trap cleanup EXIT INT TERM
i=0
while [ ! -s "$runtime/display" ]; do
  i=$((i + 1)); [ "$i" -gt 100 ] && { echo "Xvfb did not start" >&2; cat "$runtime/xvfb.log" >&2; exit 1; }
  sleep 0.1
done
export DISPLAY=":$(cat "$runtime/display")" QT_QPA_PLATFORM=xcb
status=0
"$@" || status=$?
exit "$status"
