# The local site for the browser timings (sourced after setting `root` and `build`): a work
# directory cleaned up on exit, the private PostgreSQL with schema and seed (site_peers.sh),
# and helpers for the stand-ins and "App server". Sets `work`, `pg_port`, `site_env`.
# shellcheck source=bench/support/ports.sh
source "$root/bench/support/ports.sh"
# shellcheck source=bench/http/site_peers.sh
source "$root/bench/http/site_peers.sh"
modules="${ZV_NODE_MODULES:-$root/tests/node/node_modules}"
work="$(mktemp -d)"
chmod 755 "$work"  # the private PostgreSQL runs as its own user
bench_pids=()
bench_cleanup() {
  for pid in "${bench_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  "$root/scripts/pg.sh" stop "$work/pg" 2>/dev/null || true
  rm -rf "$work"
}
trap bench_cleanup EXIT
start_site_peers "$root" "$build" "$work"

# The geocoding stand-in; sets `geocoder_port`.
start_geocoder() {
  geocoder_port="$(free_port)"
  node "$root/scripts/geocoder-standin.js" "$geocoder_port" >"$work/geocoder.log" 2>&1 &
  bench_pids+=($!)
  wait_for_port "$geocoder_port"
}

# s3rver with the two buckets; sets `s3_port`.
start_s3rver() {
  s3_port="$(free_port)"
  mkdir -p "$work/s3"
  node "$modules/s3rver/bin/s3rver.js" -d "$work/s3" -a 127.0.0.1 -p "$s3_port" -s \
    --configure-bucket unverified-offer-images --configure-bucket offer-images >"$work/s3.log" 2>&1 &
  bench_pids+=($!)
  wait_for_port "$s3_port"
}

# "App server" from the checkout, with VAR=value settings added; sets `app_port`.
start_app_server() {
  app_port="$(free_port)"
  (cd "$root" && exec "${site_env[@]}" RADAV__ASSET_CONFIG__ASSET_PATH="$root/static" LOG_FILTER=warn "$@" \
    RADAV__SERVER_CONFIG__PORT="$(free_port)" SITE_ADDR="127.0.0.1:$app_port" "$build/zelvora") >"$work/site.log" 2>&1 &
  bench_pids+=($!)
  wait_for_port "$app_port"
}

# Runs a timing script of bench/front in node with the test modules.
run_timing() {
  NODE_PATH="$modules" node "$@"
  echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
}
