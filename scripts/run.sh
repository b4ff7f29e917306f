#!/usr/bin/env bash
# The whole local system: PostgreSQL with schema and seed data, the object store, and the
# server in the foreground (Ctrl+D on its terminal stops it in order, as do SIGINT and SIGTERM).
# ZV_RUN_PG_PORT, ZV_RUN_S3_PORT and ZV_RUN_GEOCODER_PORT move the peers (the server's settings
# must then follow them).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ZV_BUILD_DIR:-$root/build}"
run="$root/.local/run"
mkdir -p "$run/keys" "$run/s3"

"$root/scripts/deps.sh"
"$root/scripts/build.sh" zelvora web_bundle make_test_db zelvora_sign_token

# Keep in step with database_config, s3_config and mapsco_config of config/app.yml.
pg_port="${ZV_RUN_PG_PORT:-55432}"
s3_port="${ZV_RUN_S3_PORT:-4569}"
geocoder_port="${ZV_RUN_GEOCODER_PORT:-55434}"
pgdir="$root/.local/pg-run"
s3_pid=""
geocoder_pid=""
server_pid=""
stop_peer() {
  [[ -n "$1" ]] || return 0
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
cleanup() {
  trap '' INT TERM
  stop_peer "$s3_pid"
  stop_peer "$geocoder_pid"
  "$root/scripts/pg.sh" stop "$pgdir"
}
trap cleanup EXIT
# A stop before the server runs ends here (the EXIT trap stops what was started). Once it runs,
# the server gets one signal (a second one would end it at once) and the peers stay until it
# has ended. On a terminal the server shares its process group, so Ctrl+C reaches it directly
# and only a TERM sent to this script (make passes its TERM on) is passed on; without one it
# runs in a session of its own and every signal comes through here.
forward_int=""
on_signal() {
  [[ -n "$server_pid" ]] || exit 1
  [[ "$1" == INT && -z "$forward_int" ]] || kill -"$1" "$server_pid" 2>/dev/null || true
}
trap 'on_signal INT' INT
trap 'on_signal TERM' TERM
"$root/scripts/pg.sh" start "$pgdir" "$pg_port" >/dev/null
psql_run() { psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pg_port" -U postgres "$@"; }
if ! psql_run -d postgres -tAc "SELECT 1 FROM pg_database WHERE datname = 'zelvora'" | grep -q 1; then
  echo "run: creating database zelvora"
  psql_run -d postgres -c "CREATE DATABASE zelvora"
  for f in db/schema.sql db/seed.sql; do
    [[ -f "$root/$f" ]] && psql_run -d zelvora -f "$root/$f"
  done
fi

# Object store on the endpoint of s3_config, with both buckets.
s3rver="$root/tests/node/node_modules/.bin/s3rver"
"$s3rver" --directory "$run/s3" --address 127.0.0.1 --port "$s3_port" --silent \
  --configure-bucket offer-images --configure-bucket unverified-offer-images &
s3_pid=$!

# Geocoding stand-in on the port of mapsco_config.base_url: a few dozen built-in cities.
node "$root/scripts/geocoder-standin.js" "$geocoder_port" >/dev/null &
geocoder_pid=$!

# Sign-in key pair: the server verifies with the public half; scripts or tools sign test
# tokens with the private half.
if [[ ! -f "$run/keys/session_public.pem" ]]; then
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$run/keys/session_private.pem" 2>/dev/null
  openssl pkey -in "$run/keys/session_private.pem" -pubout -out "$run/keys/session_public.pem"
fi

# The admin password is made once and shown once; only its argon2 hash is kept, in .env.
if ! grep -qs '^RADAV__ADMIN_AREA_CONFIG__PASSWORD_HASH=' "$root/.env"; then
  password="$(openssl rand -base64 18 | tr -d '/+=' | cut -c1-20)"
  salt="$(openssl rand -hex 16)"
  hash="$(printf '%s' "$password" | argon2 "$salt" -id -t 3 -m 16 -p 1 -e)"
  printf "RADAV__ADMIN_AREA_CONFIG__PASSWORD_HASH='%s'\n" "$hash" >>"$root/.env"
  echo "run: admin password for this checkout (shown once): $password"
fi

# IP-geolocation file of the local run: a tiny generated one.
if [[ ! -f "$run/ip2location.bin" ]]; then
  "$build/lib/ip2location/make_test_db" "$run/ip2location.bin"
fi

cd "$root"
# Before the server's own lines, whose first address ("Server") has no page at /.
echo "run: open http://${SITE_ADDR:-127.0.0.1:3000}/ (the post page: /en/post.html)"
# In the background so that the traps run while it does; it keeps this script's input.
if [[ -t 0 ]]; then
  "$build/zelvora" <&0 &
else
  forward_int=1
  setsid "$build/zelvora" <&0 &
fi
server_pid=$!
while kill -0 "$server_pid" 2>/dev/null; do
  wait "$server_pid" || true
done
wait "$server_pid" && status=0 || status=$?  # the shell keeps its exit status
exit "$status"
