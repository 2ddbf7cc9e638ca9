#!/usr/bin/env bash
# The chat relay against nginx (proxy_pass, upstream keep-alive, one worker) with both pinned
# to the same single core, the load generator and the fake model server on another. Reports
# requests/s, CPU microseconds and page faults per request (from /proc/PID/stat) for each, and
# their ratios:
# small bodies, 1 MiB and 8 MiB bodies (one long message, and a coding assistant's long history), a
# stream of 50 chunks, and then the resident memory of 1000 slow streams held open at once.
# Needs a release build and nginx and wrk (apt-get install -y nginx wrk). Nothing here is a
# pass/fail test; the machines are shared, so compare the ratios of one run. Each figure is the
# median of REPEAT runs (default 3), nginx's and the proxy's taken in turn, so that a burst of
# another tenant's load falls on one run of one of them rather than on the whole comparison.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
bench_init
proxy_bin=${PROXY_BIN:-$bin/talvorin}  # another build of the proxy to compare, if given
duration=${DURATION:-8}
core=${CORE:-0} other=${OTHER:-1}
# CASES picks the cases ("BODY CONNECTIONS", comma-separated); SCRAPE=1 fetches /metrics once a
# second while the proxy is measured, as a monitoring system would; UI=open fetches /ui/data
# every two seconds, as the live page open in a browser does, and UI=off turns the page off.
IFS=, read -r -a cases <<<"${CASES:-small 64,small 1,big 16,huge 4,history 16,stream 64}"
open_streams=${OPEN_STREAMS:-1000}  # 0 skips the memory case
ulimit -n 8192
scrape=${SCRAPE:-0}
ui=${UI:-on}
repeat=${REPEAT:-3}

# median VALUES...: the middle value (the upper middle of an even count).
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print v[int(NR / 2) + 1]}'; }

