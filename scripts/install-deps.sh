#!/usr/bin/env bash
# Installs, from Debian's packages, what the native build and its tests need and is missing;
# with package names as arguments, those instead (e.g. clang-format for the format check).
# Idempotent: a machine that has everything is left alone. With KV_INSTALL_LOG=FILE the package
# manager's output goes to FILE and one line says what is installed (its tail on a failure).
set -euo pipefail

packages=(
    cmake make g++ pkg-config
    # cpack's Debian packages: dpkg-shlibdeps finds the libraries the programs need.
    dpkg-dev file
    # The manual pages, made at build time from the programs' --help; the packages' check.
    help2man lintian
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
install() {
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
if [ -z "${KV_INSTALL_LOG:-}" ]; then
    echo "Installing: ${missing[*]}"
    install
    exit 0
fi
mkdir -p "$(dirname "$KV_INSTALL_LOG")"
echo "${KV_INSTALL_WHO:-install-deps.sh}: installing what the build needs: ${missing[*]} (output in $KV_INSTALL_LOG)" >&2
if ! install >"$KV_INSTALL_LOG" 2>&1; then
    tail -n 30 "$KV_INSTALL_LOG" >&2
    echo "${KV_INSTALL_WHO:-install-deps.sh}: installing failed; the whole output is in $KV_INSTALL_LOG" >&2
    exit 1
fi
