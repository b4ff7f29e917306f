#!/usr/bin/env bash
# Copies the pinned browser libraries of web/package.json from web/node_modules into
# static/vendor, where the server serves them under /static/vendor. Pages never load them
# from a CDN at run time; the addresses are settings (page_assets_config) that default here.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
modules="$root/web/node_modules"
out="$root/static/vendor"

# package directory  files or directories under it  target directory under static/vendor
copies=(
  "htmx.org|dist/htmx.min.js|htmx.org"
  "htmx-ext-response-targets|response-targets.js|htmx-ext-response-targets"
  "alpinejs|dist/cdn.min.js|alpinejs"
  "@alpinejs/collapse|dist/cdn.min.js|@alpinejs/collapse"
  "leaflet|dist/leaflet.js dist/leaflet.css dist/images|leaflet"
  "cropperjs|dist/cropper.min.js dist/cropper.min.css|cropperjs"
)

for entry in "${copies[@]}"; do
  IFS='|' read -r package files target <<<"$entry"
  mkdir -p "$out/$target"
  for f in $files; do
    src="$modules/$package/$f"
    [[ -e "$src" ]] || { echo "vendor: $package lacks $f; run scripts/deps.sh" >&2; exit 1; }
    cp -R "$src" "$out/$target/"
  done
done
