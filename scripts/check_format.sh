#!/usr/bin/env bash
# Fails when a C or C++ source of the tree is not in the tree's format
# (.clang-format, with Debian's clang-format so every machine agrees).
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -z '*.c' '*.cpp' '*.h' '*.hpp' | xargs -0 -P "$(nproc)" -n 40 clang-format --dry-run -Werror
echo "format: every source as .clang-format has it"
