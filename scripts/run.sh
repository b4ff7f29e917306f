#!/usr/bin/env bash
# The whole local system: PostgreSQL with schema and seed data, the object store, and the
# server in the foreground (Ctrl+D on its terminal stops it in order).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ZV_BUILD_DIR:-$root/build}"
run="$root/.local/run"
mkdir -p "$run/keys" "$run/s3"

"$root/scripts/deps.sh"
"$root/scripts/build.sh" zelvora web_bundle make_test_db zelvora_sign_token

# Keep in step with database_config of config/app.yml.
pg_port=55432
pgdir="$root/.local/pg-run"
s3_pid=""
geocoder_pid=""
cleanup() {
  [[ -n "$s3_pid" ]] && kill "$s3_pid" 2>/dev/null || true
  [[ -n "$geocoder_pid" ]] && kill "$geocoder_pid" 2>/dev/null || true
  "$root/scripts/pg.sh" stop "$pgdir"
}
trap cleanup EXIT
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
"$s3rver" --directory "$run/s3" --address 127.0.0.1 --port 4569 --silent \
  --configure-bucket offer-images --configure-bucket unverified-offer-images &
s3_pid=$!

# Geocoding stand-in on the port of mapsco_config.base_url: a few dozen built-in cities.
node "$root/scripts/geocoder-standin.js" 55434 >/dev/null &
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
"$build/zelvora"
