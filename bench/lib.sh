# Shared by the load scripts: their common set-up, nginx as the baseline relay, and the proxy's
# resident memory.

# bench_init: `root` (the checkout), `bin` (the release build) and a scratch directory `work`;
# at exit every background job ends, an nginx started in `work` stops and `work` goes.
bench_init() {
  root=$(cd "$(dirname "${BASH_SOURCE[1]}")/.." && pwd)
  bin=$root/build/release
  work=$(mktemp -d)
  trap 'kill $(jobs -p) 2>/dev/null; [ -f "$work/nginx.pid" ] && nginx -p "$work" -c nginx.conf -s stop 2>/dev/null; rm -rf "$work"' EXIT
}

# nginx_conf WORK UPSTREAM_PORT LISTEN_PORT [STATIC_PORT] [MAIN_LINES]: writes WORK/nginx.conf,
# nginx relaying LISTEN_PORT to the fake model server with upstream keep-alive (one worker),
# optionally a fixed /health-like answer on STATIC_PORT, and MAIN_LINES in its main context.
nginx_conf() {
  local work=$1 upstream=$2 listen=$3 static=${4:-} main=${5:-}
  mkdir -p "$work/logs"
  local static_server=""
  if [ -n "$static" ]; then
    static_server="server { listen 127.0.0.1:$static; location / { default_type application/json; return 200 '{\"service\":\"talvorin\",\"status\":\"healthy\",\"version\":\"0.1.0\"}'; } }"
  fi
  cat > "$work/nginx.conf" <<NGINX
worker_processes 1;
$main
error_log $work/logs/error.log;
pid $work/nginx.pid;
events { worker_connections 4096; }
http {
  access_log off;
  upstream fake { server 127.0.0.1:$upstream; keepalive 128; }
  server {
    listen 127.0.0.1:$listen;
    location / {
      proxy_pass http://fake;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
      client_max_body_size 64m;
      client_body_buffer_size 2m;
    }
  }
  $static_server
}
NGINX
}

# start_nginx WORK UPSTREAM_PORT LISTEN_PORT [STATIC_PORT]: nginx_conf's relay, started.
start_nginx() {
  nginx_conf "$@"
  nginx -p "$1" -c nginx.conf
}

rss() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }

# write_proxy_config FILE PROXY_PORT FAKE_PORT [SERVER_KEYS] [UPSTREAMS]: the proxy in front
# of the fake model server, logging only warnings; SERVER_KEYS are more lines of the server
# section, UPSTREAMS the upstreams section (none by default). The local model is the fake too,
# so that no request reaches whatever else listens on the machine.
write_proxy_config() {
  cat > "$1" <<YAML
server:
  bind: "127.0.0.1:$2"
  upstream_url: "http://127.0.0.1:$3/v1"
${4:-}
llm:
  base_url: "http://127.0.0.1:$3/v1"
${5:-upstreams: []}
logging:
  level: warn
YAML
}
