#!/usr/bin/env bash
# User-space instructions per request, counted by callgrind: the proxy and nginx (one worker,
# the same proxy_pass set-up as relay_core.sh) each run under callgrind with collection off,
# are warmed up, and then count only while a fixed load runs. Instructions do not depend on how
# busy the machine is, so this figure can judge a change on a shared machine where the
# throughput benchmarks cannot. Also reports system calls per request (strace -c on the
# proxy, in a run of its own).
#
# CASES picks the cases (comma-separated: small, stream, big); REQUESTS the requests per case
# (default 2000); PROXY_BIN another build to count. Needs valgrind, nginx, python3, strace.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
bench_init
proxy_bin=${PROXY_BIN:-$bin/talvorin}
requests=${REQUESTS:-2000}
IFS=, read -r -a cases <<<"${CASES:-small,stream,big}"
base=${PORT_BASE:-18290}
proxy_port=$base fake_port=$((base + 1)) nginx_port=$((base + 2))

"$bin/fake_model_server" $fake_port 50 >/dev/null &
# One worker, as nginx has: the count does not then depend on which thread took a connection.
write_proxy_config "$work/talvorin.yaml" $proxy_port $fake_port "  workers: 1"
small=$work/small.json
printf '{"model":"gpt-x","messages":[{"role":"user","content":"%s"}]}' "$(head -c 140 /dev/zero | tr '\0' a)" > "$small"
printf '{"model":"gpt-x","stream":true,"messages":[{"role":"user","content":"hello"}]}' > "$work/stream.json"
printf '{"model":"gpt-x","messages":[{"role":"user","content":"%s"}]}' "$(head -c 1048576 /dev/zero | tr '\0' a)" > "$work/big.json"

# The load: exactly N requests, one after another on one kept-alive connection.
load() {  # load PORT BODY N
  python3 - "$@" <<'PY'
import http.client, sys
port, body, n = int(sys.argv[1]), open(sys.argv[2], "rb").read(), int(sys.argv[3])
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
for _ in range(n):
    conn.request("POST", "/v1/chat/completions", body, {"Content-Type": "application/json"})
    reply = conn.getresponse()
    reply.read()
    assert reply.status == 200, reply.status
PY
}

# callgrind's total for the collection between "on" and "off" (its last dump).
instructions() {  # instructions OUT_PREFIX
  local f
  f=$(ls -t "$1".*.* 2>/dev/null | head -1)
  awk '/^totals:/ {print $2; exit}' "$f"
}

# count NAME PORT PID OUT_PREFIX BODY: instructions per request over REQUESTS requests.
count() {
  local port=$1 pid=$2 out=$3 body=$4
  load "$port" "$body" 50  # warm-up: connections, caches, pools
  callgrind_control -z "$pid" >/dev/null 2>&1
  callgrind_control -i on "$pid" >/dev/null 2>&1
  load "$port" "$body" "$requests"
  callgrind_control -i off "$pid" >/dev/null 2>&1
  callgrind_control -d "$pid" >/dev/null 2>&1
  sleep 0.5
  awk -v i="$(instructions "$out")" -v n="$requests" 'BEGIN { printf "%.0f", i / n }'
}

(cd "$work" && exec valgrind --tool=callgrind --instr-atstart=no \
    --callgrind-out-file="$work/proxy.cg.%p" "$proxy_bin" -c talvorin.yaml >/dev/null 2>&1) &
proxy_pid=$!
nginx_conf "$work" $fake_port $nginx_port "" "master_process off;
daemon off;"
valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$work/nginx.cg.%p" \
    nginx -p "$work" -c nginx.conf >/dev/null 2>&1 &
nginx_vg=$!
trap 'kill $(jobs -p) 2>/dev/null; wait 2>/dev/null; [ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT; echo "work: $work"
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$proxy_port/health" && \
    curl -s -o /dev/null "http://127.0.0.1:$nginx_port/" && break
  sleep 0.3
done
proxy_vg_pid=$(pgrep -f "callgrind-out-file=$work/proxy" | head -1)
nginx_vg_pid=$nginx_vg

printf '%-8s %14s %14s %8s\n' case nginx-instr proxy-instr ratio
for c in "${cases[@]}"; do
  n=$(count $nginx_port "$nginx_vg_pid" "$work/nginx.cg" "$work/$c.json")
  p=$(count $proxy_port "$proxy_vg_pid" "$work/proxy.cg" "$work/$c.json")
  awk -v c="$c" -v n="$n" -v p="$p" 'BEGIN { printf "%-8s %14d %14d %8.2f\n", c, n, p, p / n }'
done
kill "$proxy_vg_pid" "$nginx_vg_pid" 2>/dev/null || true
wait "$proxy_pid" 2>/dev/null || true

# System calls per request, natively under strace.
if command -v strace >/dev/null; then
  write_proxy_config "$work/strace.yaml" $((base + 3)) $fake_port "  workers: 1"
  (cd "$work" && exec strace -f -c -o "$work/strace.txt" "$proxy_bin" -c strace.yaml >/dev/null 2>&1) &
  for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$((base + 3))/health" && break; sleep 0.2; done
  for c in "${cases[@]}"; do
    load $((base + 3)) "$work/$c.json" "$requests"
  done
  pkill -INT -f "strace.yaml" || true
  sleep 1
  total=$(awk '/^100.00|total$/ {print $4; exit}' "$work/strace.txt")
  awk -v t="$total" -v n="$((requests * ${#cases[@]}))" \
      'BEGIN { printf "system calls per request (all cases, proxy): %.1f\n", t / n }'
  awk '$1 ~ /^[0-9.]+$/ && $NF != "total" {print $4, $NF}' "$work/strace.txt" | sort -n -r |
      awk -v n="$((requests * ${#cases[@]}))" 'NR <= 8 {printf "  %-16s %.2f per request\n", $2, $1 / n}'
fi
