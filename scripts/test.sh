#!/usr/bin/env bash
# The whole test run: dependencies, build, a private PostgreSQL, every test through ctest.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ZV_BUILD_DIR:-$root/build}"
"$root/scripts/deps.sh"
"$root/scripts/build.sh"

pgdir="$root/.local/pg-test"
cleanup() { "$root/scripts/pg.sh" stop "$pgdir"; }
trap cleanup EXIT
port="$("$root/scripts/pg.sh" start "$pgdir")"
export ZV_PG_HOST=127.0.0.1 ZV_PG_PORT="$port" ZV_PG_USER=postgres
export ZV_NODE_MODULES="$root/tests/node/node_modules"
export NO_COLOR=1

cd "$build"
ctest --output-on-failure --no-tests=error -j "$(nproc)" --timeout 600 "$@"
