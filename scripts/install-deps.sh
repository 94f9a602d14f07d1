#!/usr/bin/env bash
# Installs, from Debian's packages, what the native build and its tests need and is missing;
# with package names as arguments, those instead (e.g. clang-format for the format check).
# Idempotent: a machine that has everything is left alone.
set -euo pipefail

packages=(
    cmake make g++ pkg-config
    # cpack's Debian packages: dpkg-shlibdeps finds the libraries the programs need.
    dpkg-dev file
    libboost1.81-dev libboost-filesystem1.81-dev libboost-json1.81-dev
    googletest libgtest-dev libgmock-dev libexpat1-dev
)
if [ $# -gt 0 ]; then packages=("$@"); fi

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
