#!/usr/bin/env bash
# Every benchmark: the Google Benchmark programs (each prints its own comparison where it has a
# reference under node or PostgreSQL), then the whole-server load runs with wrk.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ZV_BUILD_DIR:-$root/build}"
"$root/scripts/build.sh" benchmarks

pgdir="$root/.local/pg-bench"
cleanup() { "$root/scripts/pg.sh" stop "$pgdir"; }
trap cleanup EXIT
port="$("$root/scripts/pg.sh" start "$pgdir")"
export ZV_PG_HOST=127.0.0.1 ZV_PG_PORT="$port" ZV_PG_USER=postgres
export ZV_NODE_MODULES="$root/tests/node/node_modules"
export NO_COLOR=1

while IFS= read -r program; do
  echo "== ${program#$build/}"
  "$program"
done < <(find "$build/bench" -type f -executable -name '*_bench' | sort)

if [[ -x "$build/bench/telemetry/telemetry_export_load" ]]; then
  echo "== telemetry export on/off"
  "$build/bench/telemetry/telemetry_export_load"
fi

echo "== bench/http/load.sh"
"$root/bench/http/load.sh" "$build"

echo "== bench/http/proxy_load.sh"
"$root/bench/http/proxy_load.sh" "$build"

echo "== bench/pages/growth_run.sh (seed and grown catalogue)"
"$root/bench/pages/growth_run.sh" "$build"

echo "== bench/front/load.sh"
"$root/bench/front/load.sh" "$build"

echo "== bench/front/post_timing.sh"
"$root/bench/front/post_timing.sh" "$build"

echo "== bench/front/location_timing.sh"
"$root/bench/front/location_timing.sh" "$build"

echo "== bench/front/image_submit_timing.sh"
"$root/bench/front/image_submit_timing.sh" "$build"

echo "== bench/front/bundle_size.sh"
"$root/bench/front/bundle_size.sh"
