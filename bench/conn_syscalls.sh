#!/bin/bash
# System calls per SOCKS5 connection, with strace -f -c attached to the
# proxy's process (every thread) over a bounded connection load on loopback.
#   bench/conn_syscalls.sh <vantrelo> [connections] [clients] [switches...]
# e.g. bench/conn_syscalls.sh build/release/vantrelo 2000 4 -THREADS2
# Each connection greets, connects to a local echo server, echoes one byte
# and closes. The proxy runs -NOGUI -P0 -GO -SOCKS5 -MAXCONN1024 plus the
# switches given.
set -euo pipefail
exe=$1
total=${2:-2000}
clients=${3:-4}
shift $(( $# < 3 ? $# : 3 ))
dir=$(mktemp -d /tmp/conn_syscalls.XXXXXX)
load="$dir/load.py"
cat > "$load" <<'PY'
import socket, struct, sys, threading
port, total, clients = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
echo = socket.socket()
echo.bind(("127.0.0.1", 0)); echo.listen(1024)
eport = echo.getsockname()[1]
def serve():
    while True:
        c, _ = echo.accept()
        threading.Thread(target=lambda c=c: (c.sendall(c.recv(16)), c.close()), daemon=True).start()
threading.Thread(target=serve, daemon=True).start()
left, ok, lock = [total], [0], threading.Lock()
def one():
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"\x05\x01\x00"); assert s.recv(2) == b"\x05\x00"
    s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", eport))
    r = b""
    while len(r) < 10: r += s.recv(10 - len(r))
    assert r[1] == 0
    s.sendall(b"x"); assert s.recv(1) == b"x"
    s.close()
def run():
    while True:
        with lock:
            if left[0] == 0: return
            left[0] -= 1
        try: one()
        except Exception as e: print("failed:", e, file=sys.stderr); continue
        with lock: ok[0] += 1
ts = [threading.Thread(target=run) for _ in range(clients)]
for t in ts: t.start()
for t in ts: t.join()
print(ok[0])
PY
"$exe" -NOGUI -P0 -GO -SOCKS5 -MAXCONN1024 "$@" > "$dir/proxy.out" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null || true; rm -rf "$dir"' EXIT
for _ in $(seq 100); do grep -q "Listening on port" "$dir/proxy.out" && break; sleep 0.1; done
port=$(grep -o "Listening on port: [0-9]*" "$dir/proxy.out" | head -1 | awk '{print $4}')
python3 "$load" "$port" 200 "$clients" > /dev/null  # warm-up, untraced
strace -f -c -o "$dir/strace.txt" -p "$pid" 2> /dev/null &
tracer=$!
for _ in $(seq 100); do [ "$(awk '/TracerPid/{print $2}' /proc/$pid/status)" != 0 ] && break; sleep 0.05; done
sleep 0.2
ok=$(python3 "$load" "$port" "$total" "$clients")
kill -INT $tracer; wait $tracer || true
calls=$(awk '$NF == "total" {print $4}' "$dir/strace.txt")
echo "$ok connections, $calls system calls, $(echo "scale=1; $calls / $ok" | bc) per connection"
sed -n '3,16p' "$dir/strace.txt"
