#!/usr/bin/env bash
# GET of the home page and the language page on "App server" against the bare Beast peer
# serving the same bytes, same threads, one wrk run each; prints requests/s and the ratio.
# Both are asked as browsers ask (bench/support/browser_headers.sh); the peer's bytes are the
# App server's answer to those headers.
#   bench/front/load.sh [BUILD_DIR]     (WRK_THREADS, WRK_CONNECTIONS, WRK_DURATION, SERVER_THREADS)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
threads="${SERVER_THREADS:-2}"
work="$(mktemp -d)"
# start runs inside $(...), so the servers' pids go to a file the exit trap can read.
trap 'while read -r p; do kill "$p" 2>/dev/null || true; done <"$work/pids" 2>/dev/null; rm -rf "$work"' EXIT

start() {  # start NAME ARGS...: runs the server, waits for its port, echoes it
  local out="$work/$1.out"; shift
  "$@" --port 0 --threads "$threads" >"$out" 2>&1 &
  echo $! >>"$work/pids"
  for _ in $(seq 1 100); do
    if grep -q "listening on" "$out"; then sed -n 's/listening on //p' "$out"; return; fi
    sleep 0.05
  done
  echo "server did not start: $*" >&2; exit 1
}

# shellcheck source=bench/support/browser_headers.sh
source "$root/bench/support/browser_headers.sh"
rate() { wrk -t"${WRK_THREADS:-2}" -c"${WRK_CONNECTIONS:-32}" -d"${WRK_DURATION:-5s}" "${browser_headers[@]}" "$1" | sed -n 's/Requests\/sec: *//p'; }

cd "$root"  # the site root target/site is relative to the checkout
app=$(start app "$build/bench/front/shell_server")
curl -s "${browser_headers[@]}" "http://127.0.0.1:$app/en/" >"$work/home.html"
curl -s "${browser_headers[@]}" "http://127.0.0.1:$app/en/language.html" >"$work/language.html"
peer=$(start peer "$build/bench/front/shell_peer" --home "$work/home.html" --language "$work/language.html")
for path in /en/ /en/language.html; do
  a=$(rate "http://127.0.0.1:$app$path")
  b=$(rate "http://127.0.0.1:$peer$path")
  echo "$path app=$a peer=$b ratio=$(python3 -c "print(round($a/$b, 2))")"
done
