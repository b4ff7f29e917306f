#!/usr/bin/env bash
# `make run` stopped by a terminal's Ctrl+C (typed on a pseudo-terminal), by SIGINT to its whole
# process group without a terminal, or by a process manager's SIGTERM to make alone leaves
# nothing running: no server, PostgreSQL, s3rver or geocoding stand-in. It runs in a scratch
# copy of the checkout on ports of its own: with layout "open" in a folder the postgres user can
# enter, with "closed" (as root) in one it cannot, so that its PostgreSQL lives under /var/tmp.
# Only processes of its own runs are looked at or signalled: by session, ports and folders.
#   run_stop_test.sh SOURCE_DIR BUILD_DIR open|closed
set -euo pipefail
src="$1" build="$2" layout="$3"
base="$(mktemp -d /tmp/zv-run-stop.XXXXXX)"
chmod 755 "$base"
sessions=()
copies=()

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

# What still runs of a session, one "pid args" line each.
session_processes() { ps -e -o pid=,sid=,args= | awk -v s="$1" '$2 == s { $2 = ""; print }'; }
# Processes working in one of the folders (the server, its peers and PostgreSQL all do), one
# "pid args" line each.
folder_processes() {
  local f pid
  for f in "$@"; do
    find /proc/[0-9]*/cwd -maxdepth 0 \( -lname "$f" -o -lname "$f/*" \) -printf '%h\n' 2>/dev/null || true
  done | sed 's|^/proc/||' | sort -u | while read -r pid; do
    echo "$pid $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
  done
}
# Listening sockets on any of the ports.
listeners() {
  local p
  for p in "$@"; do ss -ltnH "sport = :$p"; done
}
# The folder of the copy's database cluster, wherever pg.sh put it.
pg_data() { readlink -f "$1/.local/pg-run/data"; }

# What a failed stop left, except PostgreSQL, which pg.sh stops.
kill_leftovers() {
  local sid pid copy
  for sid in "${sessions[@]}"; do
    for pid in $(session_processes "$sid" | awk '{ print $1 }'); do kill -KILL "$pid" 2>/dev/null || true; done
  done
  for copy in "${copies[@]}"; do
    for pid in $(folder_processes "$copy" | awk '$2 !~ /postgres/ { print $1 }'); do kill -KILL "$pid" 2>/dev/null || true; done
  done
}

finish() {
  local copy
  kill_leftovers
  for copy in "${copies[@]}"; do
    if [[ -d "$copy/.local/pg-run" ]]; then
      local data
      data="$(pg_data "$copy")"
      "$src/scripts/pg.sh" stop "$copy/.local/pg-run" || true
      [[ "$data" == /var/tmp/zelvora-pg-* ]] && rm -rf "$(dirname "$data")"
    fi
  done
  rm -rf "$base"
}
trap finish EXIT

# A copy of the checkout's files, sharing its installed node packages and its build.
make_copy() {
  local copy="$1"
  mkdir -p "$copy"
  (cd "$src" && git ls-files -z -co --exclude-standard | tar --null -T - --ignore-failed-read -cf - 2>/dev/null) |
    tar -C "$copy" -xf -
  for d in web tests/node; do
    rm -rf "${copy:?}/$d/node_modules"
    ln -s "$src/$d/node_modules" "$copy/$d/node_modules"
  done
  copies+=("$copy")
}

status=0
fail() {
  echo "FAIL: $*"
  status=1
}

