#!/usr/bin/env bash
# Installs what is missing, checks the formatting, builds the debug preset and runs clang-tidy
# over it, builds the ASan+UBSan preset and runs every test in both, then the integration tests under TSan, then builds and checks the
# Debian package, then runs each fuzz target for 30 seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/format.sh --check
(cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error)
cmake --preset dev >/dev/null
cmake --build --preset dev
scripts/tidy.sh
ctest --preset dev
cmake --preset asan >/dev/null
cmake --build --preset asan
ctest --preset asan
cmake --preset tsan >/dev/null
cmake --build --preset tsan --target talvorin integration_tests
ctest --preset tsan
scripts/package.sh
scripts/fuzz.sh 30
