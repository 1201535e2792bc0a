#!/usr/bin/env bash
# /api/health under 32 concurrent connections for 10 s with wrk, beside
# Python's threading HTTP/1.0 server and a bare accept-read-write-close loop
# in C; then start-up time and resident memory of the service.
# Usage: bench/http_bench.sh [duration-seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
duration=${1:-10}
make -s build >/dev/null
bin=build/release/quorvane-service
out=$(mktemp -d)
gcc -O2 -o "$out/bare_loop" bench/bare_loop.c

run_wrk() {
  wrk -t2 -c32 -d"${duration}s" --latency "http://127.0.0.1:$1/api/health" > "$out/wrk-$2.txt" 2>&1 || true
  rps=$(awk '/Requests\/sec/ {print $2}' "$out/wrk-$2.txt")
  p99=$(awk '$1=="99%" {print $2}' "$out/wrk-$2.txt")
  errs=$(grep -E "Socket errors|Non-2xx" "$out/wrk-$2.txt" | tr '\n' ' ' || true)
  printf '%-10s requests/s %10s  p99 %8s  errors: %s\n' "$2" "$rps" "$p99" "${errs:-none}"
  echo "$rps" > "$out/rps-$2"
}

QUORVANE_DATA_DIR="$out/data" QUORVANE_PORT=18911 "$bin" > "$out/service.log" 2>&1 &
svc=$!
python3 bench/py_health_server.py 18912 > /dev/null 2>&1 &
py=$!
"$out/bare_loop" 18913 > /dev/null 2>&1 &
bare=$!
trap 'kill $svc $py $bare 2>/dev/null || true' EXIT
sleep 1.5
echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
run_wrk 18911 quorvane
run_wrk 18912 python
run_wrk 18913 bare-c
python3 - "$out" <<'PY'
import sys
d = sys.argv[1]
r = {n: float(open(f"{d}/rps-{n}").read() or 0) for n in ("quorvane", "python", "bare-c")}
print(f"ratio quorvane/python {r['quorvane']/max(r['python'],1):.2f}x, quorvane/bare-c {r['quorvane']/max(r['bare-c'],1):.2f}")
PY
kill $svc $py $bare 2>/dev/null || true
wait 2>/dev/null || true
python3 bench/startup_probe.py "$bin" 18914 10
