#!/usr/bin/env bash
# Three kdx-dataservice instances behind HAProxy on loopback, sharing a private PostgreSQL
# (scripts/pg.sh) as their data name "db" and as their state database.
#
#   scripts/cluster.sh start [SERVICE]    -> prints "balancer URL", "dir DIR", "instance N URL"
#   scripts/cluster.sh restart DIR N      -> takes instance N out of the balancer, stops it
#                                            after its calls (SIGTERM), starts it again on
#                                            its port and puts it back once it is up
#   scripts/cluster.sh up DIR N           -> starts instance N again (after a kill)
#   scripts/cluster.sh stop DIR [LOGS]    -> stops HAProxy, the instances and PostgreSQL;
#                                            with LOGS, first copies the instances' and
#                                            HAProxy's logs there (DIR itself is removed)
#
# Ports are chosen at run time; everything listens on 127.0.0.1 and runs as the calling
# user in the foreground of its own process (no daemon, no system service). DIR holds the
# key file (key.txt), each instance's log (instance-N.log), pid and port, HAProxy's
# generated config, its admin socket and its log, and the PostgreSQL cluster.
# SERVICE defaults to $KDX_SERVICE, else build/release/server/kdx-dataservice. The instances
# log at $KDX_CLUSTER_LOG_LEVEL (default info: a line per call).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
instances=3

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# Sends one command to HAProxy's admin socket and prints the answer.
admin() {
  python3 - "$1/haproxy.sock" "$2" <<'EOF'
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.sendall((sys.argv[2] + "\n").encode())
out = b""
while True:
    b = s.recv(65536)
    if not b:
        break
    out += b
sys.stdout.write(out.decode())
EOF
}

# Polls (every 50 ms, at most $3 seconds) until the command $2 succeeds.
wait_for() {
  local what=$1 cond=$2 limit=$3 i
  for ((i = 0; i < limit * 20; i++)); do
    if eval "$cond"; then return 0; fi
    sleep 0.05
  done
  echo "cluster.sh: gave up waiting for $what" >&2
  return 1
}

start_instance() {
  local dir=$1 n=$2 service port
  service=$(cat "$dir/service")
  port=$(cat "$dir/instance-$n.port")
  : >"$dir/instance-$n.out"
  "$service" --config "$dir/kdx.toml" --listen "127.0.0.1:$port" --key-file "$dir/key.txt" \
    --data-dir "$dir/instance-$n" --data "db=$(cat "$dir/data.uri")" \
    --state "$(cat "$dir/state.uri")" --log-level "$(cat "$dir/log_level")" \
    --instance-name "s$n" \
    >>"$dir/instance-$n.out" 2>>"$dir/instance-$n.log" &
  echo $! >"$dir/instance-$n.pid"
  wait_for "instance $n to listen" "grep -q '^listening on ' '$dir/instance-$n.out'" 30
}

server_state() {  # UP, DOWN, MAINT... of server sN in HAProxy's view
  admin "$1" "show stat" | awk -F, -v s="s$2" '$1 == "kdx" && $2 == s { print $18 }'
}

server_sessions() {  # requests HAProxy has on server sN now
  admin "$1" "show stat" | awk -F, -v s="s$2" '$1 == "kdx" && $2 == s { print $5 }'
}

