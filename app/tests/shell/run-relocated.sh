#!/bin/sh
# The programs moved out of the build: qel, qel-cli and the libraries beside them are copied to a
# folder of their own, where they must load those copies (not the build's), and the start-up suite
# then runs against the copied qel (its window comes up from the copied module).
#   run-relocated.sh <build bin dir> <tst_qel_startup>
set -eu
bin=$1
startup_suite=$2
work=$(mktemp -d /tmp/qel-relocated.XXXXXX)
trap 'rm -rf "$work"' EXIT
moved=$work/moved
mkdir "$moved"

cp "$bin/qel" "$bin/qel-cli" "$moved/"
for lib in "$bin"/lib*.so*; do
    [ -e "$lib" ] && cp -P "$lib" "$moved/"
done
[ -d "$bin/QelWeb" ] && cp -r "$bin/QelWeb" "$moved/"

fail() { echo "run-relocated: $*" >&2; exit 1; }

# No run-time search path may name a folder of the build: only the program's own folder.
for f in "$moved"/qel "$moved"/qel-cli "$moved"/lib*.so; do
    [ -e "$f" ] || continue
    paths=$(readelf -d "$f" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p')
    for p in $(echo "$paths" | tr ':' ' '); do
        [ "$p" = '$ORIGIN' ] || fail "$(basename "$f") searches $p"
    done
done

# Every library of ours the programs need resolves to the copy.
for prog in qel qel-cli; do
    deps=$(ldd "$moved/$prog")
    if echo "$deps" | grep -q 'not found'; then
        echo "$deps" >&2
        fail "$prog: a library is not found"
    fi
    ours=$(echo "$deps" | grep -E 'libqel_|libfenwor' || true)
    if [ -n "$ours" ] && echo "$ours" | grep -vq " => $moved/"; then
        echo "$ours" >&2
        fail "$prog loads a library of ours from outside its folder"
    fi
done
echo "libraries of qel resolved in the copy:"
ldd "$moved/qel" | grep -E 'libqel_|libfenwor' || echo "  (none: the layers are linked in)"

"$moved/qel-cli" --version | grep -q 'Qel' || fail "the copied qel-cli --version printed no version"

QEL_BUILD_BIN=$moved "$startup_suite"
