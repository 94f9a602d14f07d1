#!/usr/bin/env bash
# Runs the demo (examples/demo) through ./run.sh with --html, and takes the screenshot of its
# report that the README shows, docs/demo-report.png, with headless Chromium (installed by
# scripts/install-browser.sh). The page itself stays in the demo's out/ folder.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-browser.sh"
command -v chromium >/dev/null || {
    echo "demo-report.sh: no chromium on PATH" >&2
    exit 1
}
page="$root/examples/demo/out/report.html"
# The demo fails one task on purpose: its exit code is 1.
(cd "$root/examples/demo" && "$root/run.sh" KvProfile.xml --html out/report.html) >/dev/null 2>&1 ||
    [ $? -eq 1 ]
profile="$(mktemp -d)"
trap 'rm -rf "$profile"' EXIT
sandbox=()
if [ "$(id -u)" -eq 0 ]; then sandbox=(--no-sandbox); fi
chromium --headless --disable-gpu --hide-scrollbars "${sandbox[@]}" --user-data-dir="$profile" \
    --window-size=1000,760 --screenshot="$root/docs/demo-report.png" "file://$page" 2>/dev/null
echo "demo-report.sh: docs/demo-report.png from $page"
