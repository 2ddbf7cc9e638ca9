#!/usr/bin/env bash
# Installs what is missing, builds the debug and sanitizer presets and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
(cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error)
cmake --preset dev >/dev/null
cmake --build --preset dev
ctest --preset dev
cmake --preset asan >/dev/null
cmake --build --preset asan --target unit_tests
ctest --preset asan -L unit
