#!/usr/bin/env bash
# "/health" on App server under wrk against pgbench -M prepared "SELECT 1" on the same database,
# and against bench/pages/pages_peer's "/health" (a bare Beast server with one libpq connection per
# client connection, running the same statement and sending the same answer), in short alternating
# rounds so that every side sees the same machine load; every round is printed with the load
# average at its start.
#   bench/http/health_rounds.sh [BUILD_DIR]
# Settings: ROUNDS (5), WRK_THREADS (2), WRK_CONNECTIONS (64), WRK_DURATION (5s),
# PERF_OUT (records the server with perf into that file during the first wrk round; PERF_EVENTS,
# for instance "-c 1 -e sched:sched_switch", replaces the default call-graph sampling).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-${ZV_BUILD_DIR:-$root/build}}"
ROUNDS="${ROUNDS:-5}"
# shellcheck source=bench/support/rounds_work.sh
source "$root/bench/support/rounds_work.sh"
pool_size="$(( $(nproc) * 2 ))"

# shellcheck source=bench/support/ports.sh
source "$root/bench/support/ports.sh"
load() { cut -d' ' -f1 /proc/loadavg; }

# shellcheck source=bench/http/site_peers.sh
source "$root/bench/http/site_peers.sh"
start_site_peers "$root" "$build" "$work"
mkdir -p "$work/static"
app_port="$(free_port)"
cd "$root"
"${site_env[@]}" LOG_FILTER=warn \
  RADAV__SERVER_CONFIG__PORT="$(free_port)" SITE_ADDR="127.0.0.1:$app_port" "$build/zelvora" >"$work/server.log" 2>&1 &
server_pid=$!
pids+=("$server_pid")
wait_for_port "$app_port"
[[ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$app_port/health")" == 200 ]] || {
  echo "/health did not answer 200" >&2
  cat "$work/server.log" >&2
  exit 1
}
echo "SELECT 1;" >"$work/select1.sql"

peer_port="$(free_port)"
"$build/bench/pages/pages_peer" --port "$peer_port" --threads "$(nproc)" \
  --pg "host=127.0.0.1 port=$pg_port user=postgres dbname=zelvora" >"$work/peer.log" 2>&1 &
peer_pid=$!
pids+=("$peer_pid")
wait_for_port "$peer_port"
# Both sides must send the same answer, or the comparison says nothing.
answer() { curl -s -D - -o /dev/null "http://127.0.0.1:$1/health" | tr -d '\r' | grep -vi '^date:'; }
if [[ "$(answer "$app_port")" != "$(answer "$peer_port")" ]]; then
  echo "the peer's /health answer differs from the site's:" >&2
  diff <(answer "$app_port") <(answer "$peer_port") >&2 || true
  exit 1
fi

# shellcheck source=bench/support/wrk_cpu.sh
source "$root/bench/support/wrk_cpu.sh"
# wrk_rate [PORT PID]: requests/s, then the server's CPU microseconds per request.
wrk_rate() {
  wrk_cpu "${2:-$server_pid}" "$work/last.wrk" -t"$wrk_threads" -c"$wrk_connections" -d"$wrk_duration" \
    "http://127.0.0.1:${1:-$app_port}/health"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
pgbench_rate() {
  local out
  out="$(pgbench -n -M prepared -h 127.0.0.1 -p "$pg_port" -U postgres -c "$1" -j "$wrk_threads" \
         -T "${wrk_duration%s}" -f "$work/select1.sql" zelvora 2>&1)" || true
  awk -F'= ' '/^tps/ {split($2, a, " "); print a[1]; exit}' <<<"$out"
  grep -q '^tps' <<<"$out" || echo "pgbench -c $1: $(tail -3 <<<"$out")" >&2
}

wrk_rate >/dev/null  # warm-up: the pool opens its connections
wrk_rate "$peer_port" "$peer_pid" >/dev/null
echo "health and peer: requests/s and the server's CPU microseconds per request"
printf '%-6s %8s %18s %18s %16s %16s %8s %8s %8s\n' round load health peer "pgbench -c$wrk_connections" \
  "pgbench -c$pool_size" ratio "ratio-c$pool_size" "ratio-peer"
for round in $(seq 1 "$rounds"); do
  l="$(load)"
  if [[ "$round" == 1 && -n "${PERF_OUT:-}" ]]; then
    # shellcheck disable=SC2086
    perf record ${PERF_EVENTS:--F 999 --call-graph dwarf,16384} -o "$PERF_OUT" -p "$server_pid" -- sleep "${wrk_duration%s}" \
      >/dev/null 2>&1 &
    perf_pid=$!
    read -r h hcpu <<<"$(wrk_rate)"
    wait "$perf_pid" || true
  else
    read -r h hcpu <<<"$(wrk_rate)"
  fi
  read -r b bcpu <<<"$(wrk_rate "$peer_port" "$peer_pid")"
  p="$(pgbench_rate "$wrk_connections")"
  q="$(pgbench_rate "$pool_size")"
  printf '%-6s %8s %18s %18s %16s %16s %8s %8s %8s\n' "$round" "$l" "$h/$hcpu" "$b/$bcpu" "$p" "$q" \
    "$(ratio "$h" "$p")" "$(ratio "$h" "$q")" "$(ratio "$h" "$b")"
done
