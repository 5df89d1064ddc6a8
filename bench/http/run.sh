#!/bin/sh
# Requests per second and p99 latency of the HTTP engine's trivial route
# against nginx serving a 2-byte static file, both on loopback, with one
# and with all server cores, in one run:
#
#   bench/http/run.sh [--cores N] [--seconds S] [--connections C]
#
# The servers are pinned to cores 0..N-1 (one core for the "one" rows) and
# wrk to the cores after them, so each pair is compared on the same cores.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
ncpu=$(nproc)
cores=$((ncpu / 2))
seconds=10
conns=64
while [ $# -gt 0 ]; do
    case $1 in
    --cores) cores=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --connections) conns=$2; shift 2 ;;
    *) echo "usage: $0 [--cores N] [--seconds S] [--connections C]" >&2; exit 2 ;;
    esac
done
command -v wrk >/dev/null || { echo "wrk is missing (scripts/deps/http.txt)" >&2; exit 1; }
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx" ] || { echo "nginx is missing (scripts/deps/http.txt)" >&2; exit 1; }

build=${BUILD:-$root/build}/bench
[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release -DRVL_TESTS=OFF -DRVL_BENCH=ON >/dev/null
cmake --build "$build" --target http_bench -j "${JOBS:-4}" >/dev/null
server="$build/bench/http/http_bench"

work=$(mktemp -d /tmp/ravlen_http_bench_XXXXXX)
pids=""
cleanup() {
    for p in $pids; do kill "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT INT TERM
chmod 755 "$work" # nginx workers run as an unprivileged user
mkdir -p "$work/www"
printf ok > "$work/www/ping"

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_port() {
    python3 - "$1" <<'PY' || { echo "port $1 never opened" >&2; exit 1; }
import socket, sys, time
for _ in range(200):
    try:
        socket.create_connection(("127.0.0.1", int(sys.argv[1])), 0.1).close()
        sys.exit(0)
    except OSError:
        time.sleep(0.05)
sys.exit(1)
PY
}

# wrk on the cores after the servers': prints "requests_per_s p99_ms"
measure() {
    port=$1
    wcores="$cores-$((ncpu - 1))"
    [ "$cores" -ge "$ncpu" ] && wcores="0-$((ncpu - 1))"
    threads=$((ncpu - cores))
    [ "$threads" -lt 1 ] && threads=1
    [ "$threads" -gt 4 ] && threads=4
    out=$(taskset -c "$wcores" wrk -t"$threads" -c"$conns" -d"${seconds}s" \
        --latency "http://127.0.0.1:$port/ping")
    rps=$(echo "$out" | awk '/^Requests\/sec:/ {print $2}')
    p99=$(echo "$out" | awk '$1 == "99%" {print $2}')
    errors=$(echo "$out" | awk '/Non-2xx|Socket errors/ {print}')
    [ -z "$errors" ] || echo "wrk: $errors" >&2
    echo "$rps $(to_ms "$p99")"
}

to_ms() {
    case $1 in
    *us) echo "$1" | sed 's/us$//' | awk '{printf "%.3f", $1 / 1000}' ;;
    *ms) echo "$1" | sed 's/ms$//' ;;
    *s) echo "$1" | sed 's/s$//' | awk '{printf "%.3f", $1 * 1000}' ;;
    *) echo "$1" ;;
    esac
}

# Measures the server just started (process $1, port $2), then stops it.
measure_and_stop() {
    pid=$1
    pids="$pids $pid"
    wait_port "$2"
    result=$(measure "$2")
    kill "$pid"; wait "$pid" 2>/dev/null || true
    echo "$result"
}

run_ravlen() {
    units=$1 cpus=$2
    port=$(free_port)
    taskset -c "$cpus" "$server" --units "$units" --port "$port" 2>"$work/ravlen.log" &
    measure_and_stop $! "$port"
}

run_nginx() {
    workers=$1 cpus=$2
    port=$(free_port)
    cat > "$work/nginx.conf" <<CONF
worker_processes $workers;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx.err warn;
events { worker_connections 4096; }
http {
    access_log off;
    keepalive_requests 100000000;
    keepalive_timeout 60s;
    default_type text/plain;
    client_body_temp_path $work/tmp;
    proxy_temp_path $work/tmp;
    fastcgi_temp_path $work/tmp;
    uwsgi_temp_path $work/tmp;
    scgi_temp_path $work/tmp;
    server {
        listen 127.0.0.1:$port;
        location / { root $work/www; }
    }
}
CONF
    taskset -c "$cpus" "$nginx" -c "$work/nginx.conf" -p "$work" 2>>"$work/nginx.err" &
    measure_and_stop $! "$port"
}

echo "HTTP engine vs nginx: ${seconds}s per run, $conns connections, servers on cores 0-$((cores - 1)), wrk on the rest"
printf '| cores | ravlen req/s | nginx req/s | ratio | ravlen p99 ms | nginx p99 ms |\n'
printf '|---|---|---|---|---|---|\n'
for n in 1 "$cores"; do
    cpus="0-$((n - 1))"
    set -- $(run_ravlen "$n" "$cpus")
    r_rps=$1 r_p99=$2
    set -- $(run_nginx "$n" "$cpus")
    n_rps=$1 n_p99=$2
    ratio=$(awk -v a="$r_rps" -v b="$n_rps" 'BEGIN {printf "%.2f", a / b}')
    printf '| %s | %s | %s | %s | %s | %s |\n' "$n" "$r_rps" "$n_rps" "$ratio" "$r_p99" "$n_p99"
done
