# Sourced by the load scripts: the peers the site's own servers need.
# start_site_peers ROOT BUILD WORK: a private PostgreSQL in WORK/pg with the schema and the seed
# data in the database "zelvora", a sign-in key pair (WORK/private.pem signs tokens) and a
# geolocation file; sets `pg_port` and
# `site_env` (the environment the server runs with). Stop it with "$ROOT/scripts/pg.sh stop WORK/pg".
start_site_peers() {
  local root="$1" build="$2" work="$3"
  pg_port="$("$root/scripts/pg.sh" start "$work/pg")"
  psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pg_port" -U postgres -d postgres -c "CREATE DATABASE zelvora"
  local f
  for f in db/schema.sql db/seed.sql; do
    psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pg_port" -U postgres -d zelvora -f "$root/$f" >/dev/null
  done
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/private.pem" 2>/dev/null
  openssl pkey -in "$work/private.pem" -pubout -out "$work/public.pem"
  "$build/lib/ip2location/make_test_db" "$work/ip2location.bin"
  site_env=(env RADAV__DATABASE_CONFIG__PORT="$pg_port" RADAV__DATABASE_CONFIG__DB_NAME=zelvora
            RADAV__CLERK_CONFIG__PUBLIC_KEY_PATH="$work/public.pem" RADAV__IP2LOC_DB_PATH="$work/ip2location.bin"
            RADAV__ASSET_CONFIG__ASSET_PATH="$work/static" NO_COLOR=1)
}

# stop_site_peers ROOT WORK [PID...]: ends the given processes, then the private PostgreSQL, and
# removes WORK; for the exit trap of a load script.
stop_site_peers() {
  local root="$1" work="$2" p
  shift 2
  for p in "$@"; do kill "$p" 2>/dev/null || true; done
  for p in "$@"; do wait "$p" 2>/dev/null || true; done
  "$root/scripts/pg.sh" stop "$work/pg" 2>/dev/null || true
  rm -rf "$work"
}
