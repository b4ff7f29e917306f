#!/usr/bin/env bash
# The dynamic routes of load.sh against their bench/pages/pages_peer rows, in short alternating
# rounds (the side that goes first alternates too) so that both see the same machine load; one
# site and one peer stay up for the whole run. Every round is printed with the load average at
# its start.
#   bench/pages/route_rounds.sh [BUILD_DIR]
# Settings: ROUTES (names below, default all), ROUNDS (3), WRK_THREADS (2), WRK_CONNECTIONS (64),
# WRK_DURATION (5s), SERVER_THREADS (processors), PERF_OUT (a prefix: records the site with perf
# into PREFIX.ROUTE.data during each route's first site round), STRACE (1: counts the site's
# system calls per request during each route's first site round), BASE_BUILD (another build of the
# site, run beside them on the same database in every round: its column and the site's over it).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-${ZV_BUILD_DIR:-$root/build}}"
# shellcheck source=bench/support/rounds_work.sh
source "$root/bench/support/rounds_work.sh"

# shellcheck source=bench/support/ports.sh
source "$root/bench/support/ports.sh"
# shellcheck source=bench/http/site_peers.sh
source "$root/bench/http/site_peers.sh"
# shellcheck source=bench/pages/page_peers.sh
source "$root/bench/pages/page_peers.sh"
load() { cut -d' ' -f1 /proc/loadavg; }

start_site_peers "$root" "$build" "$work"
cd "$root"
record_page_peers "$root" "$build" "$work" "$server_threads"
page_port="$(free_port)" app_port="$(free_port)" peer_port="$(free_port)"
"${site_env[@]}" RADAV__SERVER_CONFIG__PORT="$page_port" SITE_ADDR="127.0.0.1:$app_port" "$build/zelvora" \
  >"$work/site.log" 2>&1 &
site_pid=$!
pids+=("$site_pid")
"${peer[@]//\{port\}/$peer_port}" >"$work/peer.log" 2>&1 &
peer_pid=$!
pids+=("$peer_pid")
wait_for_port "$page_port"
wait_for_port "$app_port"
wait_for_port "$peer_port"
base_page_port="" base_app_port=""
if [[ -n "${BASE_BUILD:-}" ]]; then
  base_page_port="$(free_port)" base_app_port="$(free_port)"
  "${site_env[@]}" RADAV__SERVER_CONFIG__PORT="$base_page_port" SITE_ADDR="127.0.0.1:$base_app_port" \
    "$BASE_BUILD/zelvora" >"$work/base.log" 2>&1 &
  base_pid=$!
  pids+=("$base_pid")
  wait_for_port "$base_page_port"
  wait_for_port "$base_app_port"
fi

# NAME: site port, path, wrk script (empty for a GET) and cookie.
declare -A route=(
  [add-offer]="$page_port|/en/add-offer.html||"
  [search-hobby]="$page_port|/en/search-hobby.html|search_hobby|"
  [search_hobbies]="$app_port|/api/search_hobbies6665506203475934608|search_hobbies|"
  [accept]="$app_port|/api/accept7736446014265609810|accept_hobby|"
  [search_user_hobby_tags]="$app_port|/api/search_user_hobby_tags7736446014265609810|search_user_hobby_tags|$aos_cookie"
  [search_parent_listings]="$app_port|/api/search_parent_listings7736446014265609810|search_parent_listings|$session_cookie"
)
order=(add-offer search-hobby search_hobbies accept search_user_hobby_tags search_parent_listings)

# shellcheck source=bench/support/wrk_cpu.sh
source "$root/bench/support/wrk_cpu.sh"
# shellcheck source=bench/support/browser_headers.sh
source "$root/bench/support/browser_headers.sh"

