#!/usr/bin/env bash
# The site on the seed data beside the same site on that database grown to 20,000 hobbies (100,000
# names), 100,000 users, 1,000,000 listings and 100,000 tags (bench/pages/grow_catalogue.sql), and
# on that one grown on to 100,000 hobbies (500,000 names): the same routes driven with wrk in short
# rounds (the order of the sides turns round every round), all three sites up for the whole run.
# Prints every round and, per route, the median rates, p99s, the worst request and large/seed at
# both sizes: the cost of a request must not grow with the data. The sites read their popular
# hobbies again every 2 seconds, so the classic first page ("add-offer") meets refreshes.
#   bench/pages/growth_run.sh [BUILD_DIR]
# Settings: ROUTES (names below, default all), ROUNDS (3), WRK_THREADS (2), WRK_CONNECTIONS (64),
# WRK_DURATION (5s), WARM_DURATION (2s, each side's round before a route's first),
# SERVER_THREADS (processors), SITE_BIN (the server, default BUILD_DIR/zelvora).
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
# shellcheck source=bench/support/browser_headers.sh
source "$root/bench/support/browser_headers.sh"
load() { cut -d' ' -f1 /proc/loadavg; }
sql() { psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pg_port" -U postgres "$@"; }

# start_site DB NAME: the site on database DB; sets NAME_page, NAME_app and NAME_pid.
start_site() {
  local db="$1" name="$2" page app
  page="$(free_port)" app="$(free_port)"
  "${site_env[@]}" RADAV__DATABASE_CONFIG__DB_NAME="$db" RADAV__SERVER_CONFIG__PORT="$page" SITE_ADDR="127.0.0.1:$app" \
    RADAV__POPULAR_HOBBIES_CONFIG__REFRESH_INTERVAL_SECS=2 "$site_bin" >"$work/$name.log" 2>&1 &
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
# grow FROM DB HOBBIES: DB as a copy of FROM grown to HOBBIES hobbies.
grow() {
  local started
  sql -d postgres -c "CREATE DATABASE $2 TEMPLATE $1"
  started=$(date +%s%N)
  sql -d "$2" -v hobbies="$3" -f "$root/bench/pages/grow_catalogue.sql" >/dev/null
  echo "$2 grown in $(( ($(date +%s%N) - started) / 1000000 )) ms:" \
    "$(psql -X -qAt -F' ' -h 127.0.0.1 -p "$pg_port" -U postgres -d "$2" -c \
      "SELECT (SELECT count(*) FROM hobby) || ' hobbies, ' || (SELECT count(*) FROM hobby_translation) || ' names, ' ||
              (SELECT count(*) FROM \"user\") || ' users, ' || (SELECT count(*) FROM noncommercial_listing) ||
              ' listings, ' || (SELECT count(*) FROM u_hobby_tag) || ' tags'")"
}
grow zelvora zelvora_large 20000
grow zelvora_large zelvora_larger 100000
sql -d zelvora -c "ANALYZE" >/dev/null
sides=(seed large larger)
start_site zelvora seed
start_site zelvora_large large
start_site zelvora_larger larger

# NAME: server (page or app), path, wrk script (empty for a GET) and cookie. The ":typing" rows
# send a new text on every request after a warm-up that types common words (typing.lua), ":Am"
# and ":ru:К" a prefix thousands of names share.
search_hobbies_path=/api/search_hobbies6665506203475934608
declare -A route=(
  [add-offer]="page|/en/add-offer.html||"
  [home]="page|/en/index.html||"
  [search-hobby]="page|/en/search-hobby.html|search_hobby|"
  [search-hobby:typing]="page|/en/search-hobby.html|search_hobby_typing|"
  [search_hobbies]="app|$search_hobbies_path|search_hobbies|"
  [search_hobbies:typing]="app|$search_hobbies_path|search_hobbies_typing|"
  [search_hobbies:Am]="app|$search_hobbies_path|search_hobbies_common|"
  [search_hobbies:ru:К]="app|$search_hobbies_path|search_hobbies_cyrillic|"
  [search_hobbies%]="app|$search_hobbies_path|search_hobbies_percent|"
  [search_parent_listings]="app|/api/search_parent_listings7736446014265609810|search_parent_listings|$session_cookie"
  [search_user_hobby_tags]="app|/api/search_user_hobby_tags7736446014265609810|search_user_hobby_tags|$aos_cookie"
  [post-step1]="app|/en/post.html||"
)
order=(add-offer search-hobby search-hobby:typing search_hobbies search_hobbies:typing search_hobbies:Am
       search_hobbies:ru:К search_hobbies% search_parent_listings search_user_hobby_tags post-step1 home)

# url SIDE SERVER PATH: the address of the route on the seed or large site.
url() { local port="${1}_${2}"; echo "http://127.0.0.1:${!port}$3"; }

# The database's processes (the server and its backends): the CPU ticks they have spent.
pg_master="$(head -1 "$pg_dir/data/postmaster.pid")"
pg_ticks() {
  local p
  for p in "$pg_master" $(pgrep -P "$pg_master"); do cat "/proc/$p/stat" 2>/dev/null; done |
    awk '{t += $14 + $15} END {print t + 0}'
}

# rate SIDE SERVER PATH SCRIPT COOKIE [DURATION]: "requests/s p99-ms worst-ms site-µs db-µs" of
# one wrk round of that side's site: the rate, the 99th percentile, the slowest request (wrk
# gives up on one after 10 s), and the CPU microseconds per request that the site and the
# database spent. The CPU figures hardly move with other work on the machine.
rate() {
  local script=() pid="${1}_pid" r us before db
  [[ -n "$4" ]] && script=(-s "$root/bench/pages/$4.lua")
  before="$(pg_ticks)"
  read -r r us <<<"$(WRK_COOKIE="$5" wrk_cpu "${!pid}" "$work/last.wrk" -t"$wrk_threads" -c"$wrk_connections" \
    -d"${6:-$wrk_duration}" --timeout 10s --latency "${script[@]}" "${browser_headers[@]}" "$(url "$1" "$2" "$3")")"
  db="$(awk -v t="$(( $(pg_ticks) - before ))" -v hz="$(getconf CLK_TCK)" \
    '/requests in/ {n = $1} END {printf "%.1f", (n > 0 ? t * 1000000 / hz / n : 0)}' "$work/last.wrk")"
  # wrk writes times as 812.00us, 2.80ms, 1.86s or 1.02m.
  echo "$r $(awk 'function ms(t) { return t ~ /us$/ ? t / 1000 : t ~ /ms$/ ? t + 0 : t ~ /m$/ ? t * 60000 : t * 1000 }
    $1 == "99%" {p = ms($2)} $1 == "Latency" && $2 != "Distribution" {w = ms($4)} END {printf "%.2f %.2f", p, w}' "$work/last.wrk") $us $db"
}

# answer_bytes SIDE SERVER PATH SCRIPT COOKIE: the size of one answer, as a check of what is measured.
answer_bytes() {
  local body=()
  [[ -n "$4" ]] && body=(-d "$(lua_body "$4")")
  curl -s -o /dev/null -w '%{http_code} %{size_download}' "${browser_headers[@]}" ${5:+-b "$5"} "${body[@]}" "$(url "$1" "$2" "$3")"
}


# shown ROUND_RESULT: "requests/s p99/worst site-µs+db-µs".
shown() { local r p w u d; read -r r p w u d <<<"$1"; printf '%.0f %s/%s %s+%s' "$r" "$p" "$w" "$u" "$d"; }
median() { tr ' ' '\n' | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
# medians ROUND_RESULTS: the median of each figure, but the worst request of all rounds.
medians() {
  local i
  for i in 1 2 3 4 5; do
    if (( i == 3 )); then printf '%s ' "$(cut -d' ' -f3 <<<"$1" | sort -g | tail -1)"
    else printf '%s ' "$(cut -d' ' -f"$i" <<<"$1" | median)"; fi
  done
}
# ratio A B: A / B to two places.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

echo "each side: requests/s, p99/worst ms, CPU microseconds per request of the site + of the database;" \
  "$wrk_connections connections, $wrk_duration rounds"
printf '%-24s %-6s %6s %36s %36s %36s %6s %6s\n' route round load seed large larger large/s larger/s
declare -A summary
for name in ${ROUTES:-${order[*]}}; do
  IFS='|' read -r server path script cookie <<<"${route[$name]}"
  echo "  $name answers (status, bytes):" \
    "$(for side in "${sides[@]}"; do printf '%s %s, ' "$side" "$(answer_bytes "$side" "$server" "$path" "$script" "$cookie")"; done)"
  # Warm-up: pools and caches fill, and the typing rows' connections meet their spell.
  for side in "${sides[@]}"; do
    TYPING_SPELL=1 rate "$side" "$server" "$path" "$script" "$cookie" "${WARM_DURATION:-2s}" >/dev/null
  done
  declare -A results=([seed]="" [large]="" [larger]="")
  for round in $(seq 1 "$rounds"); do
    l="$(load)"
    # Each side goes first, last and in between in turn.
    turn=("${sides[@]:round % 3}" "${sides[@]:0:round % 3}")
    declare -A this=()
    for side in "${turn[@]}"; do
      this[$side]="$(rate "$side" "$server" "$path" "$script" "$cookie")"
      results[$side]+="${this[$side]}"$'\n'
    done
    printf '%-24s %-6s %6s %36s %36s %36s %6s %6s\n' "$name" "$round" "$l" "$(shown "${this[seed]}")" \
      "$(shown "${this[large]}")" "$(shown "${this[larger]}")" "$(ratio "${this[large]%% *}" "${this[seed]%% *}")" \
      "$(ratio "${this[larger]%% *}" "${this[seed]%% *}")"
  done
  summary[$name]="$(for side in "${sides[@]}"; do medians "${results[$side]%$'\n'}"; done)"
done

echo
echo "medians of $rounds rounds (the worst request: of all of them); 20k: 20,000 hobbies, 100k: 100,000;" \
  "CPU is microseconds per request, site + database"
echo "| route | seed req/s | 20k req/s | 100k req/s | 20k / seed | 100k / seed | p99 ms seed, 20k, 100k |" \
  "worst ms seed, 20k, 100k | CPU seed | CPU 20k | CPU 100k |"
echo "|---|---|---|---|---|---|---|---|---|---|---|"
for name in ${ROUTES:-${order[*]}}; do
  read -r sr sp sw su sd gr gp gw gu gd hr hp hw hu hd <<<"${summary[$name]}"
  awk -v n="$name" -v sr="$sr" -v gr="$gr" -v hr="$hr" -v sp="$sp" -v gp="$gp" -v hp="$hp" -v sw="$sw" -v gw="$gw" \
    -v hw="$hw" -v su="$su" -v sd="$sd" -v gu="$gu" -v gd="$gd" -v hu="$hu" -v hd="$hd" 'BEGIN {
    printf "| %s | %.0f | %.0f | %.0f | %.2f | %.2f | %.2f, %.2f, %.2f | %.1f, %.1f, %.1f | %.0f + %.0f | %.0f + %.0f |" \
      " %.0f + %.0f |\n", n, sr, gr, hr, gr / sr, hr / sr, sp, gp, hp, sw, gw, hw, su, sd, gu, gd, hu, hd }'
done
