#!/usr/bin/env bash
# The real Windows client, as scripts/build-windows makes it, installed and used under Wine against
# the local stack, in a fresh Wine prefix inside a network namespace of its own:
#   - the installer with /S: program folder, Start-menu entry, uninstall key;
#   - qel-cli.exe --version and --help print on standard output;
#   - qel.exe under Xvfb (OpenGL: Wine cannot compile Qt's Direct3D shaders) driven by mouse and
#     keyboard: privacy, home, sign-in, connect with the desktop proxy set in the prefix's
#     registry, disconnect with the user's own values back exactly, a second qel.exe raising the
#     first, sign-out; screenshots in BUILD_DIR/screenshots;
#   - the store's key sealed with DPAPI beside the profile, never a plain key;
#   - qel-cli.exe login, nodes, select, connect: curl through 127.0.0.1:7890 reaches the stack's web
#     site through the TLS node and through the WebSocket node (each node's log shows it), Ctrl-C
#     ends it and puts the desktop proxy back;
#   - the uninstaller removes files, entry and keys and keeps the profile.
# With QEL_WINE_BENCH=1 it also prints the time from start to the window shown, qel.exe under
# Wine against the Linux qel, as a ratio (no assertion).
#
#   testing/windows-client/run-client-wine.sh BUILD_DIR LINUX_BIN_DIR
# Exits 77 (skipped) with one line when neither a dependency prefix in the cache nor the seed is
# there: without them, the first run would build Qt (about 45 minutes on two cores).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:?usage: run-client-wine.sh BUILD_DIR LINUX_BIN_DIR}
bin=${2:?usage: run-client-wine.sh BUILD_DIR LINUX_BIN_DIR}
mkdir -p "$build"
build=$(cd "$build" && pwd)
bin=$(cd "$bin" && pwd)

if [ "${3:-}" != --inside ]; then
    cache=${QEL_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/qel}
    seed=${QEL_WINDOWS_SEED:-$root/../shared/windows-deps}
    if ! ls "$cache"/qt6-mingw64-*/.complete >/dev/null 2>&1 && ! ls "$seed"/qt6-mingw64-*.tar.xz >/dev/null 2>&1; then
        echo "skip: no Windows dependency prefix in $cache and no seed in $seed (scripts/build-windows-deps builds one)"
        exit 77
    fi
    . "$root/testing/wine-tools.sh"
    need_tools "windows client wine test" Xvfb xdotool import convert curl python3 unshare
    t0=$(date +%s)
    # The build needs the mirror (the dependencies' versions); the rest runs without a network.
    if ! QEL_JOBS=${QEL_JOBS:-2} "$root/scripts/build-windows" "$build/win" >"$build/build-windows.log" 2>&1; then
        tail -n 30 "$build/build-windows.log"
        echo "FAIL scripts/build-windows (see $build/build-windows.log)"
        exit 1
    fi
    sed -n '/stage times/,$p' "$build/build-windows.log"
    echo "windows client wine test: built in $(( $(date +%s) - t0 )) s"
    exec unshare -n "$0" "$build" "$bin" --inside
fi

