# Sourced by the page load scripts: the recorded answers of the site that bench/pages/pages_peer
# writes back, and the command line of that peer.
# record_page_peers ROOT BUILD WORK THREADS: after start_site_peers, loads the describe fixture, makes
# a signed-in "__session" cookie, starts the site once to record its answers into WORK, and sets
# `session_cookie`, `aos_cookie`, `aos_attributes` and `peer` (the peer's command, "{port}" in it).

# lua_body NAME: the request body a bench/pages/NAME.lua script posts.
lua_body() { sed -n 's/^wrk.body = "\(.*\)"$/\1/p' "$root/bench/pages/$1.lua"; }

# load_page_fixture ROOT WORK: the describe fixture's rows in the database "zelvora" and the
# signed-in `session_cookie` of its user.
load_page_fixture() {
  local root="$1" work="$2" token
  psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pg_port" -U postgres -d zelvora \
    -f "$root/bench/pages/describe_fixture.sql" >/dev/null
  b64url() { openssl base64 -A | tr '+/' '-_' | tr -d '='; }
  token="$(printf '{"alg":"RS256","typ":"JWT"}' | b64url).$(printf '{"sub":"bench_user","user_id":"bench_user","exp":%d}' \
    "$(( $(date +%s) + 3600 ))" | b64url)"
  session_cookie="__session=$token.$(printf '%s' "$token" | openssl dgst -sha256 -sign "$work/private.pem" -binary | b64url)"
}

# store_aos_session APP_PORT WORK: step 1 with Chess through the site on APP_PORT; sets `aos_cookie`
# and `aos_attributes` and leaves the session document it stored in WORK/session.json.
store_aos_session() {
  local app_port="$1" work="$2" accept_headers
  accept_headers="$(curl -s -o /dev/null -D - -d "$(lua_body accept_hobby)" \
    "http://127.0.0.1:$app_port/api/accept7736446014265609810" | tr -d '\r')"
  aos_attributes="$(sed -n 's/^set-cookie: aos=[^;]*//Ip' <<<"$accept_headers")"
  aos_cookie="$(sed -n 's/^set-cookie: \(aos=[^;]*\).*/\1/Ip' <<<"$accept_headers")"
  for _ in $(seq 1 50); do
    psql -X -qAt -h 127.0.0.1 -p "$pg_port" -U postgres -d zelvora -c "SELECT data FROM add_offer_sessions LIMIT 1" \
      >"$work/session.json"
    [[ -s "$work/session.json" ]] && break
    sleep 0.1
  done
  tr -d '\n' <"$work/session.json" >"$work/session.one" && mv "$work/session.one" "$work/session.json"
}

record_page_peers() {
  local root="$1" build="$2" work="$3" server_threads="$4"
  local site_port app_port record_pid answer
  load_page_fixture "$root" "$work"
  # Classic pages against a bare Beast + libpq server that runs the same query and writes the
  # same bytes (the site's own answers, recorded here).
  site_port="$(free_port)" app_port="$(free_port)"
  "${site_env[@]}" RADAV__SERVER_CONFIG__PORT="$site_port" SITE_ADDR="127.0.0.1:$app_port" "$build/zelvora" \
    >"$work/record.log" 2>&1 &
  record_pid=$!
  wait_for_port "$site_port"
  wait_for_port "$app_port"
  # shellcheck source=bench/support/browser_headers.sh
  source "$root/bench/support/browser_headers.sh"
  # The answers as browsers get them (compressed where the server compresses): the peer sends
  # these bytes.
  curl -s "${browser_headers[@]}" "http://127.0.0.1:$site_port/en/index.html" >"$work/index.html"
  curl -s "${browser_headers[@]}" -d search=Ch "http://127.0.0.1:$site_port/en/search-hobby.html" >"$work/search-hobby.html"
  curl -s "${browser_headers[@]}" "http://127.0.0.1:$site_port/en/add-offer.html" >"$work/add-offer.html"
  # The server functions' answers: the hobby search's JSON, the "aos" cookie's attributes and the
  # session document step 1 stores (written back shortly after the answer).
  curl -s "${browser_headers[@]}" -d "$(lua_body search_hobbies)" "http://127.0.0.1:$app_port/api/search_hobbies6665506203475934608" \
    >"$work/search-hobbies.json"
  store_aos_session "$app_port" "$work"
  # Step 2's searches: the tags of the stored hobby and, signed in, the user's root posts.
  local name cookie
  for answer in tags:search_user_hobby_tags:"$aos_cookie" parents:search_parent_listings:"$session_cookie"; do
    IFS=: read -r answer name cookie <<<"$answer"
    curl -s "${browser_headers[@]}" -b "$cookie" -d "$(lua_body "$name")" \
      "http://127.0.0.1:$app_port/api/${name}7736446014265609810" >"$work/$answer.json"
    curl -s --compressed "${browser_headers[@]}" -b "$cookie" -d "$(lua_body "$name")" \
      "http://127.0.0.1:$app_port/api/${name}7736446014265609810" >"$work/$answer.text"
    grep -q '"Chess ' "$work/$answer.text" || { echo "no fixture rows in the $answer answer: $(cat "$work/$answer.text")" >&2; exit 1; }
  done
  kill "$record_pid"; wait "$record_pid" 2>/dev/null || true
  peer=("$build/bench/pages/pages_peer" --port "{port}" --threads "$server_threads"
        --pg "host=127.0.0.1 port=$pg_port user=postgres dbname=zelvora"
        --index "$work/index.html" --hobby "$work/search-hobby.html" --add-offer "$work/add-offer.html"
        --hobbies-json "$work/search-hobbies.json" --session-json "$work/session.json" --aos-attributes "$aos_attributes"
        --post-hobby 9f08de4c-bcc5-5d77-9256-0a051cfb5f6e --tags-json "$work/tags.json" --parents-json "$work/parents.json"
        --public-key "$work/public.pem" --signed-in bench_user)
}
