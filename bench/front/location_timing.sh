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
# shellcheck source=bench/support/browser_site.sh
source "$root/bench/support/browser_site.sh"
start_geocoder
start_app_server RADAV__MAPSCO_CONFIG__BASE_URL="http://127.0.0.1:$geocoder_port"
run_timing "$root/bench/front/location_timing.js" "http://127.0.0.1:$app_port" "$runs"
