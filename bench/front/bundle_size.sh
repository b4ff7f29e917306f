#!/usr/bin/env bash
# Sizes of the browser bundle, the per-language message modules, the WebAssembly WebP encoder
# (fetched only by a browser whose canvas writes no WebP) and the stylesheet (raw and gzipped), what a page's JavaScript weighs (the bundle plus its language's messages), and what
# each input costs in the minified script, from esbuild's metafile of the same build the CMake
# target runs.
#   bench/front/bundle_size.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
web="$root/web"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

"$web/tool.sh" esbuild "$web/src/main.ts" --bundle --format=esm --target=es2020 --minify --log-level=warning \
  --loader:.ftl=text --outfile="$work/hobby.js" --metafile="$work/meta.json"

"$web/tool.sh" esbuild "$web/src/post/image/webp_encoder.ts" --bundle --format=esm --target=es2020 --minify \
  --log-level=warning --outfile="$work/webp_encoder.js"

"$web/tool.sh" esbuild "$web/tools/message_chunks.ts" --bundle --platform=node --format=esm --log-level=warning \
  --loader:.ftl=text --outfile="$work/message_chunks.mjs"
node "$work/message_chunks.mjs" "$work/messages"

size() { printf '%-16s %8d bytes  %7d gzipped\n' "$1" "$(wc -c <"$2")" "$(gzip -9c "$2" | wc -c)"; }
size hobby.js "$work/hobby.js"
for lang in en es pt ru uk; do
  size "messages/$lang.js" "$work/messages/$lang.js"
done
for lang in en es pt ru uk; do
  printf 'a %s page loads %7d bytes of JavaScript gzipped (hobby.js + messages/%s.js)\n' "$lang" \
    $(($(gzip -9c "$work/hobby.js" | wc -c) + $(gzip -9c "$work/messages/$lang.js" | wc -c))) "$lang"
done
size webp_encoder.js "$work/webp_encoder.js"
for wasm in webp_enc.wasm webp_enc_simd.wasm; do
  size "$wasm" "$web/node_modules/@jsquash/webp/codec/enc/$wasm"
done
[[ -f "$root/target/site/pkg/hobby.css" ]] && size hobby.css "$root/target/site/pkg/hobby.css"

echo "what each input costs in hobby.js (minified bytes, largest first):"
node -e '
  const meta = require(process.argv[1]);
  const inputs = Object.values(meta.outputs)[0].inputs;
  const groups = new Map();
  for (const [file, { bytesInOutput }] of Object.entries(inputs)) {
    const m = /node_modules\/((?:@[^/]+\/)?[^/]+)/.exec(file);
    const group = m ? m[1] : file.includes("locales/") ? "message files (locales/*/*.ftl)" : file.replace(/^.*web\//, "web/");
    groups.set(group, (groups.get(group) || 0) + bytesInOutput);
  }
  for (const [group, bytes] of [...groups].sort((a, b) => b[1] - a[1]))
    console.log(String(bytes).padStart(8), " ", group);
' "$work/meta.json"