# PORT_BASE moves the five ports, for a second run beside another on the same machine.
base=${PORT_BASE:-18190}
proxy_port=$base fake_port=$((base + 1)) nginx_port=$((base + 2)) slow_port=$((base + 3))
nginx_slow_port=$((base + 4))
# Streams of 50 content chunks; the slow fake sends 5 chunks a second apart.
taskset -c "$other" "$bin/fake_model_server" $fake_port 50 >/dev/null &
taskset -c "$other" "$bin/fake_model_server" $slow_port 5 1000 >/dev/null &
write_proxy_config "$work/talvorin.yaml" $proxy_port $fake_port "" "upstreams:
  - {name: slow, url: \"http://127.0.0.1:$slow_port/v1\", models: [slow-model]}"
[ "$ui" != off ] || sed -i '/^  bind:/a\  ui: false' "$work/talvorin.yaml"
# PROXY_YAML adds sections to the proxy's configuration (PROXY_YAML=$'guard:\n  enabled: false').
printf '%s\n' "${PROXY_YAML:-}" >> "$work/talvorin.yaml"
(cd "$work" && exec taskset -c "$core" "$proxy_bin" -c talvorin.yaml >/dev/null) &
proxy_pid=$!
taskset -c "$core" bash -c "$(declare -f nginx_conf start_nginx); start_nginx '$work' $fake_port $nginx_port"
mkdir -p "$work/slow"
taskset -c "$core" bash -c "$(declare -f nginx_conf start_nginx); start_nginx '$work/slow' $slow_port $nginx_slow_port"
trap 'nginx -p "$work/slow" -c nginx.conf -s stop 2>/dev/null; kill $(jobs -p) 2>/dev/null; [ -f "$work/nginx.pid" ] && nginx -p "$work" -c nginx.conf -s stop 2>/dev/null; rm -rf "$work"' EXIT
sleep 1
nginx_master=$(cat "$work/nginx.pid")
nginx_pids="$nginx_master $(pgrep -P "$nginx_master" | tr '\n' ' ')"
slow_master=$(cat "$work/slow/nginx.pid")
slow_pids="$slow_master $(pgrep -P "$slow_master" | tr '\n' ' ')"

ticks() { local t=0; for p in "$@"; do t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done; echo $t; }
faults() { local t=0; for p in "$@"; do t=$((t + $(awk '{print $10 + $12}' "/proc/$p/stat"))); done; echo $t; }
hz=$(getconf CLK_TCK)

# run NAME PORT CONNECTIONS PIDS...: prints "req/s cpu-us-per-request page-faults-per-request"
run() {
  local port=$1 conns=$2; shift 2
  local before after out reqs
  local scraper=""
  if [ "$scrape" = 1 ] && [ "$port" = "$proxy_port" ]; then
    (while :; do curl -s -o /dev/null "http://127.0.0.1:$proxy_port/metrics"; sleep 1; done) &
    scraper=$!
  fi
  if [ "$ui" = open ] && [ "$port" = "$proxy_port" ]; then
    (while :; do curl -s -o /dev/null "http://127.0.0.1:$proxy_port/ui/data"; sleep 2; done) &
    scraper=$!
  fi
  before=$(ticks "$@") faults_before=$(faults "$@")
  out=$(taskset -c "$other" wrk -t1 -c"$conns" -d"${duration}s" -s "$root/bench/post.lua" \
        "http://127.0.0.1:$port/v1/chat/completions")
  after=$(ticks "$@") faults_after=$(faults "$@")
  [ -n "$scraper" ] && kill "$scraper" 2>/dev/null
  reqs=$(awk '/requests in/ {print $1}' <<<"$out")
  awk -v r="$reqs" -v d="$duration" -v t=$((after - before)) -v hz="$hz" \
      -v f=$((faults_after - faults_before)) \
      'BEGIN { n = r > 0 ? r : 1; printf "%.0f %.1f %.1f\n", r / d, (t / hz) * 1e6 / n, f / n }'
}

small=$work/small.json big=$work/big.json
printf '{"model":"gpt-x","messages":[{"role":"user","content":"%s"}]}' "$(head -c 140 /dev/zero | tr '\0' a)" > "$small"
printf '{"model":"gpt-x","messages":[{"role":"user","content":"%s"}]}' "$(head -c 1048576 /dev/zero | tr '\0' a)" > "$big"
printf '{"model":"gpt-x","messages":[{"role":"user","content":"%s"}]}' "$(head -c 8388608 /dev/zero | tr '\0' a)" > "$work/huge.json"
# 1 MiB as coding assistants send it: a long history and a short last user turn.
history=$work/history.json
{
  printf '{"model":"gpt-x","messages":[{"role":"system","content":"You are a coding assistant."}'
  turn=$(head -c 5200 /dev/zero | tr '\0' x)
  for i in $(seq 1 100); do
    printf ',{"role":"assistant","content":null,"tool_calls":[{"id":"c%d","type":"function","function":{"name":"read","arguments":"{}"}}]}' "$i"
    printf ',{"role":"tool","tool_call_id":"c%d","content":"%s"}' "$i" "$turn"
  done
  printf ',{"role":"user","content":"now fix the failing test"}]}'
} > "$history"
printf '{"model":"gpt-x","stream":true,"messages":[{"role":"user","content":"hello"}]}' > "$work/stream.json"

# Added latency at one connection, first (1000 connections opened and closed just before slow
# both relays down): the mean time per small request through each relay less the time straight
# to the fake model server (which shares its core with the load generator in all three runs).
mean_us() {
  local out reqs
  out=$(BODY=$work/small.json taskset -c "$other" wrk -t1 -c1 -d"${duration}s" \
        -s "$root/bench/post.lua" "http://127.0.0.1:$1/v1/chat/completions")
  reqs=$(awk '/requests in/ {print $1}' <<<"$out")
  awk -v r="$reqs" -v d="$duration" 'BEGIN { printf "%.1f", d * 1e6 / (r > 0 ? r : 1) }'
}
ds=() ns=() ps=()
for _ in $(seq "$repeat"); do
  ds+=("$(mean_us $fake_port)") ns+=("$(mean_us $nginx_port)") ps+=("$(mean_us $proxy_port)")
done
direct=$(median "${ds[@]}") via_nginx=$(median "${ns[@]}") via_proxy=$(median "${ps[@]}")
awk -v d="$direct" -v n="$via_nginx" -v p="$via_proxy" 'BEGIN {
  printf "added latency at 1 connection: nginx %.1f us, proxy %.1f us (difference %.1f us; direct %.1f us per request)\n", n - d, p - d, p - n, d }'

