# Sourced by the scripts that run something under Wine: finds Debian's 64-bit wine and its
# wineserver (on PATH or in /usr/lib/wine), then checks every further tool named, and ends the
# calling script with a one-line reason when one is missing.
#
#   . testing/wine-tools.sh; need_tools "my test" x86_64-w64-mingw32-gcc-posix makensis
#   → $wine and $wineserver are set
wine=$(command -v wine64 || true)
[ -n "$wine" ] || [ ! -x /usr/lib/wine/wine64 ] || wine=/usr/lib/wine/wine64
wineserver=$(command -v wineserver || true)
[ -n "$wineserver" ] || [ ! -x /usr/lib/wine/wineserver64 ] || wineserver=/usr/lib/wine/wineserver64

need_tools() {
    local who=$1 need
    shift
    for need in "$@" "$wine" "$wineserver"; do
        if [ -z "$need" ] || ! command -v "$need" >/dev/null; then
            echo "$who: missing tool: ${need:-wine64/wineserver} (run scripts/setup-deps)" >&2
            exit 1
        fi
    done
}
