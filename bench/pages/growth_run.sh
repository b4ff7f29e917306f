#!/usr/bin/env bash
# The site on the seed data beside the same site on that database grown to 20,000 hobbies (100,000
# names), 100,000 users, 1,000,000 listings and 100,000 tags (bench/pages/grow_catalogue.sql), the
# same routes driven with wrk in short alternating rounds (the side that goes first alternates),
# both sites up for the whole run. Prints every round and, per route, the median rates and
# large/seed: the cost of a request must not grow with the data.
#   bench/pages/growth_run.sh [BUILD_DIR]
# Settings: ROUTES (names below, default all), ROUNDS (3), WRK_THREADS (2), WRK_CONNECTIONS (64),
# WRK_DURATION (5s), SERVER_THREADS (processors), SITE_BIN (the server, default BUILD_DIR/zelvora).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-${ZV_BUILD_DIR:-$root/build}}"
site_bin="${SITE_BIN:-$build/zelvora}"
# shellcheck source=bench/support/rounds_work.sh
source "$root/bench/support/rounds_work.sh"

# shellcheck source=bench/support/ports.sh
source "$root/bench/support/ports.sh"
# shellcheck source=bench/http/site_peers.sh
source "$root/bench/http/site_peers.sh"
# shellcheck source=bench/pages/page_peers.sh
source "$root/bench/pages/page_peers.sh"
# shellcheck source=bench/support/wrk_cpu.sh
source "$root/bench/support/wrk_cpu.sh"
load() { cut -d' ' -f1 /proc/loadavg; }
sql() { psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pg_port" -U postgres "$@"; }

# start_site DB NAME: the site on database DB; sets NAME_page, NAME_app and NAME_pid.
start_site() {
  local db="$1" name="$2" page app
  page="$(free_port)" app="$(free_port)"
  "${site_env[@]}" RADAV__DATABASE_CONFIG__DB_NAME="$db" RADAV__SERVER_CONFIG__PORT="$page" SITE_ADDR="127.0.0.1:$app" \
    "$site_bin" >"$work/$name.log" 2>&1 &
  pids+=($!)
  printf -v "${name}_pid" '%s' "$!"
  printf -v "${name}_page" '%s' "$page"
  printf -v "${name}_app" '%s' "$app"
  wait_for_port "$page"
  wait_for_port "$app"
}

start_site_peers "$root" "$build" "$work"
cd "$root"
load_page_fixture "$root" "$work"
# The "aos" session of step 1 is stored before the copy, so both databases hold it.
start_site zelvora record
store_aos_session "$record_app" "$work"
kill "$record_pid"; wait "$record_pid" 2>/dev/null || true
sql -d postgres -c "CREATE DATABASE zelvora_large TEMPLATE zelvora"
started=$(date +%s%N)
sql -d zelvora_large -f "$root/bench/pages/grow_catalogue.sql" >/dev/null
echo "grown in $(( ($(date +%s%N) - started) / 1000000 )) ms:" \
  "$(psql -X -qAt -F' ' -h 127.0.0.1 -p "$pg_port" -U postgres -d zelvora_large -c \
    "SELECT (SELECT count(*) FROM hobby) || ' hobbies, ' || (SELECT count(*) FROM hobby_translation) || ' names, ' ||
            (SELECT count(*) FROM \"user\") || ' users, ' || (SELECT count(*) FROM noncommercial_listing) ||
            ' listings, ' || (SELECT count(*) FROM u_hobby_tag) || ' tags'")"
sql -d zelvora -c "ANALYZE" >/dev/null
start_site zelvora seed
start_site zelvora_large large

# NAME: server (page or app), path, wrk script (empty for a GET) and cookie.
declare -A route=(
  [add-offer]="page|/en/add-offer.html||"
  [home]="page|/en/index.html||"
  [search-hobby]="page|/en/search-hobby.html|search_hobby|"
  [search_hobbies]="app|/api/search_hobbies6665506203475934608|search_hobbies|"
  [search_hobbies%]="app|/api/search_hobbies6665506203475934608|search_hobbies_percent|"
  [search_parent_listings]="app|/api/search_parent_listings7736446014265609810|search_parent_listings|$session_cookie"
  [search_user_hobby_tags]="app|/api/search_user_hobby_tags7736446014265609810|search_user_hobby_tags|$aos_cookie"
  [post-step1]="app|/en/post.html||"
)
order=(add-offer search-hobby search_hobbies search_hobbies% search_parent_listings search_user_hobby_tags post-step1 home)

# url SIDE SERVER PATH: the address of the route on the seed or large site.
url() { local port="${1}_${2}"; echo "http://127.0.0.1:${!port}$3"; }

# The database's processes (the server and its backends): the CPU ticks they have spent.
pg_master="$(head -1 "$pg_dir/data/postmaster.pid")"
pg_ticks() {
  local p
  for p in "$pg_master" $(pgrep -P "$pg_master"); do cat "/proc/$p/stat" 2>/dev/null; done |
    awk '{t += $14 + $15} END {print t + 0}'
}

# rate SIDE SERVER PATH SCRIPT COOKIE: "requests/s p99 site-µs db-µs" of one wrk round of that
# side's site: the rate, the 99th percentile, and the CPU microseconds per request that the
# site and the database spent. The CPU figures hardly move with other work on the machine.
rate() {
  local script=() pid="${1}_pid" r us before db
  [[ -n "$4" ]] && script=(-s "$root/bench/pages/$4.lua")
  before="$(pg_ticks)"
  read -r r us <<<"$(WRK_COOKIE="$5" wrk_cpu "${!pid}" "$work/last.wrk" -t"$wrk_threads" -c"$wrk_connections" \
    -d"$wrk_duration" --latency "${script[@]}" "$(url "$1" "$2" "$3")")"
  db="$(awk -v t="$(( $(pg_ticks) - before ))" -v hz="$(getconf CLK_TCK)" \
    '/requests in/ {n = $1} END {printf "%.1f", (n > 0 ? t * 1000000 / hz / n : 0)}' "$work/last.wrk")"
  echo "$r $(awk '$1 == "99%" {print $2}' "$work/last.wrk") $us $db"
}

# answer_bytes SIDE SERVER PATH SCRIPT COOKIE: the size of one answer, as a check of what is measured.
answer_bytes() {
  local body=()
  [[ -n "$4" ]] && body=(-d "$(lua_body "$4")")
  curl -s -o /dev/null -w '%{http_code} %{size_download}' ${5:+-b "$5"} "${body[@]}" "$(url "$1" "$2" "$3")"
}


# shown ROUND_RESULT: "requests/s p99 site-µs+db-µs".
shown() { local r p u d; read -r r p u d <<<"$1"; printf '%.0f %s %s+%s' "$r" "$p" "$u" "$d"; }
median() { tr ' ' '\n' | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
# medians ROUND_RESULTS: the median of each of the four figures.
medians() {
  local i
  for i in 1 2 3 4; do printf '%s ' "$(cut -d' ' -f"$i" <<<"$1" | median)"; done
}

echo "each side: requests/s, p99, CPU microseconds per request of the site + of the database;" \
  "$wrk_connections connections, $wrk_duration rounds"
printf '%-24s %-6s %6s %30s %30s %6s\n' route round load seed large ratio
declare -A summary
for name in ${ROUTES:-${order[*]}}; do
  IFS='|' read -r server path script cookie <<<"${route[$name]}"
  echo "  $name answers: seed $(answer_bytes seed "$server" "$path" "$script" "$cookie")," \
    "large $(answer_bytes large "$server" "$path" "$script" "$cookie") (status, bytes)"
  rate seed "$server" "$path" "$script" "$cookie" >/dev/null  # warm-up: pools and caches fill
  rate large "$server" "$path" "$script" "$cookie" >/dev/null
  seeds="" larges=""
  for round in $(seq 1 "$rounds"); do
    l="$(load)"
    if (( round % 2 )); then
      s="$(rate seed "$server" "$path" "$script" "$cookie")"
      g="$(rate large "$server" "$path" "$script" "$cookie")"
    else
      g="$(rate large "$server" "$path" "$script" "$cookie")"
      s="$(rate seed "$server" "$path" "$script" "$cookie")"
    fi
    seeds+="$s"$'\n' larges+="$g"$'\n'
    printf '%-24s %-6s %6s %30s %30s %6s\n' "$name" "$round" "$l" "$(shown "$s")" "$(shown "$g")" \
      "$(awk -v a="${g%% *}" -v b="${s%% *}" 'BEGIN { printf "%.2f", a / b }')"
  done
  summary[$name]="$(medians "${seeds%$'\n'}")$(medians "${larges%$'\n'}")"
done

echo
echo "medians of $rounds rounds; CPU is microseconds per request, site + database"
echo "| route | seed req/s | large req/s | large / seed | seed CPU | large CPU | seed CPU / large CPU |"
echo "|---|---|---|---|---|---|---|"
for name in ${ROUTES:-${order[*]}}; do
  read -r sr _ su sd gr _ gu gd <<<"${summary[$name]}"
  awk -v n="$name" -v sr="$sr" -v gr="$gr" -v su="$su" -v sd="$sd" -v gu="$gu" -v gd="$gd" 'BEGIN {
    printf "| %s | %.0f | %.0f | %.2f | %.0f + %.0f | %.0f + %.0f | %.2f |\n", n, sr, gr, gr / sr, su, sd, gu, gd,
      (su + sd) / (gu + gd) }'
done
