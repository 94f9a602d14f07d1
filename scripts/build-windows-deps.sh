#!/usr/bin/env bash
# Builds, once, the libraries that the 32-bit Windows cross build links and Debian ships only as
# sources: Boost.Filesystem (from the boost1.81 source package that install-windows-deps.sh
# downloaded) and GoogleTest (from Debian's googletest package). They go into a cache outside
# the source tree and are reused by every later build until the compiler or a source changes.
# Prints nothing when the cache is up to date.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
triplet=i686-w64-mingw32
cache="${KV_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/kvtaskrunner}"
prefix="${KV_WINDOWS_DEPS_DIR:-$cache/$triplet}"
cxx=$triplet-g++-posix
jobs="$("$(dirname "$0")/jobs.sh")"

tarball=$(ls "$cache"/src/boost1.81_*.orig.tar.* 2>/dev/null | head -n 1 || true)
if [ -z "$tarball" ]; then
    echo "build-windows-deps: no Boost source tarball in $cache/src; run scripts/install-windows-deps.sh" >&2
    exit 1
fi
gtest_version=$(dpkg-query -W -f='${Version}' googletest)
stamp="compiler=$($cxx -dumpfullversion) $(dpkg-query -W -f='${Version}' g++-mingw-w64-i686-posix)
boost=$(basename "$tarball") headers=$(dpkg-query -W -f='${Version}' libboost1.81-dev)
googletest=$gtest_version
script=$(sha256sum "$0" "$root/cmake/toolchain-$triplet.cmake" | cut -c1-16 | tr '\n' ' ')"
if [ -f "$prefix/stamp" ] && [ "$(cat "$prefix/stamp")" = "$stamp" ]; then
    exit 0
fi

echo "Building Boost.Filesystem and GoogleTest for $triplet into $prefix"
mkdir -p "$cache/work"
work=$(mktemp -d "$cache/work/build.XXXXXX")
trap 'rm -rf "$work"' EXIT
# Built aside and moved into place at the end: a build of another checkout that uses the cache
# meanwhile never finds it half-empty.
target="$prefix"
prefix="$work/prefix"
mkdir -p "$prefix/lib"

# Boost.Filesystem: only its src/ folder is needed; the headers are Debian's, reached through a
# folder that holds nothing but a link to them (the system include folder would bring the Linux
# C library's headers).
tar -xf "$tarball" -C "$work" --wildcards '*/libs/filesystem/src/*'
fs_src=$(find "$work" -type d -path '*/libs/filesystem/src' | head -n 1)
mkdir -p "$work/boost-include"
ln -s /usr/include/boost "$work/boost-include/boost"
defines=(-DBOOST_FILESYSTEM_SOURCE -DBOOST_FILESYSTEM_STATIC_LINK=1 -DBOOST_ALL_NO_LIB
    -DBOOST_FILESYSTEM_HAS_BCRYPT -DBOOST_FILESYSTEM_NO_CXX20_ATOMIC_REF
    -DBOOST_FILESYSTEM_HAS_INIT_PRIORITY -DBOOST_USE_WINDOWS_H -DWIN32_LEAN_AND_MEAN -DNOMINMAX
    -D_SCL_SECURE_NO_WARNINGS -D_SCL_SECURE_NO_DEPRECATE -D_CRT_SECURE_NO_WARNINGS
    -D_CRT_SECURE_NO_DEPRECATE -DNDEBUG)
mkdir -p "$work/obj"
export cxx work fs_src
printf '%s\n' "$fs_src"/*.cpp | xargs -P "$jobs" -I{} sh -c \
    '$cxx -std=c++17 -O2 "$@" -isystem "$work/boost-include" -I "$fs_src" -c "{}" -o "$work/obj/$(basename "{}" .cpp).o"' \
    sh "${defines[@]}"
$triplet-ar rcs "$prefix/lib/libboost_filesystem.a" "$work"/obj/*.o

# GoogleTest, with the same toolchain.
cmake -S /usr/src/googletest -B "$work/gtest" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-$triplet.cmake" \
    -DKV_WINDOWS_DEPS_DIR="$prefix" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_build_tests=OFF >/dev/null
cmake --build "$work/gtest" --parallel "$jobs" >/dev/null
cmake --install "$work/gtest" >/dev/null

printf '%s\n' "$stamp" >"$prefix/stamp"
mkdir -p "$(dirname "$target")"
if [ -e "$target" ]; then mv "$target" "$work/replaced"; fi
mv "$prefix" "$target"
echo "Built $target"
