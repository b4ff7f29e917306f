#!/usr/bin/env bash
# Static files of "App server" (bench/front/shell_server: its route table alone) asked as
# browsers ask (bench/support/browser_headers.sh: Accept-Encoding gzip, deflate, br) against the
# same files asked with the same headers but no Accept-Encoding, on the same server in one run:
# the CPU the server spends per request on each and the ratio. Then every file's conditional
# GET, which must answer 304.
#   bench/front/static_load.sh [BUILD_DIR]
# Settings: WRK_THREADS (2), WRK_CONNECTIONS (32), WRK_DURATION (5s), SERVER_THREADS (2),
# SHELL_SERVER (another build's shell_server), FILES (paths under the site root), CALLGRIND=N
# (instead of wrk: N requests of each kind on one connection under callgrind, one io thread,
# and the instructions counted per request).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-${ZV_BUILD_DIR:-$root/build}}"
server="${SHELL_SERVER:-$build/bench/front/shell_server}"
read -r -a files <<<"${FILES:-/pkg/hobby.js /leaflet@1.9.4/dist/leaflet.js /pkg/webp_enc_simd.wasm /pkg/hobby.css}"
work="$(mktemp -d)"
pid=""
trap '[[ -n "$pid" ]] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT

# shellcheck source=bench/support/browser_headers.sh
source "$root/bench/support/browser_headers.sh"
# shellcheck source=bench/support/wrk_cpu.sh
source "$root/bench/support/wrk_cpu.sh"

cd "$root"  # the site root target/site is relative to the checkout
if [[ -n "${CALLGRIND:-}" ]]; then
  valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" "$server" --port 0 --threads 1 >"$work/server.out" 2>&1 &
else
  "$server" --port 0 --threads "${SERVER_THREADS:-2}" >"$work/server.out" 2>&1 &
fi
pid=$!
for _ in $(seq 1 600); do grep -q "listening on" "$work/server.out" && break; sleep 0.1; done
port="$(sed -n 's/.*listening on //p' "$work/server.out")"
[[ -n "$port" ]] || { echo "the server did not start" >&2; cat "$work/server.out" >&2; exit 1; }
url() { echo "http://127.0.0.1:$port$1"; }

# instructions MODE PATH: callgrind's instruction count per request of N requests on one connection.
instructions() {
  local -n headers="$1"
  local n="$CALLGRIND" urls=() i
  for ((i = 0; i < n; ++i)); do urls+=("$(url "$2")"); done
  curl -s "${headers[@]}" "$(url "$2")" "$(url "$2")" >/dev/null  # the first use keeps the file
  callgrind_control -z "$pid" >/dev/null 2>&1
  curl -s "${headers[@]}" "${urls[@]}" >/dev/null
  callgrind_control -d "$pid" >/dev/null 2>&1
  local dump
  dump="$(ls -t "$work"/callgrind.out* | head -n 1)"
  awk -v n="$n" '/^summary:/ {printf "%.0f", $2 / n}' "$dump"
}

printf '%-34s %12s %12s %8s %6s\n' file browser plain ratio 304
for file in "${files[@]}"; do
  if [[ -n "${CALLGRIND:-}" ]]; then
    a="$(instructions browser_headers "$file")"
    b="$(instructions browser_headers_plain "$file")"
  else
    args=(-t"${WRK_THREADS:-2}" -c"${WRK_CONNECTIONS:-32}" -d"${WRK_DURATION:-5s}")
    read -r _ a <<<"$(wrk_cpu "$pid" "$work/browser.wrk" "${args[@]}" "${browser_headers[@]}" "$(url "$file")")"
    read -r _ b <<<"$(wrk_cpu "$pid" "$work/plain.wrk" "${args[@]}" "${browser_headers_plain[@]}" "$(url "$file")")"
  fi
  etag="$(curl -s -D - -o /dev/null "${browser_headers[@]}" "$(url "$file")" | tr -d '\r' | sed -n 's/^etag: //Ip')"
  status="$(curl -s -o /dev/null -w '%{http_code}' "${browser_headers[@]}" ${etag:+-H "If-None-Match: $etag"} "$(url "$file")")"
  printf '%-34s %12s %12s %8s %6s\n' "$file" "$a" "$b" "$(awk -v a="$a" -v b="$b" 'BEGIN { if (b > 0) printf "%.2f", a / b }')" "$status"
done
if [[ -n "${CALLGRIND:-}" ]]; then echo "instructions per request (callgrind)"; else echo "CPU µs per request of the server"; fi
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
