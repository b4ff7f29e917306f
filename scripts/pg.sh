#!/usr/bin/env bash
# A private PostgreSQL 15 for a folder of the checkout, on a free loopback port.
#   pg.sh start DIR [PORT]  -> prints the port (a free one unless PORT is given); DIR/port holds it too
#   pg.sh stop DIR
# As root the server runs as the postgres user. When that user cannot reach DIR (a checkout in
# a home folder of mode 700), the cluster, its socket and its log live in a folder of its own
# under /var/tmp, named after DIR, and DIR/data points there.
set -euo pipefail
cmd="$1"
dir="$(mkdir -p "$2" && cd "$2" && pwd)"
bin=/usr/lib/postgresql/15/bin

as_pg() {
  # From /, since the postgres user may not be able to enter the current folder.
  if [[ "$(id -u)" == 0 ]]; then (cd / && runuser -u postgres -- "$@"); else "$@"; fi
}

free_port() {
  python3 - <<'PY' 2>/dev/null || shuf -i 20000-45000 -n 1
import socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()
PY
}

# Where the server keeps its files: DIR itself, or the folder under /var/tmp.
server_home() {
  if [[ "$(id -u)" != 0 ]] || as_pg test -w "$dir" -a -x "$dir"; then
    echo "$dir"
    return
  fi
  local home
  home="/var/tmp/zelvora-pg-$(printf '%s' "$dir" | sha256sum | cut -c1-16)"
  # Made by the postgres user itself, so root never follows a link someone else planted.
  as_pg mkdir -p -m 700 "$home"
  if [[ -L "$home" || ! -d "$home" || "$(stat -c %U "$home")" != postgres ]]; then
    echo "pg.sh: $home is not a folder of the postgres user" >&2
    exit 1
  fi
  [[ -e "$dir/data" && ! -L "$dir/data" ]] || ln -sfn "$home/data" "$dir/data"
  echo "$home"
}

case "$cmd" in
  start)
    if [[ "$(id -u)" == 0 ]]; then chown postgres "$dir"; fi
    home="$(server_home)"
    data="$home/data"
    if [[ ! -f "$data/PG_VERSION" ]]; then
      as_pg "$bin/initdb" -D "$data" -U postgres --auth=trust -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log"
    fi
    if [[ -f "$data/postmaster.pid" ]] && as_pg "$bin/pg_ctl" -D "$data" status >/dev/null 2>&1; then
      cat "$dir/port"
      exit 0
    fi
    port="${3:-$(free_port)}"
    echo "$port" >"$dir/port"
    # In a session of its own: a Ctrl+C meant for the server in front of it must not stop the
    # database under it; whoever started it stops it.
    as_pg setsid -w "$bin/pg_ctl" -D "$data" -l "$home/server.log" -w -t 60 start \
      -o "-p $port -k $home -c listen_addresses=127.0.0.1 -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=300" >/dev/null
    echo "$port"
    ;;
  stop)
    data="$(server_home)/data"
    if [[ -f "$data/postmaster.pid" ]]; then
      as_pg "$bin/pg_ctl" -D "$data" -m fast -w stop >/dev/null 2>&1 || true
    fi
    ;;
  *)
    echo "usage: pg.sh start|stop DIR" >&2
    exit 2
    ;;
esac