# hold_open PORT PIDS...: holds OPEN_STREAMS slow streams open; prints the summed resident memory (kB)
# of PIDS before and while they are open, and how many error lines the load generator printed.
# It runs first, on processes that have served nothing yet.
hold_open() {
  local port=$1; shift
  local out=$work/open.txt before during
  before=0; for p in "$@"; do before=$((before + $(rss "$p"))); done
  printf '{"model":"slow-model","stream":true,"messages":[{"role":"user","content":"hello"}]}' > "$work/slow.json"
  BODY=$work/slow.json taskset -c "$other" wrk -t1 -c"$open_streams" -d7s --timeout 20s \
      -s "$root/bench/post.lua" "http://127.0.0.1:$port/v1/chat/completions" > "$out" &
  local wrk_pid=$!
  sleep 4
  during=0; for p in "$@"; do during=$((during + $(rss "$p"))); done
  local firsts
  firsts=$(taskset -c "$other" python3 - "$port" "$work/slow.json" <<'PY'
# 200 more streams, one at a time, while the others are held: each one's time to its first
# body byte (the slow fake sends its first event at once); p50 and p99 in milliseconds.
import socket, sys, time
port, body = int(sys.argv[1]), open(sys.argv[2], "rb").read()
request = (b"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           b"Content-Length: %d\r\n\r\n" % len(body)) + body
times = []
for _ in range(200):
    s = socket.create_connection(("127.0.0.1", port))
    start = time.perf_counter()
    s.sendall(request)
    got = b""
    while b"\r\n\r\n" not in got or len(got) <= got.index(b"\r\n\r\n") + 4:
        chunk = s.recv(65536)
        if not chunk:
            break
        got += chunk
    times.append((time.perf_counter() - start) * 1000)
    s.close()
times.sort()
print(f"{times[len(times) // 2]:.2f} {times[int(len(times) * 0.99)]:.2f}")
PY
)
  wait $wrk_pid
  local errors
  errors=$(awk '/Socket errors|Non-2xx/ {n++} END {print n + 0}' "$out")
  echo "$before $during $errors $firsts"
}
if [ "$open_streams" -gt 0 ]; then
  read -r nb nd ne n50 n99 < <(hold_open $nginx_slow_port $slow_pids)
  read -r pb pd pe p50 p99 < <(hold_open $proxy_port $proxy_pid)
  printf '%s slow streams open: nginx %d kB (%d before), proxy %d kB (%d before), ratio %.2f; ' \
      "$open_streams" "$nd" "$nb" "$pd" "$pb" "$(awk -v a="$nd" -v b="$pd" 'BEGIN {print b / a}')"
  echo "error lines: nginx $ne, proxy $pe"
  awk -v a="$((nd - nb))" -v b="$((pd - pb))" -v n="$open_streams" 'BEGIN {
    printf "memory per open stream: nginx %.1f kB, proxy %.1f kB, ratio %.2f\n", a / n, b / n, b / a }'
  echo "first byte of a new stream meanwhile (ms): nginx p50 $n50 p99 $n99, proxy p50 $p50 p99 $p99"
fi

printf '%-22s %12s %12s %10s %12s %12s %10s %9s %9s\n' case nginx-rps proxy-rps ratio nginx-us/req proxy-us/req ratio nginx-pf proxy-pf
for c in "${cases[@]}"; do
  set -- $c
  export BODY=$work/$1.json
  nr=() nc=() nf=() pr=() pc=() pf=()
  for _ in $(seq "$repeat"); do
    read -r a b f < <(run $nginx_port "$2" $nginx_pids); nr+=("$a") nc+=("$b") nf+=("$f")
    read -r a b f < <(run $proxy_port "$2" $proxy_pid); pr+=("$a") pc+=("$b") pf+=("$f")
  done
  n_rps=$(median "${nr[@]}") n_cpu=$(median "${nc[@]}") p_rps=$(median "${pr[@]}") p_cpu=$(median "${pc[@]}")
  awk -v name="$1 body, $2 conn" -v a="$n_rps" -v b="$p_rps" -v x="$n_cpu" -v y="$p_cpu" \
      -v m="$(median "${nf[@]}")" -v q="$(median "${pf[@]}")" \
      'BEGIN { printf "%-22s %12d %12d %10.2f %12.1f %12.1f %10.2f %9.1f %9.1f\n", name, a, b, b / a, x, y, y / x, m, q }'
done
echo "(a stream is 52 events: CPU per event is the per-request figure / 52, the ratio the same)"
# Resident memory: the peak over every case above (VmHWM, the main nginx's master and worker
# summed) and what is left once the load ended.
hwm() { local t=0; for p in "$@"; do t=$((t + $(awk '/VmHWM/ {print $2}' "/proc/$p/status"))); done; echo $t; }
rss_sum() { local t=0; for p in "$@"; do t=$((t + $(rss "$p"))); done; echo $t; }
sleep 2
printf 'peak RSS over the load: nginx %d kB, proxy %d kB; after it: nginx %d kB, proxy %d kB\n' \
    "$(hwm $nginx_pids)" "$(hwm $proxy_pid)" "$(rss_sum $nginx_pids)" "$(rss $proxy_pid)"
