# Sourced by the load scripts that run site processes, with HAProxy in front of two of them.
# Needs `root`; ZV_BINARY runs another build than BUILD/zelvora.
# shellcheck source=bench/support/ports.sh
source "$root/bench/support/ports.sh"
# shellcheck source=bench/http/site_peers.sh
source "$root/bench/http/site_peers.sh"

# site_run_start BUILD: a scratch folder `work`, removed at exit with everything whose pid is in
# `pids`, and the site's peers in it (start_site_peers).
site_run_start() {
  command -v haproxy >/dev/null || { echo "haproxy is not installed (scripts/deps.sh installs it)" >&2; exit 1; }
  work="$(mktemp -d)"
  chmod 755 "$work"  # the private PostgreSQL runs as its own user
  pids=()
  trap site_run_cleanup EXIT
  start_site_peers "$root" "$1" "$work"
  mkdir -p "$work/static"
}
site_run_cleanup() { stop_site_peers "$root" "$work" "${pids[@]}"; }

# start_process BUILD N: a server process with "Server" on port server_N and "App server" on
# app_N (its pid in pid_N, its log in WORK/process-N.log); the proxy connects from 127.0.0.1.
start_process() {
  local build="$1" n="$2"
  declare -g "server_$n=$(free_port)" "app_$n=$(free_port)"
  local server_var="server_$n" app_var="app_$n"
  "${site_env[@]}" LOG_FILTER=warn RADAV__SERVER_CONFIG__PORT="${!server_var}" SITE_ADDR="127.0.0.1:${!app_var}" \
    RADAV__SERVER_CONFIG__PROXY_ADDRESSES=127.0.0.1 "${ZV_BINARY:-$build/zelvora}" >"$work/process-$n.log" 2>&1 &
  pids+=($!)
  declare -g "pid_$n=$!"
  wait_for_port "${!app_var}"
}

# start_proxy CONFIG [VAR=VALUE...]: HAProxy with that file (without root, the lines that drop
# privileges are left out) in front of processes 1 and 2, on ports proxy_server and proxy_app,
# with its stats socket at WORK/haproxy.sock; the extra variables go to its environment.
start_proxy() {
  local config="$1"
  shift
  if [[ "$(id -u)" != 0 ]]; then
    grep -Ev '^\s*(chroot|user|group)\s' "$config" >"$work/haproxy.cfg"
    config="$work/haproxy.cfg"
  fi
  declare -g proxy_server="$(free_port)" proxy_app="$(free_port)"
  env ZV_SERVER_BIND="127.0.0.1:$proxy_server" ZV_APP_BIND="127.0.0.1:$proxy_app" \
    ZV_P1_SERVER="127.0.0.1:$server_1" ZV_P1_APP="127.0.0.1:$app_1" ZV_P1_APP_PORT="$app_1" \
    ZV_P2_SERVER="127.0.0.1:$server_2" ZV_P2_APP="127.0.0.1:$app_2" ZV_P2_APP_PORT="$app_2" \
    ZV_HAPROXY_STATS_SOCKET="$work/haproxy.sock" ZV_HAPROXY_LOG=stderr "$@" \
    haproxy -db -f "$config" >"$work/haproxy.log" 2>&1 &
  pids+=($!)
  wait_for_port "$proxy_app"
}
