#!/usr/bin/env bash
# Several processes behind HAProxy (deploy/haproxy/haproxy.cfg) against one process directly,
# in one run on one database: requests/s of the post page (GET /en/post.html, no session) and of
# the wizard's first step (`accept` with a catalogue hobby, a new visitor each time, as
# bench/pages/accept_hobby.lua) on "App server", with wrk on loopback:
#   direct      one process, no proxy
#   proxy-one   through HAProxy with the second process disabled (what the proxy costs)
#   proxy-two   through HAProxy over both processes (how two processes scale here)
# and the ratios to the direct run, the p99 latency and the connections the proxy held to the
# processes in the middle of each run, with the load average before and after. BACKEND_PROTO=h2
# has the proxy speak HTTP/2 to the processes ("proto h2" on its server lines) instead of HTTP/1.1;
# its health checks stay HTTP/1.0 without a Host, which HTTP/2 cannot carry.
#   bench/http/proxy_load.sh [BUILD_DIR]     (WRK_THREADS, WRK_CONNECTIONS, WRK_DURATION, BACKEND_PROTO)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-${ZV_BUILD_DIR:-$root/build}}"
# shellcheck source=bench/http/site_processes.sh
source "$root/bench/http/site_processes.sh"
site_run_start "$build"
# shellcheck source=bench/support/browser_headers.sh
source "$root/bench/support/browser_headers.sh"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

cd "$root"  # the site root target/site is relative to the checkout
start_process "$build" 1
start_process "$build" 2
# The load comes from one address: the proxy's limits per client address are lifted for it.
config="$root/deploy/haproxy/haproxy.cfg"
if [[ "${BACKEND_PROTO:-h1}" == h2 ]]; then
  sed -E 's/^(\s*server\s.*)$/\1 proto h2 check-proto h1/' "$config" >"$work/haproxy-h2.cfg"
  config="$work/haproxy-h2.cfg"
fi
# The load comes from one address: the proxy's limits per client address are lifted for it.
start_proxy "$config" ZV_CLIENT_CONNECTIONS=100000 ZV_CLIENT_REQUESTS=100000
stats() {  # stats COMMAND: one command on the proxy's stats socket
  python3 - "$work/haproxy.sock" "$1" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.sendall((sys.argv[2] + "\n").encode())
print(s.makefile().read(), end="")
PY
}
up() { [[ "$(stats "show stat" | awk -F, -v s="$1" '$1 == "app_server" && $2 == s {print $18}')" == UP ]]; }
for _ in $(seq 1 100); do up p1 && up p2 && break; sleep 0.1; done
up p1 && up p2 || { echo "the proxy does not see both processes up" >&2; exit 1; }

declare -A rps p99 held
# Connections open to the processes' "App server" ports (the proxy's, and wrk's in the direct run).
backend_connections() {
  ss -Htn state established "( dport = :$app_1 or dport = :$app_2 )" | wc -l
}
rate() {  # rate NAME PORT PATH [WRK_SCRIPT]
  local duration="${WRK_DURATION:-10s}"
  wrk -t"${WRK_THREADS:-2}" -c"${WRK_CONNECTIONS:-64}" -d"$duration" --latency ${4:+-s "$4"} "${browser_headers[@]}" \
    "http://127.0.0.1:$2$3" >"$work/wrk.out" &
  local wrk_pid=$!
  sleep "$(( ${duration%s} / 2 ))"
  held["$1 $3"]="$(backend_connections)"
  wait "$wrk_pid"
  local out
  out="$(cat "$work/wrk.out")"
  if grep -q "Non-2xx\|Socket errors" <<<"$out"; then echo "warning: $1 $3: $(grep "Non-2xx\|Socket errors" <<<"$out")" >&2; fi
  rps["$1 $3"]="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
  p99["$1 $3"]="$(awk '$1 == "99%" {print $2}' <<<"$out")"
}
accept=/api/accept7736446014265609810
run_all() {  # run_all NAME PORT
  rate "$1" "$2" /en/post.html
  rate "$1" "$2" "$accept" "$root/bench/pages/accept_hobby.lua"
}

run_all direct "$app_1"
stats "disable server app_server/p2" >/dev/null
run_all proxy-one "$proxy_app"
stats "enable server app_server/p2" >/dev/null
for _ in $(seq 1 100); do up p2 && break; sleep 0.1; done
up p2 || { echo "the second process did not come back up" >&2; exit 1; }
run_all proxy-two "$proxy_app"

echo "proxy to processes: ${BACKEND_PROTO:-h1}"
printf '%-12s %-36s %12s %8s %10s %12s\n' run path "requests/s" ratio p99 "connections"
for name in direct proxy-one proxy-two; do
  for path in /en/post.html "$accept"; do
    printf '%-12s %-36s %12s %8s %10s %12s\n' "$name" "$path" "${rps[$name $path]}" \
      "$(awk -v a="${rps[$name $path]}" -v b="${rps[direct $path]}" 'BEGIN { if (b > 0) printf "%.2f", a / b }')" \
      "${p99[$name $path]}" "${held[$name $path]}"
  done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
