#!/usr/bin/env bash
# The location step of the post page in headless Chromium against "App server" on a seeded
# database, with the local geocoding stand-in behind search_geo and reverse_geo
# (bench/front/location_timing.js): entering step 3 to a loaded tile, a map click to the
# marker, a keystroke to the address dropdown.
#   bench/front/location_timing.sh [BUILD_DIR] [RUNS]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-${ZV_BUILD_DIR:-$root/build}}"
runs="${2:-15}"
work="$(mktemp -d)"
chmod 755 "$work"  # the private PostgreSQL runs as its own user
site_pid=""
geo_pid=""
cleanup() {
  [[ -n "$site_pid" ]] && kill "$site_pid" 2>/dev/null || true
  [[ -n "$geo_pid" ]] && kill "$geo_pid" 2>/dev/null || true
  "$root/scripts/pg.sh" stop "$work/pg" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=bench/support/ports.sh
source "$root/bench/support/ports.sh"

# shellcheck source=bench/http/site_peers.sh
source "$root/bench/http/site_peers.sh"
start_site_peers "$root" "$build" "$work"
geo_port="$(free_port)"
node "$root/scripts/geocoder-standin.js" "$geo_port" >"$work/geocoder.log" 2>&1 &
geo_pid=$!
wait_for_port "$geo_port"
cd "$root"  # the site root target/site is relative to the checkout
app_port="$(free_port)"
"${site_env[@]}" RADAV__ASSET_CONFIG__ASSET_PATH="$root/static" RADAV__MAPSCO_CONFIG__BASE_URL="http://127.0.0.1:$geo_port" \
  LOG_FILTER=warn RADAV__SERVER_CONFIG__PORT="$(free_port)" SITE_ADDR="127.0.0.1:$app_port" "$build/zelvora" >"$work/site.log" 2>&1 &
site_pid=$!
wait_for_port "$app_port"
NODE_PATH="${ZV_NODE_MODULES:-$root/tests/node/node_modules}" \
  node "$root/bench/front/location_timing.js" "http://127.0.0.1:$app_port" "$runs"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
