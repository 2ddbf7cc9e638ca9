#!/usr/bin/env bash
# Installs the Debian 12 packages the build, tests and benchmarks need (idempotent, as root).
set -euo pipefail
packages=(cmake ninja-build g++ pkg-config curl libboost1.81-dev libboost-json1.81-dev
          libyaml-cpp-dev libcli11-dev libfmt-dev libnghttp2-dev libcurl4-openssl-dev
          libgtest-dev libgmock-dev libbenchmark-dev ca-certificates clang-format
          clang-16 libclang-rt-16-dev prometheus dpkg-dev)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The end-to-end test drives the proxy with the official openai npm client.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    # Without recommends: the tests want promtool, not a monitoring stack.
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
