#!/usr/bin/env bash
# Installs, from Debian's packages, what the 32-bit Windows cross build and its run under Wine
# need and is missing: the mingw-w64 compiler (posix thread model), Wine with its 32-bit part,
# and the sources of Boost.Filesystem (Debian's boost1.81 source package, downloaded into the
# cache) and of GoogleTest (Debian's googletest package), which scripts/build-windows-deps.sh
# compiles. Idempotent: what is already there is left alone.
set -euo pipefail

cache="${KV_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/kvtaskrunner}"
srcdir="$cache/src"
boost_src_pkg=boost1.81

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
apt_install() {
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "$@"
}
installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}
updated=0
apt_update() {
    if [ "$updated" -eq 0 ]; then
        $sudo apt-get update -qq
        updated=1
    fi
}

# wine32 is an i386 package.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    echo "Adding the i386 architecture for wine32"
    $sudo dpkg --add-architecture i386
    updated=0
    apt_update
fi

packages=(g++-mingw-w64-i686-posix wine wine32:i386 libboost1.81-dev googletest cmake make xz-utils)
missing=()
for p in "${packages[@]}"; do
    installed "$p" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    apt_update
    apt_install "${missing[@]}"
fi

# Boost.Filesystem's sources: only needed until the library is in the cache.
if ls "$srcdir"/${boost_src_pkg}_*.orig.tar.* >/dev/null 2>&1; then
    exit 0
fi

# apt-get source needs a deb-src entry for the suite the system is installed from: copy the
# system's own entry for it (address, suite, key), so nothing here names a host.
if [ -z "$(apt-cache showsrc $boost_src_pkg 2>/dev/null)" ]; then
    . /etc/os-release
    suite="$VERSION_CODENAME"
    entry=""
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        # deb822 stanzas: the first one of type deb for the suite with component main.
        entry=$(awk -v suite="$suite" '
            BEGIN { RS = ""; FS = "\n" }
            {
                ok_type = 0; ok_suite = 0; ok_main = 0
                for (i = 1; i <= NF; i++) {
                    if ($i ~ /^Types:/ && $i ~ /[ \t]deb([ \t]|$)/) ok_type = 1
                    if ($i ~ /^Suites:/ && ($i " ") ~ ("[ \t]" suite "[ \t]")) ok_suite = 1
                    if ($i ~ /^Components:/ && $i ~ /[ \t]main([ \t]|$)/) ok_main = 1
                }
                if (ok_type && ok_suite && ok_main) {
                    for (i = 1; i <= NF; i++) {
                        if ($i ~ /^#/) continue
                        else if ($i ~ /^Types:/) print "Types: deb-src"
                        else if ($i ~ /^Suites:/) print "Suites: " suite
                        else if ($i ~ /^Components:/) print "Components: main"
                        else print $i
                    }
                    exit
                }
            }' "$f")
        if [ -n "$entry" ]; then
            target=/etc/apt/sources.list.d/kvtaskrunner-src.sources
            break
        fi
    done
    if [ -z "$entry" ]; then
        for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
            [ -f "$f" ] || continue
            # One-line entries: "deb [options] URI suite components".
            entry=$(awk -v suite="$suite" '
                $1 == "deb" {
                    i = 2; if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
                    if ($(i + 1) != suite) next
                    for (j = i + 2; j <= NF; j++) if ($j == "main") {
                        line = "deb-src"; for (k = 2; k <= i + 1; k++) line = line " " $k
                        print line " main"; exit
                    }
                }' "$f")
            if [ -n "$entry" ]; then
                target=/etc/apt/sources.list.d/kvtaskrunner-src.list
                break
            fi
        done
    fi
    if [ -z "$entry" ]; then
        echo "install-windows-deps: no Debian main entry for $suite in the apt sources" >&2
        exit 1
    fi
    echo "Adding a deb-src entry for $suite"
    printf '%s\n' "$entry" | $sudo tee "$target" >/dev/null
    updated=0
    apt_update
fi

mkdir -p "$srcdir"
echo "Downloading the $boost_src_pkg source package"
(cd "$srcdir" && apt-get source --download-only -qq $boost_src_pkg 2>&1 | grep -v "unsandboxed" || true)
if ! ls "$srcdir"/${boost_src_pkg}_*.orig.tar.* >/dev/null 2>&1; then
    echo "install-windows-deps: apt-get source $boost_src_pkg gave no source tarball" >&2
    exit 1
fi
