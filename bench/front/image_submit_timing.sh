#!/usr/bin/env bash
# Step 4's submission in headless Chromium against "App server" on a seeded database, with
# s3rver and the geocoder stand-in (bench/front/image_submit_timing.js): Submit to confirmation
# with a photo-like picture (12 MP by default), and the encode alone: the canvas at the crop's
# natural size and at the cap, at several WebP qualities, and the WebAssembly encoder.
# SITE_ROOT serves another build of the site (an older bundle, say).
#   bench/front/image_submit_timing.sh [BUILD_DIR] [RUNS] [WxH]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-${ZV_BUILD_DIR:-$root/build}}"
runs="${2:-9}"
size="${3:-4000x3000}"
# shellcheck source=bench/support/browser_site.sh
source "$root/bench/support/browser_site.sh"
start_s3rver
start_geocoder
start_app_server RADAV__S3_CONFIG__ENDPOINT="http://127.0.0.1:$s3_port" RADAV__MAPSCO_CONFIG__BASE_URL="http://127.0.0.1:$geocoder_port" \
  ${SITE_ROOT:+SITE_ROOT="$SITE_ROOT"}
token="$("$build/src/auth/zelvora_sign_token" --key "$work/private.pem" --user-id bench_user --first-name Bench)"
run_timing "$root/bench/front/image_submit_timing.js" "http://127.0.0.1:$app_port" "$token" "$runs" "$size"
# The local-development graph turns every submitted post into a listing within seconds.
sleep 4
psql -X -q -t -A -h 127.0.0.1 -p "$pg_port" -U postgres -d zelvora -c \
  "SELECT 'listings made: ' || count(*) || ', with a picture: ' || count(offer_image) || ', jobs left: ' || (SELECT count(*) FROM jobs)
   FROM noncommercial_listing l JOIN \"user\" u ON u.id = l.user_id WHERE u.provider_user_id = 'bench_user'"