ip link set lo up
. "$root/testing/wine-tools.sh"
version=$(sed -n 's/^project(Qel VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
setup="$build/win/cross/Qel-Setup-$version-x64.exe"
shots="$build/screenshots"
work="$build/work"
rm -rf "$shots" "$work"
mkdir -p "$shots" "$work"

fail=0
check() { # check DESCRIPTION COMMAND...
    if "${@:2}"; then echo "ok   $1"; else echo "FAIL $1"; fail=1; fi
}
not() { ! "$@"; }
alive() { kill -0 "$1" 2>/dev/null; }
winpath() { local p; p=$(cd "$(dirname "$1")" && pwd)/$(basename "$1"); echo "Z:${p//\//\\}"; }

# No menu builder (it would copy the Start-menu entries into this machine's menus), no browser
# (a page the window opens stays a log line), nothing of Mono or Gecko.
export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d;winebrowser.exe=d"
rm -rf "$WINEPREFIX"
stack_pid= xpid= cli_pid= qel_pid=
cleanup() {
    # Only what this run started: the prefix's wineserver, the X server, the stack.
    "$wineserver" -k 2>/dev/null || true
    [ -z "$xpid" ] || kill "$xpid" 2>/dev/null || true
    [ -z "$stack_pid" ] || kill "$stack_pid" 2>/dev/null || true
    wait 2>/dev/null || true
}
trap cleanup EXIT

# The local stack: devserver, the TLS and WebSocket nodes, the relay.
"$root/testing/devstack/serve-stack.sh" "$bin" "$work/stack" >"$work/stack.out" 2>"$work/stack.err" &
stack_pid=$!
for _ in $(seq 1 150); do grep -qE '^(ready|failed)$' "$work/stack.out" && break; sleep 0.2; done
grep -q '^ready$' "$work/stack.out" || { cat "$work/stack.err"; echo "FAIL the local stack did not start"; exit 1; }
stack_value() { sed -n "s/^$1=//p" "$work/stack.out"; }
config=$(stack_value STACK_CONFIG)
ca=$(stack_value STACK_CA_BUNDLE)
stack_dir=$(stack_value STACK_DIR)
# The core trusts the stack's CA only by a Windows path.
export SSL_CERT_FILE; SSL_CERT_FILE=$(winpath "$ca")
config_win=$(winpath "$config")
# Qt's QT_* variables do not reach Windows programs under Wine; this one does.
export QSG_RHI_BACKEND=opengl

Xvfb -displayfd 5 -nolisten tcp -screen 0 1280x900x24 5>"$work/display" 2>"$work/xvfb.log" &
xpid=$!
for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.05; done
[ -s "$work/display" ] || { echo "FAIL Xvfb did not start"; exit 1; }
export DISPLAY=:$(head -n1 "$work/display")

"$wine" wineboot -i >/dev/null 2>&1
"$wineserver" -w

user=$(id -un)
c="$WINEPREFIX/drive_c"
program="$c/Program Files/Qel"
profile="$c/users/$user/AppData/Roaming/Qel"
menus=("$c/ProgramData/Microsoft/Windows/Start Menu/Programs/Qel" "$c/users/$user/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Qel")
menu_entry() { local d; for d in "${menus[@]}"; do [ -f "$d/Qel.lnk" ] && return 0; done; return 1; }
no_menu() { local d; for d in "${menus[@]}"; do [ -e "$d" ] && return 1; done; return 0; }
uninstall_key() { "$wine" reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Qel' >/dev/null 2>&1; }
inet='HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings'
# The proxy values of Internet Settings, one "name type data" line each, sorted.
proxy_values() { "$wine" reg query "$inet" 2>/dev/null | tr -d '\r' | grep -E '^ +Proxy(Enable|Server|Override) ' | sed 's/^ *//' | sort; }
proxy_enabled() { proxy_values | grep -qE '^ProxyEnable +REG_DWORD +0x1$'; }
# What a user had before: a proxy of their own, switched off, with an exception list.
"$wine" reg add "$inet" /v ProxyEnable /t REG_DWORD /d 0 /f >/dev/null 2>&1
"$wine" reg add "$inet" /v ProxyServer /t REG_SZ /d "10.9.9.9:3128" /f >/dev/null 2>&1
"$wine" reg add "$inet" /v ProxyOverride /t REG_SZ /d "<local>;intranet.example" /f >/dev/null 2>&1
proxy_values >"$work/proxy-before.txt"
proxy_back() { diff -q <(proxy_values) "$work/proxy-before.txt" >/dev/null; }

echo "== install"
t=$(date +%s)
# Wine returns when the installer ends (waiting for the whole prefix instead would also wait
# for the desktop process that the Start-menu entry starts).
"$wine" "$setup" /S
echo "installed in $(( $(date +%s) - t )) s"
check "program folder holds qel.exe, qel-cli.exe and fenwor.dll" test -f "$program/qel.exe" -a -f "$program/qel-cli.exe" -a -f "$program/fenwor.dll"
check "Qt's QML modules, plugins and qt.conf deployed" test -f "$program/qt.conf" -a -f "$program/platforms/qwindows.dll" -a -f "$program/qml/QtQuick/Controls/Basic/qmldir"
check "uninstaller in the program folder" test -f "$program/Uninstall.exe"
check "Start-menu entry Qel" menu_entry
check "uninstall key" uninstall_key
echo "installed: $(find "$program" -type f | wc -l) files, $(du -sk "$program" | cut -f1) KiB; largest:"
find "$program" -type f -printf '%s %P\n' | sort -rn | head -n 8 | awk '{ printf "  %6.1f MB  %s\n", $1 / 1048576, $2 }'

cli() { # cli ARGS... : the installed qel-cli.exe on the stack's profile; output in $out
    out=$(timeout 120 "$wine" "$program/qel-cli.exe" --config "$config_win" "$@" </dev/null 2>"$work/cli.err" | tr -d '\r') || return $?
}

echo "== qel-cli.exe prints"
out=$(timeout 60 "$wine" "$program/qel-cli.exe" --version </dev/null 2>/dev/null | tr -d '\r' || true)
check "--version on standard output: \"$out\"" test "$out" = "Qel $version"
out=$(timeout 60 "$wine" "$program/qel-cli.exe" --help </dev/null 2>/dev/null | tr -d '\r' || true)
check "--help on standard output" grep -q 'Commands: login EMAIL' <<<"$out"
out=$(timeout 60 "$wine" "$program/qel.exe" --version </dev/null 2>/dev/null | tr -d '\r' || true)
check "qel.exe --version on standard output too: \"$out\"" test "$out" = "Qel $version"

echo "== the window"
window() { # the id of the main window (the tray has a 1x1 one of the same name)
    local w
    for w in $(xdotool search --onlyvisible --name '^Qel$' 2>/dev/null); do
        xdotool getwindowgeometry "$w" 2>/dev/null | grep -q 'Geometry: 420x700' && { echo "$w"; return 0; }
    done
    return 1
}
wait_for() { # wait_for SECONDS COMMAND...
    local end=$(( $(date +%s) + $1 ))
    shift
    until "$@"; do
        [ "$(date +%s)" -lt "$end" ] || return 1
        sleep 0.3
    done
}
# Wine takes a click only once the window has the focus, and press and release apart.
click() { # click X Y (in the window)
    local w
    w=$(window) || { echo "     (no window to click)"; return 1; }
    xdotool windowfocus --sync "$w"
    sleep 0.2
    xdotool mousemove --window "$w" "$1" "$2"
    sleep 0.2
    timeout 5 xdotool mousedown 1
    sleep 0.15
    timeout 5 xdotool mouseup 1
    sleep 0.5
}
keys() { timeout 10 xdotool key --delay 80 "$@"; sleep 0.5; }
typed() { timeout 20 xdotool type --delay 60 "$1"; sleep 0.3; }
shot() { # shot NAME: the window alone
    local w geo
    w=$(window) || return 1
    geo=$(xdotool getwindowgeometry "$w" | sed -n 's/.*Position: \([0-9]*\),\([0-9]*\).*/\1 \2/p')
    import -window root -crop "420x700+${geo% *}+${geo#* }" +repage "$shots/$1.png"
}
# The colour of a pixel of the window, "r,g,b".
pixel() {
    local w geo
    w=$(window) || return 1
    geo=$(xdotool getwindowgeometry "$w" | sed -n 's/.*Position: \([0-9]*\),\([0-9]*\).*/\1 \2/p')
    import -window root -crop "1x1+$(( ${geo% *} + $1 ))+$(( ${geo#* } + $2 ))" +repage -depth 8 txt:- 2>/dev/null \
        | sed -n 's/^0,0: *(\([0-9]*\),\([0-9]*\),\([0-9]*\).*/\1,\2,\3/p'
}
# The buttons of the sheets and dialogs are the app's blue (#3b5de0 and near).
blue_at() { local p; p=$(pixel "$1" "$2") || return 1; IFS=, read -r r g b <<<"$p"; [ "$b" -gt 180 ] && [ "$r" -lt 110 ]; }
white_at() { [ "$(pixel "$1" "$2")" = "255,255,255" ]; }

start_qel() {
    "$wine" "$program/qel.exe" --config "$config_win" >>"$work/qel.out" 2>&1 &
    qel_pid=$!
}
start_qel
has_window() { window >/dev/null; }
check "the window shows" wait_for 60 has_window
sleep 2
shot 01-privacy
# The privacy screen's "同意并继续".
check "privacy screen with its agree button" blue_at 210 600
click 210 600
sleep 2
# The local stack's notice over the home screen: closed with the keyboard.
wait_for 10 blue_at 210 420 || true
shot 02-home-notice
keys Return
sleep 1
shot 03-home
check "home screen after the notice (power button drawn)" not white_at 210 347

# Sign-in: the account icon, then e-mail, Tab, password, Enter from the keyboard.
click 380 39
sleep 2
shot 04-sign-in
typed demo@qel.dev
keys Tab
typed demo1234
keys Return
check "the privacy sheet of the sign-in" wait_for 15 blue_at 210 659
shot 05-sign-in-privacy
click 210 659
check "signed in: back on home" wait_for 20 not blue_at 210 659
sleep 2
shot 06-home-signed-in

check "the store key is sealed with DPAPI, not kept as it is" python3 - "$profile/store.key" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
# A DPAPI blob: version 1, then Windows' provider GUID {df9d8cd0-1501-11d1-8c7a-00c04fc297eb}, or
# Wine's own marker where Wine's crypt32 sealed it; far longer than the 32-byte key itself.
windows = bytes.fromhex("01000000d08c9ddf0115d1118c7a00c04fc297eb")
wine = b"\x01\x00\x00\x00Wine Crypt32 ok\x00"
sys.exit(0 if (data.startswith(windows) or data.startswith(wine)) and len(data) > 100 else 1)
PY

# The node sheet: choosing a node connects; the first connect may ask for consent.
click 210 149
sleep 2
shot 07-nodes
click 210 157
if wait_for 10 blue_at 210 659; then
    shot 08-connect-consent
    click 210 659
fi
check "connected: the desktop proxy is ours in the prefix's registry" wait_for 40 proxy_enabled
sleep 2
shot 09-connected
proxy_values >"$work/proxy-connected.txt"
check "ProxyServer 127.0.0.1:7890 while connected" grep -qE '^ProxyServer +REG_SZ +127\.0\.0\.1:7890$' "$work/proxy-connected.txt"
site=$(python3 -c 'import json,sys,urllib.parse as u; c=json.load(open(sys.argv[1])); w=u.urlsplit(c["webSite"]); h="127.0.0.1" if u.urlsplit(c.get("myIpPrimaryUrl","")).hostname=="localhost" else "localhost"; print(w._replace(netloc=f"{h}:{w.port}").geturl())' "$config")
site_port=$(python3 -c 'import sys,urllib.parse as u; print(u.urlsplit(sys.argv[1]).port)' "$site")
through_tunnel() { curl -sf --max-time 20 --cacert "$ca" --socks5-hostname 127.0.0.1:7890 "$site" >"$work/page.html"; }
check "the window's tunnel carries a page" through_tunnel

# Disconnect: the power button.
click 210 347
check "disconnected: the user's own proxy values are back exactly" wait_for 30 proxy_back
sleep 1
shot 10-disconnected

# A second start on the same profile brings this window forward and ends.
second_rc=0
timeout 60 "$wine" "$program/qel.exe" --config "$config_win" >"$work/second.out" 2>&1 || second_rc=$?
check "a second qel.exe ends at once with status 0 (was $second_rc)" test "$second_rc" = 0
check "... after the first window said it came to the front" grep -q 'its window was brought to the front' "$work/second.out"
check "the first window still runs" alive "$qel_pid"

# Sign-out: the account icon, "退出", and the confirmation.
click 380 39
sleep 2
shot 11-user-centre
click 374 94
sleep 2
shot 12-sign-out-confirm
keys Return
sleep 4
shot 13-signed-out
cli status || true
check "signed out (qel-cli on the same profile: 未登录)" grep -q '未登录' <<<"$out"
kill "$qel_pid" 2>/dev/null || true
wait "$qel_pid" 2>/dev/null || true
qel_pid=

echo "== qel-cli.exe against the stack"
printf 'demo1234\n' >"$work/password"
login() { out=$(timeout 120 "$wine" "$program/qel-cli.exe" --config "$config_win" --accept-privacy login demo@qel.dev <"$work/password" 2>"$work/cli.err" | tr -d '\r'); }
check "login" login
cli nodes || true
check "nodes lists the TLS and the WebSocket node" bash -c 'grep -q "本地 TLS 节点" <<<"$1" && grep -q "本地 WebSocket 节点" <<<"$1"' _ "$out"
# The log of one peer: "trojan-PORT" (the relay is a trojan peer too) or "v2ray-ws-*".
node_log_count() { cat "$stack_dir"/logs/$1.log 2>/dev/null | grep -cE "(requested connection to |accepted tcp:)[^ ]*:$site_port\\b" || true; }
connect_through() { # connect_through INDEX PEER-KIND NAME
    local before after
    cli select "$1" || { echo "     select $1: $(cat "$work/cli.err")"; return 1; }
    before=$(node_log_count "$2")
    "$wine" "$program/qel-cli.exe" --config "$config_win" connect </dev/null >"$work/connect-$1.out" 2>&1 &
    cli_pid=$!
    wait_for 60 grep -q '已连接' "$work/connect-$1.out" || { echo "     connect: $(tail -n 5 "$work/connect-$1.out")"; return 1; }
    check "connect ($3): the desktop proxy is ours" proxy_enabled
    check "connect ($3): curl through 127.0.0.1:7890 gets the stack's page" through_tunnel
    logged_more() { [ "$(node_log_count "$1")" -gt "$2" ]; }
    wait_for 10 logged_more "$2" "$before" || true
    after=$(node_log_count "$2")
    check "connect ($3): the node's log shows the connection" test "$after" -gt "$before"
    # Ctrl-C in the console: Wine hands SIGINT to the program as a console control event.
    kill -INT "$cli_pid"
    check "connect ($3): Ctrl-C ends it" wait_for 30 not alive "$cli_pid"
    local rc=0
    wait "$cli_pid" 2>/dev/null || rc=$?
    cli_pid=
    echo "     (its exit status: $rc)"
    check "connect ($3): the user's proxy values are back exactly" wait_for 10 proxy_back
    check "connect ($3): nothing listens on 7890 any more" not curl -s --max-time 3 --socks5-hostname 127.0.0.1:7890 "$site" -o /dev/null
}
connect_through 0 "trojan-$(stack_value STACK_NODE_PORT)" "TLS node"
connect_through 1 "v2ray-ws-*" "WebSocket node"

if [ "${QEL_WINE_BENCH:-0}" = 1 ]; then
    echo "== start to window shown (3 starts each, the first one of each left out)"
    bench_starts() { # bench_starts NAME COMMAND...: median milliseconds of 3 starts
        local i t0 t1 ms=()
        shift
        for i in 0 1 2 3; do
            t0=$(date +%s%N)
            "$@" >/dev/null 2>&1 &
            local pid=$!
            wait_for 60 has_window || { kill "$pid"; return 1; }
            t1=$(date +%s%N)
            kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true
            wait_for 10 not has_window || true
            [ "$i" = 0 ] || ms+=($(( (t1 - t0) / 1000000 )))
        done
        printf '%s\n' "${ms[@]}" | sort -n | sed -n 2p
    }
    wine_ms=$(bench_starts wine "$wine" "$program/qel.exe" --config "$config_win")
    linux_ms=$(XDG_DATA_HOME="$work/linux-profile" QT_QPA_PLATFORM=xcb QEL_NO_KEYRING=1 GSETTINGS_BACKEND=memory \
        bench_starts linux "$bin/qel" --config "$config")
    echo "bench: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg): qel.exe under Wine / qel on Linux, start to window shown: $(python3 -c "print(f'{$wine_ms/$linux_ms:.2f}')")"
fi

echo "== uninstall"
# The uninstaller copies itself away and runs from there: its end is the program folder gone.
"$wine" "$program/Uninstall.exe" /S
uninstalled() { [ ! -e "$program" ] && ! uninstall_key; }
wait_for 120 uninstalled || true
check "program folder removed" test ! -e "$program"
check "Start-menu entry removed" no_menu
check "uninstall key removed" not uninstall_key
no_keys_of_ours() {
    ! "$wine" reg query 'HKLM\Software\Qel' >/dev/null 2>&1 && ! "$wine" reg query 'HKLM\Software\Wow6432Node\Qel' >/dev/null 2>&1
}
check "no key of ours left in the machine's registry" wait_for 20 no_keys_of_ours
check "the user's profile stays" test -f "$profile/store.key"
echo "screenshots: $shots"
exit $fail
