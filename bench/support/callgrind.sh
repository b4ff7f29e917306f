# Sourced by the load scripts that count a server's instructions per request under callgrind.
# callgrind_per_request WORK N URL CURL_ARGS... -- COMMAND...: starts COMMAND under callgrind with
# counting off (a "{port}" in URL is the port it prints as "listening on PORT" once bound; without
# one, URL's server is awaited), sends one warm-up round, then counts N requests made on one
# keep-alive connection and prints the instructions per request (every thread of the server; the
# client is not counted). CALLGRIND_KEEP=DIR keeps the counts there for callgrind_annotate.
callgrind_per_request() {
  local work="$1" n="$2" url="$3" args=() cmd=() pid port out="$1/callgrind.out" i
  shift 3
  while [[ "$1" != "--" ]]; do args+=("$1"); shift; done
  shift
  # A command run through env: the variables go before valgrind, which would not follow env's exec.
  local vars=()
  if [[ "$1" == env ]]; then
    shift
    while [[ "$1" == *=* ]]; do vars+=("$1"); shift; done
  fi
  cmd=("$@")
  rm -f "$out"*
  env "${vars[@]}" valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$out" "${cmd[@]}" \
    >"$work/callgrind.log" 2>&1 &
  pid=$!
  if [[ "$url" == *"{port}"* ]]; then
    for _ in $(seq 1 400); do grep -q "listening on" "$work/callgrind.log" && break; sleep 0.05; done
    port="$(sed -n 's/.*listening on //p' "$work/callgrind.log")"
    url="${url//\{port\}/$port}"
  else
    for _ in $(seq 1 3000); do curl -s -o /dev/null "$url" && break; sleep 0.2; done
  fi
  : >"$work/curl.cfg"
  for ((i = 0; i < n; i++)); do printf 'url = "%s"\noutput = "/dev/null"\n' "$url" >>"$work/curl.cfg"; done
  curl -s "${args[@]}" -K "$work/curl.cfg" >/dev/null 2>&1
  callgrind_control -i on "$pid" >/dev/null 2>&1
  curl -s "${args[@]}" -K "$work/curl.cfg" >/dev/null 2>&1
  callgrind_control -i off "$pid" >/dev/null 2>&1
  callgrind_control -d "$pid" >/dev/null 2>&1
  kill "$pid"; wait "$pid" 2>/dev/null || true
  [[ -n "${CALLGRIND_KEEP:-}" ]] && cp "$out"* "$CALLGRIND_KEEP/" 2>/dev/null
  ls "$out"* >/dev/null 2>&1 || { echo "no callgrind counts; the server said:" >&2; tail -5 "$work/callgrind.log" >&2; }
  cat "$out"* 2>/dev/null | awk -v n="$n" '/^(summary|totals):/ {t += $2} END {printf "%.0f", t / n}'
}