# rate PORT PATH SCRIPT COOKIE: requests/s of one wrk round (also left in $work/last.wrk) and
# the CPU time the server on PORT spent per request in microseconds.
rate() {
  local script=() pid="$peer_pid" r us
  [[ "$1" == "$page_port" || "$1" == "$app_port" ]] && pid="$site_pid"
  [[ -n "$base_page_port" && ( "$1" == "$base_page_port" || "$1" == "$base_app_port" ) ]] && pid="$base_pid"
  [[ -n "$3" ]] && script=(-s "$root/bench/pages/$3.lua")
  read -r r us <<<"$(WRK_COOKIE="$4" wrk_cpu "$pid" "$work/last.wrk" -t"$wrk_threads" -c"$wrk_connections" \
    -d"$wrk_duration" "${script[@]}" "${browser_headers[@]}" "http://127.0.0.1:$1$2")"
  printf '%s/%.0f' "$r" "$us"
}

# site_round NAME PORT PATH SCRIPT COOKIE FIRST: one site round, watched by perf or strace in the first.
site_round() {
  local name="$1" first="$6" watcher=""
  shift
  if [[ "$first" == 1 && -n "${PERF_OUT:-}" ]]; then
    perf record -e cpu-clock -F "${PERF_FREQ:-199}" --call-graph dwarf,16384 -o "$PERF_OUT.$name.data" -p "$site_pid" \
      -- sleep "${wrk_duration%s}" >/dev/null 2>&1 &
    watcher=$!
  elif [[ "$first" == 1 && -n "${STRACE:-}" ]]; then
    strace -c -f -o "$work/strace.$name" -p "$site_pid" &
    watcher=$!
  fi
  local r
  r="$(rate "$1" "$2" "$3" "$4")"
  if [[ -n "$watcher" && -n "${STRACE:-}" ]]; then
    kill -INT "$watcher"; wait "$watcher" 2>/dev/null || true
    local requests
    requests="$(awk '/requests in/ {print $1}' "$work/last.wrk")"
    echo "$name: system calls per request (site, $requests requests)" >&2
    awk -v n="$requests" 'NR > 2 && $NF != "total" && $4 ~ /^[0-9]+$/ && $4 / n >= 0.05 {printf "  %-16s %6.2f\n", $NF, $4 / n}' \
      "$work/strace.$name" >&2
  elif [[ -n "$watcher" ]]; then
    wait "$watcher" || true
  fi
  echo "$r"
}

# base_rate ROUTE_PORT PATH SCRIPT COOKIE: the base build's rate on the same route, or "-".
base_rate() {
  [[ -z "$base_page_port" ]] && { echo -; return; }
  local port="$base_page_port"
  [[ "$1" == "$app_port" ]] && port="$base_app_port"
  rate "$port" "$2" "$3" "$4"
}

ratio() { awk -v a="${1%/*}" -v b="${2%/*}" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

echo "each side: requests/s / CPU microseconds of the server per request"
printf '%-24s %-6s %6s %12s %12s %12s %6s %6s %9s\n' route round load site peer base ratio base/p site/base
for name in ${ROUTES:-${order[*]}}; do
  IFS='|' read -r port path script cookie <<<"${route[$name]}"
  rate "$port" "$path" "$script" "$cookie" >/dev/null  # warm-up: pools and caches fill
  rate "$peer_port" "$path" "$script" "$cookie" >/dev/null
  base_rate "$port" "$path" "$script" "$cookie" >/dev/null
  for round in $(seq 1 "$rounds"); do
    l="$(load)"
    if (( round % 2 )); then
      s="$(site_round "$name" "$port" "$path" "$script" "$cookie" "$round")"
      p="$(rate "$peer_port" "$path" "$script" "$cookie")"
      b="$(base_rate "$port" "$path" "$script" "$cookie")"
    else
      b="$(base_rate "$port" "$path" "$script" "$cookie")"
      p="$(rate "$peer_port" "$path" "$script" "$cookie")"
      s="$(site_round "$name" "$port" "$path" "$script" "$cookie" "$round")"
    fi
    printf '%-24s %-6s %6s %12s %12s %12s %6s %6s %9s\n' "$name" "$round" "$l" "$s" "$p" "$b" \
      "$(ratio "$s" "$p")" "$(ratio "$b" "$p")" "$(ratio "$s" "$b")"
  done
done
