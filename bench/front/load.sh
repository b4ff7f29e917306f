#!/usr/bin/env bash
# GET of the home page and the language page on "App server" against the bare Beast peer
# serving the same bytes, same threads, one wrk run each; prints requests/s, the server's CPU
# microseconds per request and the ratio of the two servers' CPU per request. Both are asked as
# browsers ask (bench/support/browser_headers.sh); the peer's bytes are the App server's answer
# to those headers, sent with its Content-Encoding.
#   bench/front/load.sh [BUILD_DIR]     (WRK_THREADS, WRK_CONNECTIONS, WRK_DURATION, SERVER_THREADS,
#     SHELL_SERVER: another build's shell_server, CALLGRIND=N: instead of wrk, N requests of each
#     page on one connection under callgrind and the instructions counted per request)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
server="${SHELL_SERVER:-$build/bench/front/shell_server}"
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
# shellcheck source=bench/support/wrk_cpu.sh
source "$root/bench/support/wrk_cpu.sh"
# shellcheck source=bench/support/callgrind.sh
source "$root/bench/support/callgrind.sh"

# record PORT PATH FILE: the body as sent (not decoded) into FILE; echoes its Content-Encoding.
record() {
  curl -s "${browser_headers[@]}" -D "$work/headers" -o "$3" "http://127.0.0.1:$1$2"
  tr -d '\r' <"$work/headers" | sed -n 's/^content-encoding: //Ip'
}

cd "$root"  # the site root target/site is relative to the checkout
app=$(start app "$server")
encoding=$(record "$app" /en/ "$work/home.body")
record "$app" /en/language.html "$work/language.body" >/dev/null
peer_cmd=("$build/bench/front/shell_peer" --home "$work/home.body" --language "$work/language.body"
          ${encoding:+--encoding "$encoding"})
echo "as browsers ask: Content-Encoding ${encoding:-none}, $(wc -c <"$work/home.body") and $(wc -c <"$work/language.body") bytes"
if [[ -n "${CALLGRIND:-}" ]]; then
  for path in /en/ /en/language.html; do
    a=$(callgrind_per_request "$work" "$CALLGRIND" "http://127.0.0.1:{port}$path" "${browser_headers[@]}" -- \
      "$server" --port 0 --threads 1)
    b=$(callgrind_per_request "$work" "$CALLGRIND" "http://127.0.0.1:{port}$path" "${browser_headers[@]}" -- \
      "${peer_cmd[@]}" --port 0 --threads 1)
    echo "$path instructions per request: app=$a peer=$b ratio=$(python3 -c "print(round($a/$b, 2))")"
  done
  exit 0
fi
app_pid=$(sed -n 1p "$work/pids")
peer=$(start peer "${peer_cmd[@]}")
peer_pid=$(sed -n 2p "$work/pids")
for path in /en/ /en/language.html; do
  wrk_args=(-t"${WRK_THREADS:-2}" -c"${WRK_CONNECTIONS:-32}" -d"${WRK_DURATION:-5s}" "${browser_headers[@]}")
  read -r a a_us <<<"$(wrk_cpu "$app_pid" "$work/app.wrk" "${wrk_args[@]}" "http://127.0.0.1:$app$path")"
  read -r b b_us <<<"$(wrk_cpu "$peer_pid" "$work/peer.wrk" "${wrk_args[@]}" "http://127.0.0.1:$peer$path")"
  echo "$path app=$a req/s ${a_us} µs/req, peer=$b req/s ${b_us} µs/req;" \
    "rate app/peer=$(python3 -c "print(round($a/$b, 2))") CPU app/peer=$(python3 -c "print(round($a_us/$b_us, 2))")"
done
