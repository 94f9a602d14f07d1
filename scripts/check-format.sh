#!/usr/bin/env bash
# Fails, listing the differences, when a tracked C or C++ source is not formatted as the
# repository's .clang-format says. Fix with: clang-format -i FILES
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh" clang-format
cd "$root"
git ls-files -z '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' | xargs -0 -r clang-format --dry-run -Werror
echo "format check: $(git ls-files '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' | wc -l) files formatted"
