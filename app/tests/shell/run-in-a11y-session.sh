#!/bin/sh
# Runs a command the way a screen-reader user's desktop runs it: its own X server (Xvfb), its
# own D-Bus session, the AT-SPI accessibility bus started on it and switched on (as a desktop's
# accessibility setting does), and the program on the xcb platform talking to that bus.
# Usage: run-in-a11y-session.sh COMMAND [ARG...]
set -eu
if [ -z "${QEL_IN_SESSION:-}" ]; then
  export QEL_IN_SESSION=1
  exec dbus-run-session -- "$0" "$@"
fi

for tool in Xvfb dbus-send /usr/libexec/at-spi-bus-launcher; do
  command -v "$tool" >/dev/null 2>&1 || { echo "missing: $tool (scripts/setup-deps installs it)" >&2; exit 1; }
done

runtime=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$runtime/display" >"$runtime/xvfb.log" 2>&1 &
xvfb=$!
launcher=""
cleanup() {
  [ -n "$launcher" ] && kill "$launcher" 2>/dev/null || true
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
export DISPLAY=":$(cat "$runtime/display")"

/usr/libexec/at-spi-bus-launcher >"$runtime/launcher.log" 2>&1 &
launcher=$!
i=0
until dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress >/dev/null 2>&1; do
  i=$((i + 1)); [ "$i" -gt 100 ] && { echo "the accessibility bus did not start" >&2; cat "$runtime/launcher.log" >&2; exit 1; }
  sleep 0.1
done
# The desktop's "accessibility on" switch, which screen readers set.
dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.freedesktop.DBus.Properties.Set \
  string:org.a11y.Status string:IsEnabled variant:boolean:true >/dev/null

export QT_QPA_PLATFORM=xcb
export XDG_RUNTIME_DIR="$runtime"
"$@"
