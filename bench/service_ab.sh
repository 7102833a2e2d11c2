#!/usr/bin/env bash
# Two builds of kdx-dataservice side by side in one run: the same client (kdx_load) makes
# the same calls against each, the two taking turns ROUNDS times so that the machine's
# other work falls on both alike. Cases: CheckConnection and a one-row GetDataset on a kept
# connection, a whole 100k-row GetDataset, and a 1M-row ReadRows (a streamed answer), on a
# SQLite table of 6 columns.
#
#   bench/service_ab.sh BEFORE_SERVICE AFTER_SERVICE [KDX_LOAD]
#   ROUNDS=5 bench/service_ab.sh /tmp/before/kdx-dataservice build/release/server/kdx-dataservice
#   ONLY=stream bench/service_ab.sh ...      (only the cases whose name matches the pattern)
#
# KDX_LOAD defaults to build/release/tests/load/kdx_load. Prints one line per case, build
# and round (p50 and max in ms), then the medians of the p50s per case and build.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
before=$(realpath "${1:?BEFORE_SERVICE}")
after=$(realpath "${2:?AFTER_SERVICE}")
load=$(realpath "${3:-$root/build/release/tests/load/kdx_load}")
rounds=${ROUNDS:-3}
only=${ONLY:-.}

dir=$(mktemp -d /tmp/kdx-ab.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

(umask 077; od -An -N16 -tx1 /dev/urandom | tr -d ' \n' >"$dir/key.txt")
sqlite3 "$dir/bench.db" <<'SQL'
create table t(id integer primary key, a integer, b real, c text, d text, e integer);
with recursive n(i) as (select 1 union all select i + 1 from n where i < 1000000)
insert into t select i, i * 7, i / 3.0, 'name ' || i, printf('%08d', i), i % 97 from n;
SQL

start() {  # start NAME BINARY: runs the service, sets url_NAME
  local name=$1 bin=$2
  mkdir -p "$dir/$name"
  "$bin" --listen 127.0.0.1:0 --key-file "$dir/key.txt" --data-dir "$dir/$name" \
    --data "bench=sqlite:$dir/bench.db" --log-level warn >"$dir/$name.out" 2>"$dir/$name.err" &
  pids+=($!)
  for _ in $(seq 200); do grep -q '^listening on ' "$dir/$name.out" && break; sleep 0.05; done
  printf -v "url_$name" '%s' "$(sed -n 's/^listening on //p' "$dir/$name.out")"
}
start before "$before"
start after "$after"

cases=(
  "check|--op check --keep-alive --calls 2000"
  "one-row|--op row --keep-alive --calls 2000"
  "whole-100k|--op fetch --keep-alive --calls 5 --sql select_*_from_t_where_id<=100000"
  "stream-1M|--op stream --keep-alive --calls 2 --sql select_*_from_t"
)

results=$dir/results.txt
for round in $(seq "$rounds"); do
  for c in "${cases[@]}"; do
    name=${c%%|*}
    args=${c#*|}
    [[ $name =~ $only ]] || continue
    for build in before after; do
      url_var="url_$build"
      # Arguments are split on spaces; an SQL text writes its spaces as '_'.
      read -ra argv <<<"$args"
      for i in "${!argv[@]}"; do argv[$i]=${argv[$i]//_/ }; done
      out=$("$load" --url "${!url_var}" --key-file "$dir/key.txt" --data bench "${argv[@]}")
      p50=$(python3 -c 'import json,sys; d=json.loads(sys.argv[1]); assert d["failed"]==0, d; print(d["p50_ms"], d["max_ms"])' "$out")
      echo "$name $build round $round p50_ms/max_ms $p50"
      echo "$name $build ${p50%% *}" >>"$results"
    done
  done
done

echo "== medians of p50 (ms)"
python3 - "$results" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    name, build, p50 = line.split()
    rows.setdefault(name, {}).setdefault(build, []).append(float(p50))
for name, builds in rows.items():
    b, a = statistics.median(builds["before"]), statistics.median(builds["after"])
    print(f"{name:12} before {b:10.3f}  after {a:10.3f}  after/before {a / b:5.2f}")
PY
