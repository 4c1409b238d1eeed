#!/usr/bin/env bash
# HTTP keep-alive through the proxy: wrk with 16 keep-alive clients, 1 KiB
# responses from a small origin (bench/http_origin.py), direct and through
# `vantrelo -HTTP -THREADS0 -NOGUI`. Everything stays on loopback and on the
# cores given (default 0-2). Run it alone, never beside a test suite.
#
#     bench/http_keepalive.sh [build dir] [cores] [seconds]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build/release}
cores=${2:-0-2}
secs=${3:-10}
origin_port=18181
proxy_port=18180
lua=$(mktemp /tmp/vantrelo-wrk-XXXXXX.lua)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    rm -f "$lua"
}
trap cleanup EXIT

taskset -c "$cores" python3 "$here/http_origin.py" "$origin_port" 1024 >/dev/null &
pids+=($!)
taskset -c "$cores" "$build/vantrelo" -NOGUI -P"$proxy_port" -ADDR127.0.0.1 -HTTP -THREADS0 -GO >/dev/null &
pids+=($!)
for _ in $(seq 100); do
    curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$origin_port/" &&
        curl -s -o /dev/null --max-time 1 -x "http://127.0.0.1:$proxy_port" "http://127.0.0.1:$origin_port/" && break
    sleep 0.1
done
# Through a forward proxy the request line names the origin.
echo "wrk.path = \"http://127.0.0.1:$origin_port/\"" >"$lua"

echo "== direct: taskset -c $cores wrk -t4 -c16 -d${secs}s http://127.0.0.1:$origin_port/"
taskset -c "$cores" wrk -t4 -c16 -d"${secs}s" "http://127.0.0.1:$origin_port/"
echo "== through vantrelo -HTTP -THREADS0 -NOGUI: taskset -c $cores wrk -t4 -c16 -d${secs}s -s <path = origin URL> http://127.0.0.1:$proxy_port/"
taskset -c "$cores" wrk -t4 -c16 -d"${secs}s" -s "$lua" "http://127.0.0.1:$proxy_port/"
