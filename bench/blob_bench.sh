#!/usr/bin/env bash
# A large file written into a field through the reference service and read back, with the
# figures each way: throughput, the time the fixed pauses account for (15 ms per chunk
# sent, 10 ms per piece read), the time beyond them set against the raw cost of the
# envelope in the client's cipher (zstd + Blowfish-CBC + HMAC, or zstd + AES-256-GCM;
# sealing and opening) on the same bytes measured in the same run, and the client's peak
# memory above its idle resident set.
#
# Usage: bench/blob_bench.sh [BUILD_DIR] [BYTES] [sqlite|pg] [blowfish|aes-256-gcm]
#   BUILD_DIR  a build with -DKDX_BUILD_BENCHMARKS=ON (configured as Release and built
#              when the two programs are missing; default build-bench)
#   BYTES      file size; default the largest field the backend stores, just under
#              1 GiB: 999,934,464 bytes on SQLite (its 10^9-byte value limit less the
#              service's 64 KiB reserve), 1,073,676,288 on PostgreSQL (1 GiB less 64 KiB).
#              A field of a full GiB cannot make the round trip in any case: GetBlobLength
#              reports twice the byte size in a 32-bit Integer, so 2^30 - 1 bytes is the
#              most a reader can be told about.
#   backend    sqlite (default) or pg (KDX_TEST_PG_URI, or a private cluster started by
#              scripts/pg.sh for the run)
#   cipher     the envelopes of the client's calls and of the raw cost: blowfish (version 1,
#              the default) or aes-256-gcm (version 2); KDX_BENCH_CIPHER when not given.
#              Goal for the time beyond the pauses: at most 2x the raw cost with Blowfish,
#              1.5x with AES-256-GCM.
# The service runs as its own process on 127.0.0.1 at a port the system picks, so the
# client's memory figure is the client's alone.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
bytes=${2:-}
backend=${3:-sqlite}
cipher=${4:-${KDX_BENCH_CIPHER:-blowfish}}
case "$cipher" in
  blowfish | aes-256-gcm) ;;
  *) echo "cipher must be blowfish or aes-256-gcm" >&2; exit 2 ;;
esac

if [ ! -x "$build/bench/blob_transfer_bench" ] || [ ! -x "$build/server/kdx-dataservice" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKDX_BUILD_BENCHMARKS=ON \
    >/dev/null
  ninja -C "$build" -j2 blob_transfer_bench kdx-dataservice
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kdx-blob-bench.XXXXXX")
service_pid=""
pg_dir=""
cleanup() {
  if [ -n "$service_pid" ]; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  if [ -n "$pg_dir" ]; then bash "$root/scripts/pg.sh" stop "$pg_dir"; fi
  rm -rf "$work"
}
trap cleanup EXIT

blob_type=BLOB
case "$backend" in
  sqlite)
    uri="sqlite:$work/bench.db"
    bytes=${bytes:-999934464}
    ;;
  pg)
    if [ -z "${KDX_TEST_PG_URI:-}" ]; then
      # shellcheck source=/dev/null
      source "$root/scripts/pg.sh" start
      pg_dir=$KDX_TEST_PG_DIR
    fi
    uri=$KDX_TEST_PG_URI
    blob_type=BYTEA
    bytes=${bytes:-1073676288}
    ;;
  *) echo "backend must be sqlite or pg" >&2; exit 2 ;;
esac

"$build/server/kdx-dataservice" --listen 127.0.0.1:0 --data "bench=$uri" --data-dir "$work" \
  --log-level warn >"$work/service.out" 2>"$work/service.err" &
service_pid=$!
url=""
for _ in $(seq 1 100); do
  url=$(sed -n 's/^listening on //p' "$work/service.out")
  [ -n "$url" ] && break
  kill -0 "$service_pid" 2>/dev/null || { cat "$work/service.err" >&2; exit 1; }
  sleep 0.1
done
[ -n "$url" ] || { echo "the service did not start" >&2; exit 1; }

echo "blob round trip: $bytes bytes, backend $backend, cipher $cipher, service $url"
KDX_BENCH_URL=$url KDX_BENCH_DATA=bench KDX_BENCH_BLOB_BYTES=$bytes KDX_BENCH_DIR=$work \
  KDX_BENCH_BLOB_TYPE=$blob_type KDX_BENCH_CIPHER=$cipher "$build/bench/blob_transfer_bench" --benchmark_counters_tabular=true \
  --benchmark_out="$work/result.json" --benchmark_out_format=json >/dev/null

service_peak_kib=$(awk '/^VmHWM:/ {print $2}' "/proc/$service_pid/status" 2>/dev/null || echo 0)

python3 - "$work/result.json" "$service_peak_kib" <<'EOF'
import json, sys
run = json.load(open(sys.argv[1]))["benchmarks"][0]
if run.get("error_occurred"):
    sys.exit("benchmark failed: " + run.get("error_message", "?"))
raw = run["raw_envelope_s"]
aes = run.get("aes", 0) == 1
what = "zstd + AES-256-GCM" if aes else "zstd + Blowfish-CBC + HMAC"
goal = 1.5 if aes else 2
for way in ("write", "read"):
    total = run[way + "_pause_s"] + run[way + "_beyond_s"]
    print(f"{way:5}: {run[way + '_MBps']:7.1f} MB/s  {total:6.1f} s  "
          f"(fixed pauses {run[way + '_pause_s']:5.1f} s, beyond them "
          f"{run[way + '_beyond_s']:5.1f} s = {run[way + '_ratio']:.2f} x raw envelope cost; "
          f"client CPU {run[way + '_client_cpu_s']:.1f} s)")
print(f"write: last chunk call (the service stores the staged value) {run['write_last_call_s']:.1f} s; "
      f"median call: write {run['write_median_call_ms']:.1f} ms, read {run['read_median_call_ms']:.1f} ms")
print(f"raw envelope cost on the same bytes ({what}, seal + open, 1 MiB messages): {raw:.1f} s")
print(f"client peak memory above idle: {run['peak_above_idle_MiB']:.1f} MiB")
print(f"service peak resident set: {int(sys.argv[2]) / 1024:.0f} MiB")
ok = (run["write_ratio"] <= goal and run["read_ratio"] <= goal
      and run["peak_above_idle_MiB"] < 64)
print(f"goals (beyond pauses <= {goal:g} x raw cost each way, client peak < 64 MiB above idle):",
      "met" if ok else "NOT met")
EOF
