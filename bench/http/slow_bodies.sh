#!/usr/bin/env bash
# The slow-body rows of bench/http/slow_bodies.py against our HTTP library with its default
# time limits (lib/http's http_test_server); about 100 s.
#   bench/http/slow_bodies.sh [BUILD_DIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-${ZV_BUILD_DIR:-$root/build}}"
# shellcheck source=bench/support/ports.sh
source "$root/bench/support/ports.sh"
work="$(mktemp -d)"
port="$(free_port)"
"$build/lib/http/http_test_server" --port "$port" --threads 2 --static "$work" >"$work/server.log" 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
wait_for_port "$port"
python3 "$root/bench/http/slow_bodies.py" 127.0.0.1 "$port" /count
