# Sourced by the load scripts that weigh a server's own work per request.
# wrk_cpu PID OUT WRK_ARGS...: one wrk run with WRK_ARGS, its report left in OUT; prints the
# requests/s and the CPU microseconds that process PID spent per request (user and system; a
# PostgreSQL backend's time is not in it), separated by a space. Non-2xx answers are reported.
wrk_cpu() {
  local pid="$1" out="$2" before spent
  shift 2
  before="$(awk '{print $14 + $15}' "/proc/$pid/stat")"
  wrk "$@" >"$out"
  spent=$(( ($(awk '{print $14 + $15}' "/proc/$pid/stat") - before) * 1000000 / $(getconf CLK_TCK) ))
  if grep -q Non-2xx "$out"; then echo "non-2xx answers: $(grep Non-2xx "$out")" >&2; fi
  awk -v spent="$spent" '/^Requests\/sec:/ {r = $2} /requests in/ {n = $1}
    END {printf "%s %.1f", r, (n > 0 ? spent / n : 0)}' "$out"
}
