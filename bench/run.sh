#!/usr/bin/env bash
# Hit-path load benchmark: veskProxy and nginx (proxy_cache) in front of the
# same origin, each serving cached files to wrk on loopback. Prints requests
# per second and transfer rate for both and veskProxy's ratio to nginx.
# Usage: bench/run.sh [BUILD_DIR]   (DURATION, CONNECTIONS override the load)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
DURATION="${DURATION:-10s}"
CONNECTIONS="${CONNECTIONS:-16}"
WORK="$(mktemp -d /tmp/vesk-bench-XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }

mkdir -p "$WORK/origin/v" "$WORK/home" "$WORK/nginx/cache" "$WORK/nginx/logs"
head -c $((1024 * 1024)) /dev/urandom > "$WORK/origin/v/seg-1m.ts"
head -c $((64 * 1024)) /dev/urandom > "$WORK/origin/v/seg-64k.ts"

ORIGIN_PORT=$(free_port); PROXY_PORT=$(free_port); NGINX_PORT=$(free_port)
python3 "$ROOT/tests/support/origin.py" --dir "$WORK/origin" --port "$ORIGIN_PORT" > /dev/null &
pids+=($!)
wait_port "$ORIGIN_PORT"

(sleep infinity | HOME="$WORK/home" "$BUILD/bin/veskProxy" -h "http://127.0.0.1:$ORIGIN_PORT" \
   -p "$PROXY_PORT" -w 0 > "$WORK/proxy.out" 2>&1) &
pids+=($!)
wait_port "$PROXY_PORT"

cat > "$WORK/nginx/nginx.conf" <<CONF
worker_processes 2;
daemon off;
error_log $WORK/nginx/logs/error.log;
pid $WORK/nginx/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  proxy_cache_path $WORK/nginx/cache levels=1:2 keys_zone=c:10m max_size=1g inactive=1h;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location / {
      proxy_pass http://127.0.0.1:$ORIGIN_PORT;
      proxy_cache c;
      proxy_cache_valid 200 1h;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }
  }
}
CONF
nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" &
pids+=($!)
wait_port "$NGINX_PORT"

rps() { # url -> "requests/sec transfer/sec"
  wrk -t2 -c"$CONNECTIONS" -d"$DURATION" "$1" | awk '/Requests\/sec/ {r=$2} /Transfer\/sec/ {t=$2} END {print r, t}'
}

printf "%-12s %14s %12s %14s %12s %8s\n" file "vesk req/s" "vesk xfer" "nginx req/s" "nginx xfer" ratio
for f in seg-64k.ts seg-1m.ts; do
  for port in "$PROXY_PORT" "$NGINX_PORT"; do  # warm both caches
    for _ in 1 2 3; do curl -s -o /dev/null "http://127.0.0.1:$port/v/$f"; done
  done
  read -r vr vt < <(rps "http://127.0.0.1:$PROXY_PORT/v/$f")
  read -r nr nt < <(rps "http://127.0.0.1:$NGINX_PORT/v/$f")
  ratio=$(python3 -c "print(f'{float(\"$vr\") / float(\"$nr\"):.2f}')")
  printf "%-12s %14s %12s %14s %12s %8s\n" "$f" "$vr" "$vt" "$nr" "$nt" "$ratio"
done
