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
# The site's server runs one io thread per processor; the reference servers get as many.
server_threads="${SERVER_THREADS:-$(nproc)}"
idle_connections="${IDLE_CONNECTIONS:-10000}"
work="$(mktemp -d)"
chmod 755 "$work"  # the private PostgreSQL runs as its own user
trap 'rm -rf "$work"' EXIT
# 10,000 idle connections need more descriptors than the usual soft limit.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# shellcheck source=bench/support/ports.sh
source "$root/bench/support/ports.sh"
# shellcheck source=bench/support/browser_headers.sh
source "$root/bench/support/browser_headers.sh"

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
  out="$(wrk -t"$wrk_threads" -c"$wrk_connections" -d"$wrk_duration" --latency ${WRK_SCRIPT:+-s "$WRK_SCRIPT"} "${browser_headers[@]}" \
         "http://127.0.0.1:$port$path")"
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

# measure_pgbench NAME HOST PORT USER DB [CLIENTS]: "SELECT 1" with prepared statements, by
# default at the wrk concurrency.
measure_pgbench() {
  local name="$1" host="$2" port="$3" user="$4" db="$5" clients="${6:-$wrk_connections}"
  echo "SELECT 1;" >"$work/select1.sql"
  local out
  out="$(pgbench -n -M prepared -h "$host" -p "$port" -U "$user" -c "$clients" -j "$wrk_threads" \
         -T "${wrk_duration%s}" -f "$work/select1.sql" "$db" 2>&1)"
  names+=("$name")
  rps+=("$(awk -F'= ' '/^tps/ {split($2, a, " "); print a[1]; exit}' <<<"$out")")
  p99+=("-")
  rss+=("-")
}

# ratio NAME OF_NAME: requests/s of the first over the second.
declare -a ratios
ratio() {
  local a="" b=""
  for i in "${!names[@]}"; do
    [[ "${names[$i]}" == "$1" ]] && a="${rps[$i]}"
    [[ "${names[$i]}" == "$2" ]] && b="${rps[$i]}"
  done
  ratios+=("$(awk -v a="$a" -v b="$b" -v n="$1" -v m="$2" 'BEGIN { if (b > 0) printf "%s / %s: %.2f", n, m, a / b }')")
}

report() {
  local base="${rps[0]}"
  printf '%-28s %14s %10s %14s %8s\n' target "requests/s" p99 "peak RSS" ratio
  for i in "${!names[@]}"; do
    printf '%-28s %14s %10s %14s %8s\n' "${names[$i]}" "${rps[$i]}" "${p99[$i]}" "${rss[$i]}" \
      "$(awk -v a="${rps[$i]}" -v b="$base" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')"
  done
}

mkdir -p "$work/static/css"
head -c 1500 /dev/zero | tr '\0' 'a' >"$work/static/css/site.css"

measure bare-beast / "$build/bench/http/http_bare_server" --port "{port}" --threads "$server_threads"
# Room for the idle check's connections beside wrk's, all from one address, counted as a proxy's
# (toward the total only): what it measures is their cost, not the limits.
MEASURE_IDLE=lib-static measure lib-static /static/css/site.css \
  "$build/lib/http/http_test_server" --port "{port}" --threads "$server_threads" --static "$work/static" \
  --max-connections "$((idle_connections + wrk_connections + 16))" --proxy-address 127.0.0.1

