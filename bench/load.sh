#!/usr/bin/env bash
# Load benchmarks on loopback: the proxy against nginx and against the fake model server
# directly, in one run. Needs a release build (cmake --preset release && cmake --build
# --preset release) and nginx, wrk and h2load (apt-get install -y nginx wrk nghttp2-client).
# Prints figures and ratios; nothing here is a pass/fail test.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
bench_init
duration=${DURATION:-8}

fake_port=18181 proxy_port=18180 nginx_port=18182 static_port=18183
"$bin/fake_model_server" $fake_port >/dev/null &
write_proxy_config "$work/talvorin.yaml" $proxy_port $fake_port
(cd "$work" && exec "$bin/talvorin" -c talvorin.yaml >/dev/null) &
proxy_pid=$!
start_nginx "$work" $fake_port $nginx_port $static_port
sleep 1

rps() { awk '/Requests\/sec/ {print $2}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo "idle RSS of the proxy: $(rss $proxy_pid) kB"

echo "== GET /health, 64 connections, wrk -t2"
proxy=$(wrk -t2 -c64 -d${duration}s http://127.0.0.1:$proxy_port/health | rps)
nginx=$(wrk -t2 -c64 -d${duration}s http://127.0.0.1:$static_port/health | rps)
echo "proxy $proxy req/s, nginx return 200 $nginx req/s, ratio $(ratio "$proxy" "$nginx")"
echo "RSS after: $(rss $proxy_pid) kB"
h2=$(h2load -c16 -m10 -D $duration http://127.0.0.1:$proxy_port/health 2>/dev/null | awk '/^finished in/ {print $4}')
echo "h2c 16 clients x 10 streams: $h2 req/s, ratio to HTTP/1.1 $(ratio "$h2" "$proxy")"

small=$work/small.json medium=$work/medium.json
printf '{"model":"gpt-x","messages":[{"role":"user","content":"%s"}]}' "$(head -c 140 /dev/zero | tr '\0' a)" > "$small"
printf '{"model":"gpt-x","messages":[{"role":"user","content":"%s"}]}' "$(head -c 20000 /dev/zero | tr '\0' a)" > "$medium"
for body in small medium; do
  export BODY=$work/$body.json
  echo "== POST chat ($body body), 64 connections"
  direct=$(wrk -t2 -c64 -d${duration}s -s "$root/bench/post.lua" http://127.0.0.1:$fake_port/v1/chat/completions | rps)
  via_nginx=$(wrk -t2 -c64 -d${duration}s -s "$root/bench/post.lua" http://127.0.0.1:$nginx_port/v1/chat/completions | rps)
  via_proxy=$(wrk -t2 -c64 -d${duration}s -s "$root/bench/post.lua" http://127.0.0.1:$proxy_port/v1/chat/completions | rps)
  echo "direct $direct, nginx $via_nginx, proxy $via_proxy req/s; proxy/nginx $(ratio "$via_proxy" "$via_nginx")"
done
export BODY=$small
echo "== latency, small body"
for c in 1 16; do
  d=$(wrk -t1 -c$c -d${duration}s --latency -s "$root/bench/post.lua" http://127.0.0.1:$fake_port/v1/chat/completions | awk '/^ +50%/ {m=$2} /^ +99%/ {p=$2} END {print m, p}')
  p=$(wrk -t1 -c$c -d${duration}s --latency -s "$root/bench/post.lua" http://127.0.0.1:$proxy_port/v1/chat/completions | awk '/^ +50%/ {m=$2} /^ +99%/ {p=$2} END {print m, p}')
  echo "$c connection(s): direct p50/p99 $d, proxy p50/p99 $p"
done
echo "RSS after the chat load: $(rss $proxy_pid) kB"

echo "== resident memory across repeated rounds of small chat requests (64 connections)"
export BODY=$small
for round in 1 2 3; do
  count=$(wrk -t2 -c64 -d${duration}s -s "$root/bench/post.lua" http://127.0.0.1:$proxy_port/v1/chat/completions | awk '/requests in/ {print $1}')
  echo "round $round: $count requests, RSS after $(rss $proxy_pid) kB"
done
