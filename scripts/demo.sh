#!/usr/bin/env bash
# The main job: builds kdx and kdx-dataservice (Release, in build/demo), starts the service
# on its embedded SQLite demo database at a loopback port chosen at run time, in a
# temporary folder, and shows the command-line client at work: a query as a table, a
# large field round trip through files, a data pump and a server-side job. The service is
# stopped and the folder removed on every way out.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/setup.sh

echo "== building the library, kdx, kdx-dataservice and kdx-wire (build/demo)"
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DKDX_BUILD_TESTS=OFF >/dev/null
cmake --build build/demo -j "$(nproc)" --target kdxserviceif kdx kdx-dataservice kdx-wire

work=$(mktemp -d)
service_pid=""
cleanup() {
  if [ -n "$service_pid" ] && kill -0 "$service_pid" 2>/dev/null; then
    kill "$service_pid"
    wait "$service_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# A key of this run only, shared through a file (never on a command line).
od -An -N16 -tx1 /dev/urandom | tr -d ' \n' >"$work/key.txt"
chmod 600 "$work/key.txt"

echo "== starting kdx-dataservice (SQLite demo database in $work)"
"$root/build/demo/server/kdx-dataservice" --listen 127.0.0.1:0 --key-file "$work/key.txt" \
  --data-dir "$work" >"$work/service.out" 2>"$work/service.log" &
service_pid=$!
for _ in $(seq 100); do
  grep -q '^listening on ' "$work/service.out" 2>/dev/null && break
  kill -0 "$service_pid" 2>/dev/null || { cat "$work/service.log" >&2; exit 1; }
  sleep 0.1
done
url=$(sed -n 's/^listening on //p' "$work/service.out")
[ -n "$url" ] || { echo "kdx-dataservice did not start" >&2; cat "$work/service.log" >&2; exit 1; }
echo "service at $url"

export KDX_URL="$url"
kdx() { "$root/build/demo/tools/kdx/kdx" --key-file "$work/key.txt" "$@"; }
# Shows a command as a user would type it, then runs it.
show() {
  local line='$ kdx' arg
  for arg in "$@"; do
    if [[ $arg =~ ^[A-Za-z0-9_./:,=@+-]+$ ]]; then
      line+=" $arg"
    else
      line+=" '${arg//\'/\'\\\'\'}'"
    fi
  done
  printf '\n%s\n' "$line"
  kdx "$@"
}

echo
echo "== the client at work (kdx --url $url --key-file KEYFILE ...)"
show connect
show dbs
show tables demo
show query demo "select id, name, city, balance, active from customers order by id"
show query demo "select * from customer_totals order by total desc" --format json

echo
echo "== a large field: a text file and a 3 MB binary file, into the service and back"
printf 'Notes on Ada Lovelace\nFirst programmer.\n' >"$work/notes.txt"
head -c 3000000 /dev/urandom >"$work/photo.bin"
show blob put demo customers id 1 notes "$work/notes.txt"
show blob get demo customers id 1 notes "$work/notes-back.txt"
show blob put --binary demo customers id 2 photo "$work/photo.bin"
show blob get --binary demo customers id 2 photo "$work/photo-back.bin"
cmp "$work/notes.txt" "$work/notes-back.txt"
cmp "$work/photo.bin" "$work/photo-back.bin"
echo "round trips: both files came back identical"

echo
echo "== a data pump: the service copies rows from one table into another"
show exec demo "create table customer_cities (id integer, city varchar(40))"
show pump demo demo "select id, city from customers" customer_cities \
  --source-fields id,city --dest-fields id,city
show query demo "select * from customer_cities order by id"

echo
echo "== a server-side job, started, polled until it ends, and its result"
show exec demo "create table order_summary (item varchar(80), amount real)"
request="INTO order_summary SELECT item, quantity * price AS amount FROM orders"
printf "\n\$ kdx job start external demo demo reader '%s'\n" "$request"
job=$(KDX_JOB_PASSWORD=unused kdx job start external demo demo reader "$request")
echo "$job"
show job wait external "$job"
show query demo "select * from order_summary order by amount desc"

echo
echo "== the shell, fed from a pipe"
printf '\n$ printf ".tables\\nselect count(*) as orders from orders\\n" | kdx shell demo\n'
printf '.tables\nselect count(*) as orders from orders\n' | kdx shell demo

echo
echo "== done: the service stops now. See README.md and docs/ for more."