# Starts make run in a session of its own, waits until both servers answer, stops it with the
# signal as given, and checks that nothing of it is left.
run_and_stop() {
  local copy="$1" how="$2"
  local pg s3 geo srv app
  pg="$(free_port)" s3="$(free_port)" geo="$(free_port)" srv="$(free_port)" app="$(free_port)"
  local log="$copy/run-$how.log"
  local env=(ZV_BUILD_DIR="$build" ZV_RUN_PG_PORT="$pg" ZV_RUN_S3_PORT="$s3" ZV_RUN_GEOCODER_PORT="$geo"
             RADAV__DATABASE_CONFIG__PORT="$pg" RADAV__S3_CONFIG__ENDPOINT="http://127.0.0.1:$s3"
             RADAV__MAPSCO_CONFIG__BASE_URL="http://127.0.0.1:$geo" RADAV__SERVER_CONFIG__PORT="$srv"
             SITE_ADDR="127.0.0.1:$app" NO_COLOR=1)
  local make_pid keys=""
  # Started in the background, a command ignores SIGINT unless it is given back, as a terminal would.
  if [[ "$how" == terminal-Ctrl+C ]]; then
    # make on a pseudo-terminal of its own, whose input we type into.
    mkfifo "$copy/keys"
    env --default-signal=INT,QUIT "${env[@]}" script -qfec "make -C '$copy' run" /dev/null <"$copy/keys" >"$log" 2>&1 &
    make_pid=$!
    exec {keys}>"$copy/keys"
  else
    env --default-signal=INT,QUIT "${env[@]}" setsid make -C "$copy" run </dev/null >"$log" 2>&1 &
    make_pid=$!
  fi
  sessions+=("$make_pid")
  local up=""
  for _ in $(seq 1 240); do
    if curl -fs -o /dev/null "http://127.0.0.1:$app/health" &&
      [[ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$srv/")" != 000 ]]; then
      up=1
      break
    fi
    kill -0 "$make_pid" 2>/dev/null || break
    sleep 0.5
  done
  if [[ -z "$up" ]]; then
    fail "$how: make run in $copy did not come up"
    tail -n 30 "$log"
    return
  fi
  local data
  data="$(pg_data "$copy")"
  case "$how" in
    terminal-Ctrl+C) printf '\003' >&"$keys" ;;
    group-INT) kill -INT -- "-$make_pid" ;;
    make-TERM) kill -TERM "$make_pid" ;;
  esac
  local ended=""
  for _ in $(seq 1 120); do
    if ! kill -0 "$make_pid" 2>/dev/null; then
      ended=1
      break
    fi
    sleep 0.5
  done
  if [[ -z "$ended" ]]; then
    fail "$how: make did not end within a minute"
    tail -n 20 "$log"
    kill_leftovers
  fi
  wait "$make_pid" || true
  if [[ -n "$keys" ]]; then
    exec {keys}>&-
    rm -f "$copy/keys"
  fi
  # A moment for the last exits to be reaped.
  local left="" listening=""
  for _ in $(seq 1 10); do
    left="$(session_processes "$make_pid"; folder_processes "$copy" "$data")"
    listening="$(listeners "$pg" "$s3" "$geo" "$srv" "$app")"
    [[ -z "$left$listening" ]] && break
    sleep 0.5
  done
  [[ -z "$left" ]] || fail "$how: processes of make run are left: $left"
  [[ -z "$listening" ]] || fail "$how: still listening: $listening"
  [[ ! -f "$data/postmaster.pid" ]] || fail "$how: $data/postmaster.pid is left"
  echo "$how in $copy: stopped, with data in $data"
}

if [[ "$layout" == closed && "$(id -u)" != 0 ]]; then
  echo "only root runs PostgreSQL as another user: nothing to check"
  exit 0
fi
copy="$base/$layout/zelvora"
make_copy "$copy"
# The postgres user cannot enter a folder of mode 700: pg.sh keeps the cluster under /var/tmp.
[[ "$layout" == closed ]] && chmod 700 "$base/$layout"
for how in terminal-Ctrl+C group-INT make-TERM; do run_and_stop "$copy" "$how"; done
if [[ "$layout" == closed && "$(pg_data "$copy")" != /var/tmp/zelvora-pg-* ]]; then
  fail "the closed copy's cluster is not under /var/tmp"
fi
exit "$status"
