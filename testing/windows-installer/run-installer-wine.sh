#!/usr/bin/env bash
# Builds the Qel installer from cmake/windows-installer.cmake with Debian's makensis around stand-in
# programs (their DLLs gathered by scripts/windows-deploy), then, in a fresh Wine prefix: installs it silently, checks the program folder, the
# Start-menu entry and the uninstall key, runs the installed program, uninstalls silently and
# checks that the files, the entry and the keys are gone while the user's profile stays.
#
#   testing/windows-installer/run-installer-wine.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:?usage: run-installer-wine.sh BUILD_DIR}
mkdir -p "$build"
build=$(cd "$build" && pwd)

. "$root/testing/wine-tools.sh"
need_tools "installer wine test" x86_64-w64-mingw32-gcc-posix makensis cpack
version=$(sed -n 's/^project(Qel VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[ -n "$version" ] || { echo "installer wine test: no version in CMakeLists.txt" >&2; exit 1; }

cmake -S "$root/testing/windows-installer" -B "$build/cross" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DQEL_VERSION="$version" >/dev/null
cmake --build "$build/cross" >/dev/null
(cd "$build/cross" && cpack -G NSIS >/dev/null)
setup="$build/cross/Qel-Setup-$version-x64.exe"
[ -f "$setup" ] || { echo "installer wine test: cpack made no $setup" >&2; exit 1; }
echo "installer wine test: built $(basename "$setup") ($(stat -c %s "$setup") bytes)"

# No menu builder: it would copy the Start-menu entries into this machine's own desktop menus.
export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
rm -rf "$WINEPREFIX"
cleanup() {
    local rc=$?
    "$wineserver" -k 2>/dev/null || true
    "$wineserver" -w 2>/dev/null || true
    # The prefix is some 700 MB of the build folder: it is kept only to look into a failure.
    [ "$rc" -ne 0 ] || rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
"$wine" wineboot -i >/dev/null 2>&1
"$wineserver" -w

fail=0
check() { # check DESCRIPTION COMMAND...
    if "${@:2}"; then echo "ok   $1"; else echo "FAIL $1"; fail=1; fi
}
not() { ! "$@"; }
user=$(id -un)
c="$WINEPREFIX/drive_c"
program="$c/Program Files/Qel"
menus=("$c/ProgramData/Microsoft/Windows/Start Menu/Programs/Qel" "$c/users/$user/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Qel")
menu_entry() { local d; for d in "${menus[@]}"; do [ -f "$d/Qel.lnk" ] && return 0; done; return 1; }
no_menu() { local d; for d in "${menus[@]}"; do [ -e "$d" ] && return 1; done; return 0; }
uninstall_key() { "$wine" reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Qel' >/dev/null 2>&1; }

"$wine" "$setup" /S
"$wineserver" -w
check "program folder holds qel.exe and qel-cli.exe" test -f "$program/qel.exe" -a -f "$program/qel-cli.exe"
check "uninstaller in the program folder" test -f "$program/Uninstall.exe"
check "Start-menu entry Qel" menu_entry
check "uninstall key" uninstall_key
out=$("$wine" "$program/qel-cli.exe" 2>/dev/null | tr -d '\r')
check "the installed qel-cli.exe runs with the DLLs deployed beside it" test "$out" = "qel-cli stand-in"
check "the runtime DLLs are in the program folder" test -f "$program/libstdc++-6.dll" -a -f "$program/libwinpthread-1.dll"
out=$("$wine" "$build/cross/qel-cli.exe" 2>/dev/null | tr -d '\r' || true)
check "the same program without them does not start (so the deployment is what made it run)" test "$out" != "qel-cli stand-in"

# The user's own data: a profile the program would have written.
profile="$c/users/$user/AppData/Roaming/Qel"
mkdir -p "$profile"
echo '{"kept": true}' >"$profile/preferences.json"

# The uninstaller copies itself away and runs from there; wineserver -w waits for it.
"$wine" "$program/Uninstall.exe" /S
"$wineserver" -w
check "program folder removed" test ! -e "$program"
check "Start-menu entry removed" no_menu
check "uninstall key removed" not uninstall_key
check "no key of ours left in the machine's registry" not grep -qiE '^\[Software\\\\(Wow6432Node\\\\)?Qel[]\\]' "$WINEPREFIX/system.reg"
check "the user's profile stays" test -f "$profile/preferences.json"
exit $fail
