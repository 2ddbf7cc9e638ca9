#!/usr/bin/env bash
# Installs what is missing, builds the debug and ASan+UBSan presets and runs every test in both.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
(cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error)
cmake --preset dev >/dev/null
cmake --build --preset dev
ctest --preset dev
cmake --preset asan >/dev/null
cmake --build --preset asan
ctest --preset asan
