#!/usr/bin/env bash
# clang-tidy over the project's sources (or the files given), with the dev build's compile
# commands, one file per job on every core; any finding fails the run. Debian's clang 14
# cannot read libstdc++ 12's <expected>; clang 16 can once it is told the concepts level that
# header checks for.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v clang-tidy-16 >/dev/null 2>&1; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq && apt-get install -y -qq clang-tidy-16
fi
[ -f build/dev/compile_commands.json ] || cmake --preset dev >/dev/null
if [ $# -gt 0 ]; then files=("$@"); else mapfile -t files < <(git ls-files 'src/*.cpp'); fi
printf '%s\n' "${files[@]}" | xargs -P "$(nproc)" -n 1 clang-tidy-16 -p build/dev --quiet \
    --warnings-as-errors='bugprone-*,performance-*,readability-*' \
    --extra-arg=-D__cpp_concepts=202002L --extra-arg=-Wno-macro-redefined \
    --extra-arg=-Wno-unknown-warning-option --extra-arg=-std=c++2b
