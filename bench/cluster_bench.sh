#!/usr/bin/env bash
# Small-call throughput and latency through HAProxy with one and with three instances,
# beside one instance called directly, in one run on one cluster (scripts/cluster.sh):
# kdx_load makes CheckConnection calls on kept connections; the three cases take turns,
# ROUNDS times, so that the machine's other work falls on each alike.
#
#   bench/cluster_bench.sh [BUILD_DIR]    (default build/release; needs kdx-dataservice and
#                                          kdx_load built there, and haproxy)
#   THREADS=8 CALLS=2000 ROUNDS=3 bench/cluster_bench.sh build/rel
#
# Prints one line per case and round (calls/s, p50, p99 in ms) and the medians.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
threads=${THREADS:-8}
calls=${CALLS:-2000}
rounds=${ROUNDS:-3}

out=$(KDX_CLUSTER_LOG_LEVEL=warn bash "$root/scripts/cluster.sh" start "$build/server/kdx-dataservice")
dir=$(awk '$1 == "dir" { print $2 }' <<<"$out")
balancer=$(awk '$1 == "balancer" { print $2 }' <<<"$out")
direct=$(awk '$1 == "instance" && $2 == 1 { print $3 }' <<<"$out")
trap 'bash "$root/scripts/cluster.sh" stop "$dir"' EXIT

admin() {
  python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall((sys.argv[2]+"\n").encode()); s.recv(65536)' \
    "$dir/haproxy.sock" "$1"
}

all_up() {  # waits (at most 10 s) until HAProxy sees every instance up
  python3 - "$dir/haproxy.sock" <<'PY'
import socket, sys, time
end = time.monotonic() + 10
while time.monotonic() < end:
    s = socket.socket(socket.AF_UNIX)
    s.connect(sys.argv[1])
    s.sendall(b"show stat\n")
    data = b""
    while True:
        b = s.recv(65536)
        if not b:
            break
        data += b
    rows = [l.split(",") for l in data.decode().splitlines() if l.startswith("kdx,s")]
    if rows and all(r[17] == "UP" for r in rows):
        sys.exit(0)
    time.sleep(0.05)
sys.exit("HAProxy did not see every instance up")
PY
}

run() {  # case url -> "case calls/s p50 p99"
  "$build/tests/load/kdx_load" --url "$2" --key-file "$dir/key.txt" --threads "$threads" \
    --calls "$calls" --op check --keep-alive |
    python3 -c 'import json,sys; r=json.load(sys.stdin); assert r["failed"] == 0, r
print("%-12s %9.0f %8.3f %8.3f" % (sys.argv[1], r["ok"] / (r["wall_ms"] / 1000), r["p50_ms"], r["p99_ms"]))' "$1"
}

echo "threads $threads, calls per thread $calls, rounds $rounds"
echo "case          calls/s   p50 ms   p99 ms"
results=$(
  for ((i = 0; i < rounds; i++)); do
    run direct "$direct"
    admin "set server kdx/s2 state maint"
    admin "set server kdx/s3 state maint"
    run haproxy-1 "$balancer"
    admin "set server kdx/s2 state ready"
    admin "set server kdx/s3 state ready"
    all_up
    run haproxy-3 "$balancer"
  done
)
echo "$results"
echo "medians:"
python3 -c '
import statistics, sys
rows = {}
for line in sys.stdin:
    c, *v = line.split()
    rows.setdefault(c, []).append([float(x) for x in v])
for c, vs in rows.items():
    print("%-12s %9.0f %8.3f %8.3f" % (c, *[statistics.median(x[i] for x in vs) for i in range(3)]))
' <<<"$results"
