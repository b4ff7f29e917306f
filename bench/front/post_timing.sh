#!/usr/bin/env bash
# The post page in headless Chromium against "App server" on a seeded database with the step 2
# fixture rows (bench/front/post_page_timing.js): time to an interactive step 1 and from a
# keystroke to the tag suggestions.
#   bench/front/post_timing.sh [BUILD_DIR] [RUNS]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-${ZV_BUILD_DIR:-$root/build}}"
runs="${2:-15}"
# shellcheck source=bench/support/browser_site.sh
source "$root/bench/support/browser_site.sh"
psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pg_port" -U postgres -d zelvora \
  -f "$root/bench/pages/describe_fixture.sql" >/dev/null
start_app_server
run_timing "$root/bench/front/post_page_timing.js" "http://127.0.0.1:$app_port" "$runs"
