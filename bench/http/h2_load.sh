#!/usr/bin/env bash
# HTTP/2 against HTTP/1.1 on the same running server, same connections and client threads:
# wrk (HTTP/1.1, keep-alive), h2load with one stream per connection, and h2load with ten,
# against "/health" and a shell page of "App server" and a static file of "Server", each request
# as a browser sends it. Prints requests/s, the ratios to wrk and the load average.
#   bench/http/h2_load.sh [BUILD_DIR]     (CONNECTIONS, THREADS, DURATION in seconds, ROUNDS)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-${ZV_BUILD_DIR:-$root/build}}"
connections="${CONNECTIONS:-64}"
threads="${THREADS:-2}"
duration="${DURATION:-8}"
rounds="${ROUNDS:-2}"
command -v h2load >/dev/null || { echo "h2load is not installed (nghttp2-client; scripts/deps.sh installs it)" >&2; exit 1; }
work="$(mktemp -d)"
chmod 755 "$work"  # the private PostgreSQL runs as its own user
# shellcheck source=bench/support/ports.sh
source "$root/bench/support/ports.sh"
# shellcheck source=bench/http/site_peers.sh
source "$root/bench/http/site_peers.sh"
pids=()
trap 'stop_site_peers "$root" "$work" "${pids[@]}"' EXIT
start_site_peers "$root" "$build" "$work"
mkdir -p "$work/static" && cp "$root/static/style.css" "$work/static/style.css"

cd "$root"  # the site root target/site is relative to the checkout
server_port="$(free_port)" app_port="$(free_port)"
"${site_env[@]}" LOG_FILTER=warn RADAV__SERVER_CONFIG__PORT="$server_port" SITE_ADDR="127.0.0.1:$app_port" \
  "$build/zelvora" >"$work/server.log" 2>&1 &
pids+=($!)
wait_for_port "$server_port"
wait_for_port "$app_port"

browser=(-H "Accept-Encoding: gzip, deflate, br" -H "Accept-Language: en-GB,en;q=0.9"
         -H "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0")

wrk_rate() {
  local out
  out="$(wrk -t"$threads" -c"$connections" -d"${duration}s" "${browser[@]}" "$1")"
  if grep -q "Non-2xx" <<<"$out"; then echo "warning: wrk $1: $(grep Non-2xx <<<"$out")" >&2; fi
  awk '/^Requests\/sec:/ {print $2}' <<<"$out"
}
# h2load_rate URL STREAMS: requests/s; every request must succeed with a 2xx.
h2load_rate() {
  local out
  out="$(h2load -t"$threads" -c"$connections" -m"$2" -D "$duration" "${browser[@]}" "$1")"
  if ! grep -Eq "[0-9]+ succeeded, 0 failed, 0 errored, 0 timeout" <<<"$out" ||
     ! grep -Eq "status codes: [0-9]+ 2xx, 0 3xx, 0 4xx, 0 5xx" <<<"$out"; then
    echo "h2load $1 -m$2 had failures:" >&2
    grep -E "requests:|status codes:" <<<"$out" >&2
  fi
  sed -n 's/^finished in [^,]*, \([0-9.]*\) req\/s.*/\1/p' <<<"$out"
}

targets=("health http://127.0.0.1:$app_port/health"
         "shell-page http://127.0.0.1:$app_port/en/"
         "static-file http://127.0.0.1:$server_port/static/style.css")
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-12s %6s %14s %14s %14s %10s %10s\n' target round "wrk h1" "h2load m1" "h2load m10" "m1/wrk" "m10/wrk"
for round in $(seq 1 "$rounds"); do
  for t in "${targets[@]}"; do
    read -r name url <<<"$t"
    h1="$(wrk_rate "$url")"
    m1="$(h2load_rate "$url" 1)"
    m10="$(h2load_rate "$url" 10)"
    printf '%-12s %6s %14s %14s %14s %10s %10s\n' "$name" "$round" "$h1" "$m1" "$m10" \
      "$(awk -v a="$m1" -v b="$h1" 'BEGIN { printf "%.2f", a / b }')" \
      "$(awk -v a="$m10" -v b="$h1" 'BEGIN { printf "%.2f", a / b }')"
  done
done
echo "connections: $connections, client threads: $threads, ${duration}s per run"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
