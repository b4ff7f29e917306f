#!/usr/bin/env bash
# Whole-server load runs with wrk, always beside a reference run in the same session.
#   bench/http/load.sh [BUILD_DIR]
# Each run starts its server on a free port, waits for it, drives it with the same wrk
# settings, and records requests/s, p99 latency and the server's peak RSS. Ratios are taken
# against the bare Beast server. Settings: WRK_THREADS, WRK_CONNECTIONS, WRK_DURATION,
# SERVER_THREADS, IDLE_CONNECTIONS (0 skips the idle keep-alive check).
#
# More targets are one `measure` line each (the site's servers, "/health"), and
# `measure_pgbench` gives the database reference for "/health".
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-${ZV_BUILD_DIR:-$root/build}}"
wrk_threads="${WRK_THREADS:-2}"
wrk_connections="${WRK_CONNECTIONS:-64}"
wrk_duration="${WRK_DURATION:-10s}"
server_threads="${SERVER_THREADS:-2}"
idle_connections="${IDLE_CONNECTIONS:-10000}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# 10,000 idle connections need more descriptors than the usual soft limit.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

wait_for_port() {
  for _ in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "server on port $1 did not come up" >&2
  return 1
}

declare -a names rps p99 rss

# measure NAME URL_PATH COMMAND... ; the command sees the port in $PORT (put "{port}" in it).
measure() {
  local name="$1" path="$2"
  shift 2
  local port
  port="$(free_port)"
  local cmd=("${@//\{port\}/$port}")
  "${cmd[@]}" >"$work/$name.log" 2>&1 &
  local pid=$!
  wait_for_port "$port"
  local out
  out="$(wrk -t"$wrk_threads" -c"$wrk_connections" -d"$wrk_duration" --latency "http://127.0.0.1:$port$path")"
  echo "$out" >"$work/$name.wrk"
  names+=("$name")
  rps+=("$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")")
  p99+=("$(awk '$1 == "99%" {print $2}' <<<"$out")")
  rss+=("$(awk '/^VmHWM:/ {print $2 " " $3}' "/proc/$pid/status")")
  if [[ "$idle_connections" != 0 && "${MEASURE_IDLE:-}" == "$name" ]]; then
    python3 "$root/bench/http/idle_connections.py" 127.0.0.1 "$port" "$idle_connections" "$path"
  fi
  if grep -q "Non-2xx" <<<"$out"; then echo "warning: $name answered non-2xx: $(grep Non-2xx <<<"$out")" >&2; fi
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}

# measure_pgbench NAME HOST PORT USER DB: "SELECT 1" with prepared statements at the wrk concurrency.
measure_pgbench() {
  local name="$1" host="$2" port="$3" user="$4" db="$5"
  echo "SELECT 1;" >"$work/select1.sql"
  local out
  out="$(pgbench -n -M prepared -h "$host" -p "$port" -U "$user" -c "$wrk_connections" -j "$wrk_threads" \
         -T "${wrk_duration%s}" -f "$work/select1.sql" "$db" 2>&1)"
  names+=("$name")
  rps+=("$(awk -F'= ' '/^tps/ {split($2, a, " "); print a[1]; exit}' <<<"$out")")
  p99+=("-")
  rss+=("-")
}

report() {
  local base="${rps[0]}"
  printf '%-22s %14s %10s %14s %8s\n' target "requests/s" p99 "peak RSS" ratio
  for i in "${!names[@]}"; do
    printf '%-22s %14s %10s %14s %8s\n' "${names[$i]}" "${rps[$i]}" "${p99[$i]}" "${rss[$i]}" \
      "$(awk -v a="${rps[$i]}" -v b="$base" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')"
  done
}

mkdir -p "$work/static/css"
head -c 1500 /dev/zero | tr '\0' 'a' >"$work/static/css/site.css"

measure bare-beast / "$build/bench/http/http_bare_server" --port "{port}" --threads "$server_threads"
MEASURE_IDLE=lib-static measure lib-static /static/css/site.css \
  "$build/bench/http/http_lib_server" --port "{port}" --threads "$server_threads" --static "$work/static"
report
