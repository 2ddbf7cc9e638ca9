#!/usr/bin/env bash
# Fast-route requests with the local model server dead against the same requests with no
# fast route at all (every request remote), 64 connections, proxy pinned to one core: the
# breaker should take the failed local attempt off the path. Then 1 000 streaming clients that
# hang up mid-stream, twice: upstream transfers left open and resident memory after each round.
# Needs a release build, wrk and python3.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
bench_init
ulimit -n "$(ulimit -Hn)"
duration=${DURATION:-8}
core=${CORE:-0} other=${OTHER:-1}
fake_port=18291 proxy_port=18290 dead_port=18299
printf '{"model":"gpt-x","messages":[{"role":"user","content":"ls -la please"}]}' > "$work/body.json"

# proxy_with INTENTS: the proxy in front of the fake, its local model on a closed port.
proxy_with() {
  cat > "$work/p.yaml" <<YAML
server:
  bind: "127.0.0.1:$proxy_port"
  upstream_url: "http://127.0.0.1:$fake_port/v1"
llm:
  endpoint: "http://127.0.0.1:$dead_port/v1/chat/completions"
routing:
  fast_local_intents: $1
logging:
  level: error
YAML
  (cd "$work" && exec taskset -c "$core" "$bin/talvorin" -c p.yaml >/dev/null 2>&1) &
  sleep 0.5
}

rate() {
  BODY="$work/body.json" taskset -c "$other" wrk -t1 -c64 -d"${duration}s" -s "$root/bench/post.lua" \
    "http://127.0.0.1:$proxy_port/v1/chat/completions" | awk '/Requests\/sec/ {print $2}'
}

taskset -c "$other" "$bin/fake_model_server" $fake_port 50 20 >/dev/null &
sleep 0.3
proxy_with '["SHELL", "META"]'; dead=$(rate); kill %2; wait %2 2>/dev/null || true
proxy_with '[]'; remote=$(rate)
awk -v a="$dead" -v b="$remote" 'BEGIN { printf "local dead, fast route: %.0f req/s; all remote: %.0f req/s; ratio %.2f\n", a, b, a / b }'

proxy_pid=$(pgrep -f "talvorin -c p.yaml" | head -1)
ROUNDS=${ROUNDS:-2} python3 - "$proxy_port" "$proxy_pid" "$fake_port" <<'PY'
import socket, sys, time, os
port, pid, fake = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
body = b'{"model":"gpt-x","stream":true,"messages":[{"role":"user","content":"hello"}]}'
def rss():
    return int([l for l in open(f"/proc/{pid}/status") if l.startswith("VmRSS")][0].split()[1]) // 1024
def upstream_conns():
    # Established connections from the proxy to the fake, as the proxy's sockets show them.
    n = 0
    for line in open("/proc/net/tcp").readlines()[1:]:
        f = line.split()
        if f[3] == "01" and int(f[2].split(":")[1], 16) == fake:
            n += 1
    return n
for round_no in range(1, int(os.environ.get("ROUNDS", "2")) + 1):
    socks = []
    for _ in range(1000):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                  b"Content-Length: %d\r\n\r\n" % len(body) + body)
        socks.append(s)
    for s in socks:
        s.settimeout(5)
        s.recv(4096)  # the head and the first chunk: the stream is under way
    for s in socks:
        s.close()
    time.sleep(2)
    print(f"round {round_no}: 1000 clients hung up mid-stream; upstream connections still "
          f"transferring: {upstream_conns()} (idle pooled ones included); RSS {rss()} MB")
PY
