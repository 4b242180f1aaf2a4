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
need_tools "platform wine tests" x86_64-w64-mingw32-g++-posix openssl osslsigncode python3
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
    # Ends the wineserver of this prefix only (ours).
    "$wineserver" -k 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

cp "$build/cross/bin/platform_wine_test.exe" "$work/"
mkdir -p "$work/planted"
cp "$build/cross/bin/qel_probe_dll.dll" "$work/planted/"

# A publisher certificate from a test CA of this run, a signed copy of the test program and a
# signed copy with one byte of its code changed.
cat >"$work/sign.cnf" <<'CNF'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = Qel Test Code Signing CA
[ca]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[publisher]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CNF
(
    cd "$work"
    openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -config sign.cnf \
        -extensions ca 2>/dev/null
    openssl x509 -in ca.pem -outform der -out ca.der
    # publisher NAME CN: a code-signing certificate of the test CA and a copy of the program
    # signed with it, NAME-setup.exe.
    publisher() {
        openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=$2" 2>/dev/null
        openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
            -extfile sign.cnf -extensions publisher -out "$1.pem" 2>/dev/null
        osslsigncode sign -certs "$1.pem" -key "$1.key" -n "Qel test" \
            -in platform_wine_test.exe -out "$1-setup.exe" >/dev/null
    }
    publisher publisher "Qel Test Publisher"
    mv publisher-setup.exe signed-setup.exe
    # A second publisher under the same trusted CA: valid, but not ours.
    publisher other "Other Test Publisher"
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
# The test's scratch folder as a Windows path (Wine maps the root of the file system to Z:).
export QEL_WINE_SCRATCH="Z:${work//\//\\}"
t1=$(date +%s)
set +e
(cd "$work" && "$wine" ./platform_wine_test.exe </dev/null)
rc=$?
set -e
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
