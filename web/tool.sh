#!/bin/sh
# Runs a tool of web/node_modules/.bin for the build, with a hint when it is not installed.
bin="$(dirname "$0")/node_modules/.bin/$1"
[ -x "$bin" ] || { echo "web: $1 is not installed; run scripts/deps.sh" >&2; exit 1; }
shift
exec "$bin" "$@"
