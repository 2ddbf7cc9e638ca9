#!/usr/bin/env bash
# Installs the Debian 12 packages the build, tests and benchmarks need (idempotent, as root).
set -euo pipefail
packages=(cmake ninja-build g++ pkg-config curl libboost1.81-dev libboost-json1.81-dev
          libyaml-cpp-dev libcli11-dev libfmt-dev libnghttp2-dev libcurl4-openssl-dev
          libgtest-dev libgmock-dev libbenchmark-dev ca-certificates clang-format
          clang-16 libclang-rt-16-dev clang-tidy-16 dpkg-dev libhyperscan-dev)
# promtool, for the metrics test; the rest of the monitoring stack is not wanted. chromium, for
# the live page's browser test (driven by playwright-core, never a browser of its own), with
# one font to draw text in; lintian, for the package check.
lean=(prometheus chromium fonts-dejavu-core lintian)
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
missing=()
for p in "${packages[@]}"; do
    installed "$p" || missing+=("$p")
done
missing_lean=()
for p in "${lean[@]}"; do
    installed "$p" || missing_lean+=("$p")
done
# The end-to-end tests drive the proxy with the official openai and Anthropic npm clients.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -gt 0 ] || [ ${#missing_lean[@]} -gt 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    [ ${#missing[@]} -eq 0 ] || apt-get install -y -qq "${missing[@]}"
    [ ${#missing_lean[@]} -eq 0 ] || apt-get install -y -qq --no-install-recommends "${missing_lean[@]}"
fi
