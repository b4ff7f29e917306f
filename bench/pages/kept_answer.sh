#!/usr/bin/env bash
# A kept hobby-search answer against an empty one on the same site, as browsers ask
# (bench/support/browser_headers.sh): the seed grown to 100,000 hobbies
# (bench/pages/grow_catalogue.sql), then the search function for "Am" (the first 100 of the
# thousands of names that begin with it, kept after its first call) and for the empty text, one
# wrk run each; prints the site's CPU microseconds per request and the ratio.
#   bench/pages/kept_answer.sh [BUILD_DIR]
# Settings: HOBBIES (100000), WRK_THREADS (2), WRK_CONNECTIONS (32), WRK_DURATION (5s),
# SITE_BIN (the server, default BUILD_DIR/zelvora), CALLGRIND=N (instead of wrk: N requests of
# each kind on one connection under callgrind, and the instructions counted per request).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-${ZV_BUILD_DIR:-$root/build}}"
site_bin="${SITE_BIN:-$build/zelvora}"
work="$(mktemp -d)"
chmod 755 "$work"  # the private PostgreSQL runs as its own user
pid=""
trap '[[ -n "$pid" ]] && kill "$pid" 2>/dev/null; "$root/scripts/pg.sh" stop "$work/pg" >/dev/null 2>&1; rm -rf "$work"' EXIT

# shellcheck source=bench/support/ports.sh
source "$root/bench/support/ports.sh"
# shellcheck source=bench/http/site_peers.sh
source "$root/bench/http/site_peers.sh"
# shellcheck source=bench/support/browser_headers.sh
source "$root/bench/support/browser_headers.sh"
# shellcheck source=bench/support/wrk_cpu.sh
source "$root/bench/support/wrk_cpu.sh"
# shellcheck source=bench/support/callgrind.sh
source "$root/bench/support/callgrind.sh"

start_site_peers "$root" "$build" "$work"
psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pg_port" -U postgres -d zelvora -v hobbies="${HOBBIES:-100000}" \
  -f "$root/bench/pages/grow_catalogue.sql" >/dev/null
psql -X -q -h 127.0.0.1 -p "$pg_port" -U postgres -d zelvora -c "ANALYZE" >/dev/null
echo "$(psql -X -qAt -h 127.0.0.1 -p "$pg_port" -U postgres -d zelvora -c "SELECT count(*) FROM hobby") hobbies"

cd "$root"
page="$(free_port)" app="$(free_port)"
site=("${site_env[@]}" RADAV__SERVER_CONFIG__PORT="$page" SITE_ADDR="127.0.0.1:$app" "$site_bin")
url="http://127.0.0.1:$app/api/search_hobbies6665506203475934608"
kept_args=(-H "Content-Type: application/x-www-form-urlencoded" -d "lang=en&query=Am")
empty_args=(-H "Content-Type: application/x-www-form-urlencoded" -d "lang=en&query=")
if [[ -n "${CALLGRIND:-}" ]]; then
  a=$(callgrind_per_request "$work" "$CALLGRIND" "$url" "${browser_headers[@]}" "${kept_args[@]}" -- "${site[@]}")
  b=$(callgrind_per_request "$work" "$CALLGRIND" "$url" "${browser_headers[@]}" "${empty_args[@]}" -- "${site[@]}")
  echo "instructions per request: Am (kept)=$a empty=$b ratio=$(python3 -c "print(round($a/$b, 2))")"
  exit 0
fi
"${site[@]}" >"$work/site.log" 2>&1 &
pid=$!
wait_for_port "$app"
echo "Am answers: $(curl -s -o /dev/null -w '%{http_code} %{size_download} bytes' "${browser_headers[@]}" "${kept_args[@]}" "$url")," \
  "$(curl -s "${kept_args[@]}" "$url" | grep -o '"id"' | wc -l) names"
lua() { printf 'wrk.method = "POST"\nwrk.body = "lang=en&query=%s"\nwrk.headers["Content-Type"] = "application/x-www-form-urlencoded"\n' "$1" >"$work/$2.lua"; }
lua Am kept
lua "" empty
wrk_args=(-t"${WRK_THREADS:-2}" -c"${WRK_CONNECTIONS:-32}" -d"${WRK_DURATION:-5s}" "${browser_headers[@]}")
read -r a a_us <<<"$(wrk_cpu "$pid" "$work/kept.wrk" "${wrk_args[@]}" -s "$work/kept.lua" "$url")"
read -r b b_us <<<"$(wrk_cpu "$pid" "$work/empty.wrk" "${wrk_args[@]}" -s "$work/empty.lua" "$url")"
echo "Am (kept): $a req/s ${a_us} µs/req; empty: $b req/s ${b_us} µs/req; CPU kept/empty=$(python3 -c "print(round($a_us/$b_us, 2))")"