# The site's own servers need their peers: a private PostgreSQL with schema and seed data, a
# sign-in key and a geolocation file. Skipped when the server was not built.
if [[ -x "$build/zelvora" && -x "$build/lib/ip2location/make_test_db" ]]; then
  # shellcheck source=bench/http/site_peers.sh
  source "$root/bench/http/site_peers.sh"
  pg_dir="$work/pg"
  trap '"$root/scripts/pg.sh" stop "$pg_dir"; rm -rf "$work"' EXIT
  start_site_peers "$root" "$build" "$work"
  # shellcheck source=bench/pages/page_peers.sh
  source "$root/bench/pages/page_peers.sh"
  cd "$root"
  measure server-static /static/css/site.css \
    "${site_env[@]}" RADAV__SERVER_CONFIG__PORT="{port}" SITE_ADDR="127.0.0.1:$(free_port)" "$build/zelvora"
  measure app-health /health \
    "${site_env[@]}" RADAV__SERVER_CONFIG__PORT="$(free_port)" SITE_ADDR="127.0.0.1:{port}" "$build/zelvora"
  record_page_peers "$root" "$build" "$work" "$server_threads"
  measure peer-health /health "${peer[@]}"
  measure site-index /en/index.html \
    "${site_env[@]}" RADAV__SERVER_CONFIG__PORT="{port}" SITE_ADDR="127.0.0.1:$(free_port)" "$build/zelvora"
  measure peer-index /en/index.html "${peer[@]}"
  WRK_SCRIPT="$root/bench/pages/search_hobby.lua" measure site-search-hobby /en/search-hobby.html \
    "${site_env[@]}" RADAV__SERVER_CONFIG__PORT="{port}" SITE_ADDR="127.0.0.1:$(free_port)" "$build/zelvora"
  WRK_SCRIPT="$root/bench/pages/search_hobby.lua" measure peer-search-hobby /en/search-hobby.html "${peer[@]}"
  # The wizard's first step: the page with its popular-hobbies query.
  measure site-add-offer /en/add-offer.html \
    "${site_env[@]}" RADAV__SERVER_CONFIG__PORT="{port}" SITE_ADDR="127.0.0.1:$(free_port)" "$build/zelvora"
  measure peer-add-offer /en/add-offer.html "${peer[@]}"
  # The server functions: the hobby search and the wizard's first step with a catalogue hobby.
  for fn in search_hobbies6665506203475934608:search_hobbies accept7736446014265609810:accept_hobby; do
    WRK_SCRIPT="$root/bench/pages/${fn#*:}.lua" measure "site-${fn#*:}" "/api/${fn%%:*}" \
      "${site_env[@]}" RADAV__SERVER_CONFIG__PORT="$(free_port)" SITE_ADDR="127.0.0.1:{port}" "$build/zelvora"
    WRK_SCRIPT="$root/bench/pages/${fn#*:}.lua" measure "peer-${fn#*:}" "/api/${fn%%:*}" "${peer[@]}"
  done
  # Step 2's searches, once the peer answers the same bytes.
  peer_check_port="$(free_port)"
  "${peer[@]//\{port\}/$peer_check_port}" >"$work/peer-check.log" 2>&1 &
  peer_check_pid=$!
  wait_for_port "$peer_check_port"
  for fn in search_user_hobby_tags:"$aos_cookie":tags search_parent_listings:"$session_cookie":parents; do
    IFS=: read -r name cookie answer <<<"$fn"
    cmp -s "$work/$answer.json" <(curl -s "${browser_headers[@]}" -b "$cookie" -d "$(lua_body "$name")" \
      "http://127.0.0.1:$peer_check_port/api/${name}7736446014265609810") \
      || { echo "the peer's $name answer differs from the site's" >&2; kill "$peer_check_pid"; exit 1; }
  done
  kill "$peer_check_pid"; wait "$peer_check_pid" 2>/dev/null || true
  WRK_SCRIPT="$root/bench/pages/search_user_hobby_tags.lua" WRK_COOKIE="$aos_cookie" \
    measure site-search_user_hobby_tags /api/search_user_hobby_tags7736446014265609810 \
    "${site_env[@]}" RADAV__SERVER_CONFIG__PORT="$(free_port)" SITE_ADDR="127.0.0.1:{port}" "$build/zelvora"
  WRK_SCRIPT="$root/bench/pages/search_user_hobby_tags.lua" WRK_COOKIE="$aos_cookie" \
    measure peer-search_user_hobby_tags /api/search_user_hobby_tags7736446014265609810 "${peer[@]}"
  WRK_SCRIPT="$root/bench/pages/search_parent_listings.lua" WRK_COOKIE="$session_cookie" \
    measure site-search_parent_listings /api/search_parent_listings7736446014265609810 \
    "${site_env[@]}" RADAV__SERVER_CONFIG__PORT="$(free_port)" SITE_ADDR="127.0.0.1:{port}" "$build/zelvora"
  WRK_SCRIPT="$root/bench/pages/search_parent_listings.lua" WRK_COOKIE="$session_cookie" \
    measure peer-search_parent_listings /api/search_parent_listings7736446014265609810 "${peer[@]}"
  ratio site-search_user_hobby_tags peer-search_user_hobby_tags
  ratio site-search_parent_listings peer-search_parent_listings
  ratio site-index peer-index
  ratio site-search_hobbies peer-search_hobbies
  ratio site-accept_hobby peer-accept_hobby
  ratio site-add-offer peer-add-offer
  ratio site-search-hobby peer-search-hobby
  ratio app-health peer-health

  # Place searches against a geocoder that answers after 1 s, beside the admin login and a
  # static file.
  stub_port="$(free_port)"
  python3 "$root/bench/pages/place_search_load.py" stub "$stub_port" &
  stub_pid=$!
  password="bench-admin-password"
  hash="$(printf '%s' "$password" | argon2 "$(openssl rand -hex 16)" -id -t 3 -m 16 -p 1 -e)"
  mkdir -p "$work/static" && cp "$root/static/style.css" "$work/static/style.css"
  site_port="$(free_port)"
  "${site_env[@]}" RADAV__SERVER_CONFIG__PORT="$site_port" SITE_ADDR="127.0.0.1:$(free_port)" \
    RADAV__MAPSCO_CONFIG__BASE_URL="http://127.0.0.1:$stub_port" RADAV__ADMIN_AREA_CONFIG__PASSWORD_HASH="$hash" \
    "$build/zelvora" >"$work/place-search.log" 2>&1 &
  place_pid=$!
  wait_for_port "$site_port"
  wait_for_port "$stub_port"
  place_search_report="$(python3 "$root/bench/pages/place_search_load.py" drive "$site_port" "$password" 200)"
  kill "$place_pid" "$stub_pid"; wait "$place_pid" "$stub_pid" 2>/dev/null || true

  measure_pgbench pgbench-select1 127.0.0.1 "$pg_port" postgres zelvora
  # The server's pool holds twice as many connections as there are processors.
  measure_pgbench "pgbench-c$(( $(nproc) * 2 ))" 127.0.0.1 "$pg_port" postgres zelvora "$(( $(nproc) * 2 ))"
fi
report
for line in "${ratios[@]}"; do echo "$line"; done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
if [[ -n "${place_search_report:-}" ]]; then echo "$place_search_report"; fi
