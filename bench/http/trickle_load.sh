#!/usr/bin/env bash
# What trickled requests from loopback take from other clients (bench/http/trickle.py), against
# the site's "App server" directly and through HAProxy (deploy/haproxy/haproxy.cfg) in front of
# two processes; the figures of each row in one line:
#   many addresses   4,000 trickled bodies, 4 from each of 1,000 loopback addresses, to one
#                    process: its resident memory while they are held and after they left
#   one address      4,200 trickled bodies from 127.0.0.2 to the same process
#   through proxy    6,200 trickled bodies from 127.0.0.2 to the proxy (more than the 2 x 3,000
#                    connections it opens to the processes)
# while a client at 127.0.0.9 asks for /health once a second. Bounded: each row lasts 8 s of
# trickling (one byte every 2 s after the first kilobyte); about 90 s in all.
#   bench/http/trickle_load.sh [BUILD_DIR]
# ZV_BINARY (default BUILD_DIR/zelvora) and HAPROXY_CONFIG (default the repository's) run an
# older build and file against the same load, for a before/after comparison.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-${ZV_BUILD_DIR:-$root/build}}"
ulimit -n "$(ulimit -Hn)"  # thousands of connections on each side
# shellcheck source=bench/http/site_processes.sh
source "$root/bench/http/site_processes.sh"
site_run_start "$build"

cd "$root"  # the site root target/site is relative to the checkout
start_process "$build" 1
start_process "$build" 2
start_proxy "${HAPROXY_CONFIG:-$root/deploy/haproxy/haproxy.cfg}"
sleep 3  # both processes pass their first health checks

accept=/api/accept7736446014265609810
trickle() { python3 "$root/bench/http/trickle.py" 127.0.0.1 "$@"; }
echo "many addresses: $(trickle "$app_1" "$accept" 4000 8 spread:4 --pid "$pid_1")"
echo "one address:    $(trickle "$app_1" "$accept" 4200 8 127.0.0.2 --pid "$pid_1")"
echo "through proxy:  $(trickle "$proxy_app" "$accept" 6200 8 127.0.0.2)"
