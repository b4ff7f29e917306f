#!/usr/bin/env bash
# Step 4's submission in headless Chromium against "App server" on a seeded database, with
# s3rver and the geocoder stand-in (bench/front/image_submit_timing.js): Submit to confirmation
# with a 1600×1200 picture, and the canvas encode alone at several WebP qualities.
#   bench/front/image_submit_timing.sh [BUILD_DIR] [RUNS]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-${ZV_BUILD_DIR:-$root/build}}"
runs="${2:-9}"
modules="${ZV_NODE_MODULES:-$root/tests/node/node_modules}"
work="$(mktemp -d)"
chmod 755 "$work"  # the private PostgreSQL runs as its own user
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  "$root/scripts/pg.sh" stop "$work/pg" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=bench/support/ports.sh
source "$root/bench/support/ports.sh"
# shellcheck source=bench/http/site_peers.sh
source "$root/bench/http/site_peers.sh"
start_site_peers "$root" "$build" "$work"

s3_port="$(free_port)"
mkdir -p "$work/s3"
node "$modules/s3rver/bin/s3rver.js" -d "$work/s3" -a 127.0.0.1 -p "$s3_port" -s \
  --configure-bucket unverified-offer-images --configure-bucket offer-images >"$work/s3.log" 2>&1 &
pids+=($!)
geocoder_port="$(free_port)"
node "$root/scripts/geocoder-standin.js" "$geocoder_port" >/dev/null &
pids+=($!)
wait_for_port "$s3_port"
wait_for_port "$geocoder_port"

cd "$root"  # the site root target/site is relative to the checkout
app_port="$(free_port)"
"${site_env[@]}" RADAV__ASSET_CONFIG__ASSET_PATH="$root/static" LOG_FILTER=warn \
  RADAV__S3_CONFIG__ENDPOINT="http://127.0.0.1:$s3_port" RADAV__MAPSCO_CONFIG__BASE_URL="http://127.0.0.1:$geocoder_port" \
  RADAV__SERVER_CONFIG__PORT="$(free_port)" SITE_ADDR="127.0.0.1:$app_port" "$build/zelvora" >"$work/site.log" 2>&1 &
pids+=($!)
wait_for_port "$app_port"
token="$("$build/src/auth/zelvora_sign_token" --key "$work/private.pem" --user-id bench_user --first-name Bench)"
NODE_PATH="$modules" node "$root/bench/front/image_submit_timing.js" "http://127.0.0.1:$app_port" "$token" "$runs"
# The local-development graph turns every submitted post into a listing within seconds.
sleep 4
psql -X -q -t -A -h 127.0.0.1 -p "$pg_port" -U postgres -d zelvora -c \
  "SELECT 'listings made: ' || count(*) || ', with a picture: ' || count(offer_image) || ', jobs left: ' || (SELECT count(*) FROM jobs)
   FROM noncommercial_listing l JOIN \"user\" u ON u.id = l.user_id WHERE u.provider_user_id = 'bench_user'"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
