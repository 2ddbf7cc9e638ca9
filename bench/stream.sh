#!/usr/bin/env bash
# Streaming benchmarks on loopback: time to first byte and total time of one stream through
# the proxy against direct and nginx, 64 concurrent streams, and 1000 slow streams held open
# at once (resident memory measured while they are open). Needs a release build and nginx,
# wrk and curl. Prints figures; nothing here is a pass/fail test.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
bench_init
ulimit -n 8192

fast=18281 slow=18284 proxy=18280 nginx_port=18282
"$bin/fake_model_server" $fast 20 1 >/dev/null &
"$bin/fake_model_server" $slow 5 1000 >/dev/null &
cat > "$work/talvorin.yaml" <<YAML
server:
  bind: "127.0.0.1:$proxy"
  upstream_url: "http://127.0.0.1:$fast/v1"
upstreams:
  - {name: slow, url: "http://127.0.0.1:$slow/v1", models: [slow-model]}
llm:
  base_url: "http://127.0.0.1:$fast/v1"
logging:
  level: warn
YAML
(cd "$work" && exec "$bin/talvorin" -c talvorin.yaml >/dev/null) &
proxy_pid=$!
start_nginx "$work" $fast $nginx_port
sleep 1

body='{"model":"gpt-x","stream":true,"messages":[{"role":"user","content":"hello"}]}'
echo "== one stream of 20 chunks 1 ms apart: median of 21 runs, seconds to first byte / total"
for target in "direct http://127.0.0.1:$fast" "nginx http://127.0.0.1:$nginx_port" "proxy http://127.0.0.1:$proxy"; do
  set -- $target
  for i in $(seq 21); do
    curl -s -o /dev/null -w '%{time_starttransfer} %{time_total}\n' -H 'Content-Type: application/json' -d "$body" "$2/v1/chat/completions"
  done | sort -n | awk -v n="$1" 'NR==11 {printf "%s ttfb %s total %s\n", n, $1, $2}'
done

echo "== 64 concurrent streams"
printf '%s' "$body" > "$work/stream.json"
export BODY=$work/stream.json
for target in "direct http://127.0.0.1:$fast" "nginx http://127.0.0.1:$nginx_port" "proxy http://127.0.0.1:$proxy"; do
  set -- $target
  wrk -t2 -c64 -d6s -s "$root/bench/post.lua" "$2/v1/chat/completions" | awk -v n="$1" '/Requests\/sec/ {print n, $2, "streams/s"}'
done

echo "== 1000 slow streams (5 chunks, 1 s apart) held open through the proxy"
printf '%s' '{"model":"slow-model","stream":true,"messages":[{"role":"user","content":"hello"}]}' > "$work/slow.json"
export BODY=$work/slow.json
before=$(rss $proxy_pid)
wrk -t2 -c1000 -d12s --timeout 20s -s "$root/bench/post.lua" "http://127.0.0.1:$proxy/v1/chat/completions" > "$work/slow.txt" &
wrk_pid=$!
sleep 8
during=$(rss $proxy_pid)
wait $wrk_pid
echo "RSS before $before kB, with 1000 streams open $during kB"
grep -E "requests in|Socket errors|Non-2xx" "$work/slow.txt" || true
