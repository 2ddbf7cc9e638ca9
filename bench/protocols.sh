#!/usr/bin/env bash
# The assistants' protocols through the proxy: time to first byte of one Messages and one
# Responses stream against chat and against the fake model server itself (median of 41 runs),
# and 64 concurrent streams of each through the proxy, so their relay is compared with chat's in
# the same run. Bodies are coding-assistant turns of about 49 KB (bench/protocols.py). Needs a
# release build, wrk, curl and python3. Prints figures; nothing here is a pass/fail test.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
bench_init
ulimit -n 8192
DURATION=${DURATION:-8}

fake=18291 proxy=18290
"$bin/fake_model_server" $fake 20 0 >/dev/null &
cat > "$work/talvorin.yaml" <<YAML
server:
  bind: "127.0.0.1:$proxy"
  upstream_url: "http://127.0.0.1:$fake/v1"
upstreams:
  - {name: anthropic, url: "http://127.0.0.1:$fake/v1", protocols: [messages]}
llm:
  base_url: "http://127.0.0.1:$fake/v1"
logging:
  level: warn
YAML
(cd "$work" && exec "$bin/talvorin" -c talvorin.yaml >/dev/null) &
python3 "$root/bench/protocols.py" "$work"
sleep 1

path_of() {
  case $1 in chat) echo /v1/chat/completions ;; messages) echo /v1/messages ;; responses) echo /v1/responses ;; esac
}

echo "== one stream of 20 events: median of 41 runs, milliseconds to first byte"
for protocol in chat messages responses; do
  for target in "direct $fake" "proxy $proxy"; do
    set -- $target
    for i in $(seq 41); do
      curl -s -o /dev/null -w '%{time_starttransfer}\n' -H 'Content-Type: application/json' \
        --data-binary "@$work/$protocol.json" "http://127.0.0.1:$2$(path_of $protocol)"
    done | sort -n | awk -v p="$protocol" -v n="$1" 'NR==21 {printf "%-9s %-6s ttfb %.3f ms\n", p, n, $1 * 1000}'
  done
done

# Each protocol's stream has its own number of events (Messages frames its deltas with five
# more), so the relay is compared per event as well as per stream.
echo "== 64 concurrent streams through the proxy, ${DURATION} s each"
for protocol in chat messages responses; do
  export BODY=$work/$protocol.json
  url="http://127.0.0.1:$proxy$(path_of $protocol)"
  events=$(curl -s -H 'Content-Type: application/json' --data-binary "@$BODY" "$url" | grep -c '^data:')
  wrk -t2 -c64 -d${DURATION}s -s "$root/bench/post.lua" "$url" |
    awk -v p="$protocol" -v e="$events" '/Requests\/sec/ {printf "%-9s %8.1f streams/s %9.0f events/s (%d events)\n", p, $2, $2 * e, e} /Non-2xx|Socket errors/ {print p, $0}'
done
