#!/usr/bin/env bash
# GET /en/post.html with a stored wizard session (a catalogue hobby, so the page runs
# get_add_offer_session and get_hobby in place) on "App server", against the bare Beast + libpq
# peer (bench/pages/pages_peer) running the same two statements and sending the same bytes;
# prints requests/s of both and the ratio.
#   bench/front/post_load.sh [BUILD_DIR]     (WRK_THREADS, WRK_CONNECTIONS, WRK_DURATION, SERVER_THREADS)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-${ZV_BUILD_DIR:-$root/build}}"
threads="${SERVER_THREADS:-$(nproc)}"  # the site runs one io thread per processor
chess=9f08de4c-bcc5-5d77-9256-0a051cfb5f6e  # a hobby of db/seed.sql
work="$(mktemp -d)"
chmod 755 "$work"  # the private PostgreSQL runs as its own user
pids=()
pg_dir="$work/pg"
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  "$root/scripts/pg.sh" stop "$pg_dir" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=bench/support/ports.sh
source "$root/bench/support/ports.sh"
# shellcheck source=bench/support/browser_headers.sh
source "$root/bench/support/browser_headers.sh"
rate() {  # rate URL COOKIE
  wrk -t"${WRK_THREADS:-2}" -c"${WRK_CONNECTIONS:-32}" -d"${WRK_DURATION:-10s}" "${browser_headers[@]}" -H "Cookie: $2" "$1" \
    | tee "$work/wrk.out" | sed -n 's/Requests\/sec: *//p'
  if grep -q "Non-2xx" "$work/wrk.out"; then echo "warning: $1 answered non-2xx" >&2; fi
}

pg_port="$("$root/scripts/pg.sh" start "$pg_dir")"
psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pg_port" -U postgres -d postgres -c "CREATE DATABASE zelvora"
for f in db/schema.sql db/seed.sql; do
  psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pg_port" -U postgres -d zelvora -f "$root/$f" >/dev/null
done
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 2>/dev/null | openssl pkey -pubout -out "$work/public.pem"
"$build/lib/ip2location/make_test_db" "$work/ip2location.bin"

cd "$root"  # the site root target/site is relative to the checkout
site_port="$(free_port)" app_port="$(free_port)"
env RADAV__DATABASE_CONFIG__PORT="$pg_port" RADAV__DATABASE_CONFIG__DB_NAME=zelvora \
  RADAV__CLERK_CONFIG__PUBLIC_KEY_PATH="$work/public.pem" RADAV__IP2LOC_DB_PATH="$work/ip2location.bin" \
  RADAV__SERVER_CONFIG__PORT="$site_port" SITE_ADDR="127.0.0.1:$app_port" LOG_FILTER=warn NO_COLOR=1 \
  "$build/zelvora" >"$work/site.log" 2>&1 &
site_pid=$!
pids+=("$site_pid")
wait_for_port "$app_port"

# A visitor who chose Chess on step 1: the "aos" cookie and its stored session.
headers="$(curl -s -o /dev/null -D - -d "command[Hobby][HobbyId]=$chess" \
  "http://127.0.0.1:$app_port/api/accept7736446014265609810" | tr -d '\r')"
cookie="$(sed -n 's/^set-cookie: \(aos=[^;]*\).*/\1/Ip' <<<"$headers")"
aos_attributes="$(sed -n 's/^set-cookie: aos=[^;]*//Ip' <<<"$headers")"
for _ in $(seq 1 50); do
  [[ -n "$(psql -X -qAt -h 127.0.0.1 -p "$pg_port" -U postgres -d zelvora -c "SELECT 1 FROM add_offer_sessions")" ]] && break
  sleep 0.1
done
curl -s "${browser_headers[@]}" -H "Cookie: $cookie" "http://127.0.0.1:$app_port/en/post.html" >"$work/post.html"
grep -q 'data-zv-island="post-session">\[' "$work/post.html" || { echo "the page holds no stored session" >&2; exit 1; }

app=$(rate "http://127.0.0.1:$app_port/en/post.html" "$cookie")
kill "$site_pid"; wait "$site_pid" 2>/dev/null || true

peer_port="$(free_port)"
"$build/bench/pages/pages_peer" --port "$peer_port" --threads "$threads" \
  --pg "host=127.0.0.1 port=$pg_port user=postgres dbname=zelvora" \
  --post "$work/post.html" --post-hobby "$chess" --aos-attributes "$aos_attributes" >"$work/peer.log" 2>&1 &
pids+=($!)
wait_for_port "$peer_port"
cmp -s "$work/post.html" <(curl -s "${browser_headers[@]}" -H "Cookie: $cookie" "http://127.0.0.1:$peer_port/en/post.html") \
  || { echo "the peer's page differs from the site's" >&2; exit 1; }
peer=$(rate "http://127.0.0.1:$peer_port/en/post.html" "$cookie")
echo "/en/post.html (stored session, $(wc -c <"$work/post.html") bytes) app=$app peer=$peer ratio=$(python3 -c "print(round($app/$peer, 2))")"