cluster_start() {
  local service=${1:-${KDX_SERVICE:-$root/build/release/server/kdx-dataservice}}
  [ -x "$service" ] || { echo "cluster.sh: no kdx-dataservice at $service" >&2; exit 2; }
  command -v haproxy >/dev/null || { echo "cluster.sh: haproxy is not installed (scripts/setup.sh)" >&2; exit 2; }
  # shellcheck source=scripts/pg.sh
  source "$root/scripts/pg.sh" start
  local dir=$KDX_TEST_PG_DIR n port
  echo "$(cd "$(dirname "$service")" && pwd)/$(basename "$service")" >"$dir/service"
  echo "$KDX_TEST_PG_URI" >"$dir/data.uri"
  local pg_port=${KDX_TEST_PG_URI##*:}
  pg_port=${pg_port%%/*}
  local bin
  bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)
  # Owned by the service's ordinary role, as its data database is.
  "$bin/psql" -h 127.0.0.1 -p "$pg_port" -U postgres -d kdx_test -qAt \
    -c "create database kdx_state owner kdx" >/dev/null
  echo "postgresql://kdx:kdx@127.0.0.1:$pg_port/kdx_state" >"$dir/state.uri"
  echo "${KDX_CLUSTER_LOG_LEVEL:-info}" >"$dir/log_level"
  openssl rand -hex 16 >"$dir/key.txt"
  chmod 600 "$dir/key.txt"
  # Short owner timeout and idle period, so that what a killed instance leaves is settled
  # within seconds; every call logged (info) so that tests see where each one landed.
  cat >"$dir/kdx.toml" <<EOF
[limits]
workers = 4
job_workers = 2
job_owner_timeout_ms = 2000
upload_idle_ms = 3000
EOF
  for ((n = 1; n <= instances; n++)); do
    mkdir -p "$dir/instance-$n"
    free_port >"$dir/instance-$n.port"
    start_instance "$dir" "$n"
  done
  port=$(free_port)
  echo "$port" >"$dir/haproxy.port"
  {
    cat <<EOF
global
  maxconn 4096
  stats socket $dir/haproxy.sock mode 600 level admin
  log stdout format raw local0 info

defaults
  mode http
  log global
  option httplog
  timeout connect 2s
  timeout client 120s
  timeout server 120s
  # A request that cannot be connected is tried again on another instance; one that
  # reached an instance is never sent twice.
  retries 3
  option redispatch 1
  # A fresh connection to an instance for every request: a request is never written on
  # an idle connection that an instance killed or stopping has closed.
  option http-server-close

frontend kdx_front
  bind 127.0.0.1:$port
  default_backend kdx

backend kdx
  balance roundrobin
  option httpchk GET /
  http-check expect status 404
  default-server check inter 200ms fall 2 rise 1
  # A transaction lives on the instance that began it: its calls carry that instance's
  # name (--instance-name) in the KDX-Instance header and go there while it is up. When
  # it is down the call is balanced like any other, and the instance it reaches answers
  # "transaction lost". Calls without the header are balanced as they come.
EOF
    for ((n = 1; n <= instances; n++)); do
      echo "  use-server s$n if { req.hdr(KDX-Instance) -m str s$n }"
    done
    for ((n = 1; n <= instances; n++)); do
      echo "  server s$n 127.0.0.1:$(cat "$dir/instance-$n.port")"
    done
  } >"$dir/haproxy.cfg"
  haproxy -f "$dir/haproxy.cfg" -db >"$dir/haproxy.log" 2>&1 &
  echo $! >"$dir/haproxy.pid"
  for ((n = 1; n <= instances; n++)); do
    wait_for "HAProxy to see instance $n up" "[ \"\$(server_state '$dir' $n 2>/dev/null)\" = UP ]" 30
  done
  echo "balancer http://127.0.0.1:$port/BIN"
  echo "dir $dir"
  for ((n = 1; n <= instances; n++)); do
    echo "instance $n http://127.0.0.1:$(cat "$dir/instance-$n.port")/BIN"
  done
}

stop_pid() {  # SIGTERM, then wait for the process to end
  local pidfile=$1 pid
  [ -f "$pidfile" ] || return 0
  pid=$(cat "$pidfile")
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    wait_for "process $pid to end" "! kill -0 $pid 2>/dev/null" 60 || kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$pidfile"
}

cluster_restart() {
  local dir=$1 n=$2
  admin "$dir" "set server kdx/s$n state maint" >/dev/null
  wait_for "instance $n to finish its calls" "[ \"\$(server_sessions '$dir' $n)\" = 0 ]" 60
  stop_pid "$dir/instance-$n.pid"
  start_instance "$dir" "$n"
  admin "$dir" "set server kdx/s$n state ready" >/dev/null
  wait_for "HAProxy to see instance $n up" "[ \"\$(server_state '$dir' $n)\" = UP ]" 30
}

cluster_up() {
  local dir=$1 n=$2
  start_instance "$dir" "$n"
  wait_for "HAProxy to see instance $n up" "[ \"\$(server_state '$dir' $n)\" = UP ]" 30
}

cluster_stop() {
  local dir=$1 logs=${2:-} n f
  [ -d "$dir" ] || return 0
  stop_pid "$dir/haproxy.pid"
  for ((n = 1; n <= instances; n++)); do stop_pid "$dir/instance-$n.pid"; done
  # After the instances have ended, so that what they write at exit is in the copies.
  if [ -n "$logs" ]; then
    mkdir -p "$logs"
    for f in "$dir"/instance-*.log "$dir"/instance-*.out "$dir"/haproxy.log; do
      [ -f "$f" ] && cp "$f" "$logs"/
    done
  fi
  bash "$root/scripts/pg.sh" stop "$dir"
}

case "${1:-}" in
  start) cluster_start "${2:-}" ;;
  restart) cluster_restart "${2:?directory}" "${3:?instance number}" ;;
  up) cluster_up "${2:?directory}" "${3:?instance number}" ;;
  stop) cluster_stop "${2:?directory}" "${3:-}" ;;
  *) echo "usage: scripts/cluster.sh start [SERVICE] | restart DIR N | up DIR N | stop DIR [LOGS]" >&2; exit 2 ;;
esac
