#!/usr/bin/env bash
# Peak memory of a C host (kdx_read_rows) and a C++ host (kdx::ReadRows) reading the same
# result of ROWS rows (default 1000000) from kdx-dataservice on SQLite, in the same run.
#   bench/host_rows_memory.sh BUILD_DIR [ROWS]
set -euo pipefail
build=${1:?usage: host_rows_memory.sh BUILD_DIR [ROWS]}
rows=${2:-1000000}
dir=$(mktemp -d)
service_pid=
cleanup() {
  [[ -n "$service_pid" ]] && kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT

key=00112233445566778899AABBCCDDEEFF
echo "$key" > "$dir/key.txt"
sqlite3 "$dir/rows.db" "create table t (n integer, name text);
  with recursive c(i) as (select 1 union all select i + 1 from c where i < $rows)
  insert into t select i, 'name ' || i from c;"
"$build/server/kdx-dataservice" --listen 127.0.0.1:0 --key-file "$dir/key.txt" \
  --data-dir "$dir" --data "rows=sqlite:$dir/rows.db" --log-level warn > "$dir/out" 2> "$dir/log" &
service_pid=$!
for _ in $(seq 1 500); do
  grep -q '^listening on ' "$dir/out" 2>/dev/null && break
  kill -0 "$service_pid" 2>/dev/null || { cat "$dir/log" >&2; exit 1; }
  sleep 0.02
done
url=$(sed -n 's/^listening on //p' "$dir/out")

for host in kdx-host-rows-c kdx-host-rows-cpp; do
  /usr/bin/time -v "$build/bench/$host" "$url" "$key" rows "select n, name from t" \
    > "$dir/$host.out" 2> "$dir/$host.time"
  peak=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$dir/$host.time")
  printf '%-20s %s  peak RSS %s KiB\n' "$host" "$(cat "$dir/$host.out")" "$peak"
done
