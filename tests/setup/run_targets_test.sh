#!/usr/bin/env bash
# Every build step that writes into the site root (what "App server" serves) is one that the
# targets of `make run` and of `make build` need: a fresh clone's local run must not serve a
# page that names a file only the full build makes.
#   run_targets_test.sh SOURCE_DIR BUILD_DIR SITE_ROOT
set -euo pipefail
src="$1" build="$2" site="$3"

# The targets a recipe hands to scripts/build.sh.
run_targets="$(sed -n 's|.*scripts/build.sh" \(.*\)$|\1|p' "$src/scripts/run.sh")"
make_targets="$(awk '/^build:/ { on = 1; next } /^[^\t]/ { on = 0 }
                     on && /scripts\/build.sh/ { sub(/.*scripts\/build.sh */, ""); print }' "$src/Makefile")"
[[ -n "$run_targets" && -n "$make_targets" ]] || { echo "no build targets found in run.sh or the Makefile"; exit 1; }

# The first output of every custom step whose command names the site root.
site_steps="$(awk -v site="$site/" '
  /^build / && / CUSTOM_COMMAND/ { out = $2; sub(/:$/, "", out); next }
  /^build / { out = ""; next }
  out != "" && /^  COMMAND = / && index($0, site) { print out; out = "" }' "$build/build.ninja")"
[[ -n "$site_steps" ]] || { echo "no build step writes into $site"; exit 1; }

status=0
for targets in "$run_targets" "$make_targets"; do
  # shellcheck disable=SC2086
  made="$(ninja -C "$build" -t graph $targets | sed -n 's/.*label="\([^"]*\)".*/\1/p' | sort -u)"
  while IFS= read -r step; do
    if ! grep -qxF -- "$step" <<<"$made"; then
      echo "FAIL: '$targets' does not build $step, which writes into the site root"
      status=1
    fi
  done <<<"$site_steps"
done
[[ $status == 0 ]] && echo "ok: $(wc -l <<<"$site_steps") site steps, built by '$run_targets' and '$make_targets'"
exit "$status"
