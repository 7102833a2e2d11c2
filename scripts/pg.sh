#!/usr/bin/env bash
# A private PostgreSQL cluster on 127.0.0.1 for the tests, at a port chosen at run time.
# The service's role kdx is an ordinary one that owns its database kdx_test (the service
# refuses a data name whose role is a superuser); the superuser postgres is reachable with
# trust authentication for the tests that need one.
#   source scripts/pg.sh start   -> exports KDX_TEST_PG_URI, KDX_TEST_PG_DIR
#   bash scripts/pg.sh stop DIR
set -euo pipefail

pg_bin() {
  local v
  v=$(ls /usr/lib/postgresql | sort -V | tail -n 1)
  echo "/usr/lib/postgresql/$v/bin"
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

as_pg() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

pg_start() {
  local bin dir port
  bin=$(pg_bin)
  dir=$(mktemp -d /tmp/kdx-pg.XXXXXX)
  chmod 755 "$dir"
  [ "$(id -u)" -eq 0 ] && chown postgres: "$dir"
  port=$(free_port)
  as_pg "$bin/initdb" -D "$dir/data" -U postgres -A trust --no-sync >"$dir/initdb.log" 2>&1
  as_pg "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
    -o "-p $port -k $dir -c listen_addresses=127.0.0.1 -c fsync=off" start >/dev/null
  as_pg "$bin/psql" -h 127.0.0.1 -p "$port" -U postgres -qAt \
    -c "create role kdx login password 'kdx'" -c "create database kdx_test owner kdx" >/dev/null
  export KDX_TEST_PG_URI="postgresql://kdx:kdx@127.0.0.1:$port/kdx_test"
  export KDX_TEST_PG_DIR="$dir"
}

pg_stop() {
  local dir=$1
  [ -d "$dir/data" ] || return 0
  as_pg "$(pg_bin)/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1 || true
  rm -rf "$dir"
}

case "${1:-}" in
  start) pg_start ;;
  stop) pg_stop "${2:?directory}" ;;
  *) echo "usage: source scripts/pg.sh start | bash scripts/pg.sh stop DIR" >&2; return 2 2>/dev/null || exit 2 ;;
esac
