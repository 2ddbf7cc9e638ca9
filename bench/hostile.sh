#!/usr/bin/env bash
# Hostile clients against the release build at full size, one attack per fresh proxy:
# 2 000 slowloris connections, 300 paused 2 MiB bodies, two HTTP/2 connections of paused
# bodies, an HPACK expansion bomb, /health while 50 MB replies are relayed, header lists that
# fill the budget, uploads that hold their share, and clients that stop reading. Prints what
# clients saw and the proxy's resident memory. Needs python3 and a release build.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
bench_init
BIN=${PROXY_BIN:-build/release/talvorin}
FAKE=build/release/fake_model_server
ulimit -n "$(ulimit -Hn)"
fake_port=18711
proxy_port=18712

run() {  # run ATTACK [REPLY_BYTES [SERVER_KEYS]]; ONLY="a b" runs just those attacks
  if [ -n "${ONLY:-}" ] && [[ " $ONLY " != *" $1 "* ]]; then return 0; fi
  "$FAKE" "$fake_port" 5 0 "${2:-0}" >/dev/null &
  local fake=$!
  write_proxy_config "$work/p.yaml" "$proxy_port" "$fake_port" "${3:-}"
  "$BIN" -c "$work/p.yaml" >/dev/null 2>&1 &
  local proxy=$!
  for _ in $(seq 50); do curl -sf "127.0.0.1:$proxy_port/health" >/dev/null && break; sleep 0.1; done
  python3 bench/hostile.py "$proxy_port" "$proxy" "$1" "$fake_port"
  kill "$proxy" "$fake"; wait "$proxy" "$fake" 2>/dev/null || true
}

run slowloris
run body_hold
run h2_bodies
run hpack
run health 52428800
run big_reply 52428800
# Round two: header lists held by 150 connections (from 150 loopback addresses, so that only
# the whole budget bounds them), with and without the least body rate; uploads holding their
# share while others post; clients that stop reading a 50 MB reply.
run header_lists 0 "  body_min_rate_bytes: 0"
run header_lists
run lockout
run non_readers 52428800 "  send_timeout_secs: 10"
