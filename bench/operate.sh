#!/usr/bin/env bash
# Operating costs: time from exec to the first answered /health, the time of `--check`, the
# time of one /metrics scrape after traffic, and the relay against nginx on one core with and
# without a scrape every second (bench/relay_core.sh, ROUNDS rounds of each, interleaved).
# Needs a release build, nginx, wrk, curl and python3. Prints figures; nothing here is a
# pass/fail test.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
bench_init
rounds=${ROUNDS:-3}

port=18490 fake=18491
write_proxy_config "$work/talvorin.yaml" $port $fake
"$bin/fake_model_server" $fake >/dev/null &
sleep 0.3

echo "== start-up and --check, median of 21 runs"
python3 - "$bin/talvorin" "$work" "$port" <<'PY'
import http.client, socket, statistics, subprocess, sys, time
binary, work, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
starts, checks = [], []
for _ in range(21):
    t0 = time.perf_counter()
    p = subprocess.Popen([binary, "-c", "talvorin.yaml"], cwd=work, stdout=subprocess.DEVNULL)
    while True:
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=1)
            c.request("GET", "/health")
            if c.getresponse().status == 200:
                break
        except OSError:
            time.sleep(0.0002)
    starts.append(time.perf_counter() - t0)
    p.terminate()
    p.wait()
    t0 = time.perf_counter()
    subprocess.run([binary, "--check", "-c", "talvorin.yaml"], cwd=work, stdout=subprocess.DEVNULL, check=True)
    checks.append(time.perf_counter() - t0)
print(f"exec to first /health answer: {statistics.median(starts) * 1000:.1f} ms")
print(f"--check: {statistics.median(checks) * 1000:.1f} ms")
PY

echo "== one /metrics scrape after traffic, median of 51"
(cd "$work" && exec "$bin/talvorin" -c talvorin.yaml >/dev/null) &
sleep 0.5
printf '{"model":"gpt-x","messages":[{"role":"user","content":"hello"}]}' > "$work/small.json"
BODY=$work/small.json wrk -t1 -c16 -d2s -s "$root/bench/post.lua" "http://127.0.0.1:$port/v1/chat/completions" >/dev/null
for i in $(seq 51); do curl -s -o /dev/null -w '%{time_total}\n' "http://127.0.0.1:$port/metrics"; done |
  sort -n | awk 'NR==26 {printf "scrape: %.3f ms\n", $1 * 1000}'
curl -s "http://127.0.0.1:$port/metrics" | wc -c | awk '{print "scrape size: " $1 " bytes"}'
kill %2 2>/dev/null || true

echo "== small requests at 64 connections vs nginx on one core: ratio per round"
for r in $(seq "$rounds"); do
  for s in 0 1; do
    CASES="small 64" SCRAPE=$s DURATION=${DURATION:-5} "$root/bench/relay_core.sh" |
      awk -v s="$s" -v r="$r" '/^small/ {printf "round %d scrape=%d rps ratio %s cpu ratio %s\n", r, s, $7, $10}'
    sleep 2  # the previous run's servers release their ports
  done
done
