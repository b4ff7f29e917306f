# Sourced by the load scripts that drive servers of their own in rounds: the wrk settings
# ROUNDS (3), WRK_THREADS (2), WRK_CONNECTIONS (64), WRK_DURATION (5s) and SERVER_THREADS
# (processors), a work folder with the private PostgreSQL's place `pg_dir` in it, and `pids`:
# every process added there is stopped, then the database, and the folder goes, on exit.
rounds="${ROUNDS:-3}"
wrk_threads="${WRK_THREADS:-2}"
wrk_connections="${WRK_CONNECTIONS:-64}"
wrk_duration="${WRK_DURATION:-5s}"
server_threads="${SERVER_THREADS:-$(nproc)}"
work="$(mktemp -d)"
chmod 755 "$work"  # the private PostgreSQL runs as its own user
pg_dir="$work/pg"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  "$root/scripts/pg.sh" stop "$pg_dir" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
