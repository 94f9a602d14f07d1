#!/usr/bin/env bash
# Installs headless Chromium from Debian's packages (chromium, and a font for its screenshots)
# when missing, for the tests and the benchmark that render KvPeer's HTML report. Never fails the
# caller: where it cannot install (not root and no sudo without a password, no package source),
# it says so, and those tests skip, saying why.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
packages=(chromium fonts-dejavu-core)
skip="the tests that render the HTML report in Chromium will skip"

if [ "$(id -u)" -ne 0 ] && ! sudo -n true 2>/dev/null; then
    if ! dpkg-query -W -f='${Status}' chromium 2>/dev/null | grep -q "install ok installed"; then
        echo "install-browser.sh: cannot install ${packages[*]} (not root, no sudo): $skip" >&2
    fi
    exit 0
fi
"$root/scripts/install-deps.sh" "${packages[@]}" ||
    echo "install-browser.sh: installing ${packages[*]} failed: $skip" >&2
exit 0
