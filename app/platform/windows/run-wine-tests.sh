#!/usr/bin/env bash
# Cross-builds the Windows forms of app/platform and their test program with MinGW-w64 (the
# Qt-facing forms and the shell's Windows branches only compiled, against this machine's Qt
# headers) and runs the test under Wine, in a Wine prefix of its own inside BUILD_DIR (the test
# writes registry keys there).
# Fails loudly when a tool is missing (scripts/setup-deps installs them all).
#
#   app/platform/windows/run-wine-tests.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
build=${1:?usage: run-wine-tests.sh BUILD_DIR}
mkdir -p "$build"
build=$(cd "$build" && pwd)

. "$root/testing/wine-tools.sh"
need_tools "platform wine tests" x86_64-w64-mingw32-g++-posix openssl osslsigncode python3 Xvfb
[ -f /usr/src/googletest/CMakeLists.txt ] || {
    echo "platform wine tests: missing /usr/src/googletest (run scripts/setup-deps)" >&2
    exit 1
}

t0=$(date +%s)
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
cmake -S "$root/app/platform/windows" -B "$build/cross" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" >/dev/null
cmake --build "$build/cross" -j2 --target platform_wine_test restore_entry_wine qel_platform_windows_qt qel_app_windows_qt
echo "platform wine tests: cross build ready after $(( $(date +%s) - t0 )) s"

work=$(mktemp -d /tmp/qel-platform-wine.XXXXXX)
export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all
cleanup() {
    local rc=$?
    # Ends the wineserver of this prefix only (ours).
    "$wineserver" -k 2>/dev/null || true
    "$wineserver" -w 2>/dev/null || true
    rm -rf "$work"
    # The prefix is some 700 MB of the build folder: it is kept only to look into a failure.
    [ "$rc" -ne 0 ] || rm -rf "$WINEPREFIX"
}
trap cleanup EXIT

cp "$build/cross/bin/platform_wine_test.exe" "$work/"
mkdir -p "$work/planted"
cp "$build/cross/bin/qel_probe_dll.dll" "$work/planted/"

# Our test publisher (the fixed one the shipped pin names, testing/windows-publisher/), a signed
# copy of the test program and a signed copy with one byte of its code changed.
cp "$root"/testing/windows-publisher/{ca.pem,ca.key,publisher.pem,publisher.key,sign.cnf} "$work/"
(
    cd "$work"
    openssl x509 -in ca.pem -outform der -out ca.der
    # sign NAME: a copy of the program signed with NAME.pem, NAME-setup.exe.
    sign() {
        osslsigncode sign -certs "$1.pem" -key "$1.key" -n "Qel test" \
            -in platform_wine_test.exe -out "$1-setup.exe" >/dev/null
    }
    sign publisher
    mv publisher-setup.exe signed-setup.exe
    # A second publisher under the same trusted CA, made for this run: valid, but not ours.
    openssl req -newkey rsa:2048 -nodes -keyout other.key -out other.csr -subj "/CN=Other Test Publisher" 2>/dev/null
    openssl x509 -req -in other.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
        -extfile sign.cnf -extensions publisher -out other.pem 2>/dev/null
    sign other
    openssl x509 -in publisher.pem -noout -fingerprint -sha1 | cut -d= -f2 >publisher.sha1
    openssl x509 -in publisher.pem -noout -fingerprint -sha256 | cut -d= -f2 >publisher.sha256
    cp signed-setup.exe tampered-setup.exe
    # One byte of the code section, which the signature's digest covers.
    python3 - <<'PY'
with open("tampered-setup.exe", "r+b") as f:
    f.seek(0x1010)
    b = f.read(1)
    f.seek(0x1010)
    f.write(bytes([b[0] ^ 0xFF]))
PY
    osslsigncode verify -CAfile ca.pem signed-setup.exe >/dev/null
    if osslsigncode verify -CAfile ca.pem tampered-setup.exe >/dev/null 2>&1; then
        echo "platform wine tests: the damaged copy still verifies" >&2
        exit 1
    fi
)
export QEL_WINE_SIGN_CA="Z:${work//\//\\}\\ca.der"
export QEL_WINE_SIGNED="Z:${work//\//\\}\\signed-setup.exe"
export QEL_WINE_TAMPERED="Z:${work//\//\\}\\tampered-setup.exe"
export QEL_WINE_OTHER_PUBLISHER="Z:${work//\//\\}\\other-setup.exe"
QEL_WINE_PUBLISHER_SHA1=$(cat "$work/publisher.sha1")
QEL_WINE_PUBLISHER_SHA256=$(cat "$work/publisher.sha256")
export QEL_WINE_PUBLISHER_SHA1 QEL_WINE_PUBLISHER_SHA256
# The pins the app ships with, one a line.
QEL_WINE_SHIPPED_PINS=$(python3 -c 'import json, sys; print("\n".join(json.load(open(sys.argv[1]))["updatePublishers"]))' \
    "$root/app/backend/default_settings.json")
export QEL_WINE_SHIPPED_PINS
# The test's scratch folder as a Windows path (Wine maps the root of the file system to Z:).
export QEL_WINE_SCRATCH="Z:${work//\//\\}"
t1=$(date +%s)
set +e
(cd "$work" && "$wine" ./platform_wine_test.exe --gtest_filter='-ResumeEvents.*' </dev/null)
rc=$?
# Wine makes windows only with a display to put them on (Windows always has one): the power
# messages to a hidden window are checked on an X server of their own, with a wineserver (and
# desktop) started there, not the one of the run above.
"$wineserver" -k 2>/dev/null || true
(cd "$work" && "$root/app/tests/support/run-in-xvfb.sh" "$wine" ./platform_wine_test.exe \
    --gtest_filter='ResumeEvents.*' </dev/null)
rc_window=$?
set -e
[ "$rc" -ne 0 ] || rc=$rc_window
echo "platform wine tests: ran $(( $(date +%s) - t1 )) s under Wine (exit $rc)"
[ "$rc" -eq 0 ] || exit $rc

# The restore entry across a power cut: the setting saved and the RunOnce value written by the
# real code, the session ended by wineserver -k (no exit of ours runs), then the next session's
# logon runs the value's command line, which must put the Internet Settings back with their types
# and bytes and leave no value behind; a second run changes nothing. The program sits in a folder
# with a space, as under "Program Files".
step() {
    echo "platform wine tests: restore entry: $1"
    (cd "$work" && "$wine" "$work/Qel Folder/restore_entry_wine.exe" "$1" </dev/null)
}
mkdir -p "$work/Qel Folder"
cp "$build/cross/bin/restore_entry_wine.exe" "$work/Qel Folder/"
step prepare
(cd "$work" && exec "$wine" "$work/Qel Folder/restore_entry_wine.exe" engage </dev/null) &
engaged=$!
for _ in $(seq 1 300); do
    [ -f "$work/Qel Folder/engaged.txt" ] && break
    sleep 0.1
done
[ -f "$work/Qel Folder/engaged.txt" ] || { echo "platform wine tests: engage did not finish" >&2; exit 1; }
# The power cut: every process of this prefix ends, none of them runs its exit.
"$wineserver" -k
wait "$engaged" 2>/dev/null || true
step check-dead
step logon
step verify
step restore-proxy
step verify
echo "platform wine tests: restore entry across wineserver -k: put back"
exit 0
