#!/usr/bin/env bash
# Cross-builds the Windows forms of app/platform and their test program with MinGW-w64 (the two
# Qt-facing forms only compiled, against this machine's Qt headers) and runs the test under
# Wine, in a Wine prefix of its own inside BUILD_DIR (the test writes registry keys there).
# Fails loudly when a tool is missing (scripts/setup-deps installs them all).
#
#   app/platform/windows/run-wine-tests.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
build=${1:?usage: run-wine-tests.sh BUILD_DIR}
mkdir -p "$build"
build=$(cd "$build" && pwd)

wine=$(command -v wine64 || true)
[ -n "$wine" ] || [ ! -x /usr/lib/wine/wine64 ] || wine=/usr/lib/wine/wine64
wineserver=$(command -v wineserver || true)
[ -n "$wineserver" ] || [ ! -x /usr/lib/wine/wineserver64 ] || wineserver=/usr/lib/wine/wineserver64
for need in x86_64-w64-mingw32-g++-posix "$wine" "$wineserver"; do
    if [ -z "$need" ] || ! command -v "$need" >/dev/null; then
        echo "platform wine tests: missing tool: ${need:-wine64/wineserver} (run scripts/setup-deps)" >&2
        exit 1
    fi
done
[ -f /usr/src/googletest/CMakeLists.txt ] || {
    echo "platform wine tests: missing /usr/src/googletest (run scripts/setup-deps)" >&2
    exit 1
}

t0=$(date +%s)
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
cmake -S "$root/app/platform/windows" -B "$build/cross" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" >/dev/null
cmake --build "$build/cross" -j2 --target platform_wine_test qel_platform_windows_qt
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
# The test's scratch folder as a Windows path (Wine maps the root of the file system to Z:).
export QEL_WINE_SCRATCH="Z:${work//\//\\}"
t1=$(date +%s)
set +e
(cd "$work" && "$wine" ./platform_wine_test.exe </dev/null)
rc=$?
set -e
echo "platform wine tests: ran $(( $(date +%s) - t1 )) s under Wine (exit $rc)"
exit $rc
