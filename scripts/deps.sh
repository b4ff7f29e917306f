#!/usr/bin/env bash
# Installs what the build, the tests and the local run need; skips what is present.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

apt_packages=(
  build-essential cmake ninja-build ccache pkg-config git procps util-linux
  libboost1.81-dev libboost-url1.81-dev
  libpq-dev postgresql-15
  libcurl4-openssl-dev libssl-dev ca-certificates
  nlohmann-json3-dev libyaml-cpp-dev libfmt-dev libargon2-dev libicu-dev
  libwebp-dev libjpeg-dev libpng-dev libgif-dev libtiff-dev libstb-dev webp zlib1g-dev libbrotli-dev libzstd-dev
  libmimalloc-dev libgumbo-dev
  libnghttp2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
  wrk openssl argon2 haproxy
  # HTTP/2 clients for the tests and the benchmark: curl, h2load, crafted frames.
  nghttp2-client python3-h2
  python3-numpy
  chromium
  # The post page's other two engines: Firefox over WebDriver BiDi, WebKitGTK's MiniBrowser
  # over WebDriver under a virtual X display.
  firefox-esr webkit2gtk-driver xvfb
)
# Node may come from another source that bundles npm; Debian's npm conflicts with it.
command -v node >/dev/null 2>&1 || apt_packages+=(nodejs)
command -v npm >/dev/null 2>&1 || apt_packages+=(npm)

missing=()
for p in "${apt_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Node packages: the test peers/oracles, and the browser bundle when it exists.
for dir in "$root/tests/node" "$root/web"; do
  [[ -f "$dir/package.json" ]] || continue
  stamp="$dir/node_modules/.zv-stamp"
  lock="$dir/package-lock.json"
  want="$( (cat "$dir/package.json" "$lock" 2>/dev/null || true) | sha256sum | cut -d' ' -f1)"
  if [[ ! -f "$stamp" || "$(cat "$stamp")" != "$want" ]]; then
    echo "deps: npm install in ${dir#$root/}"
    if [[ -f "$lock" ]]; then
      (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    else
      (cd "$dir" && npm install --no-audit --no-fund --loglevel=error)
    fi
    want="$( (cat "$dir/package.json" "$lock" 2>/dev/null || true) | sha256sum | cut -d' ' -f1)"
    echo "$want" >"$stamp"
  fi
done

# The pages' browser libraries, from the pinned web packages into static/vendor.
[[ -d "$root/web/node_modules" ]] && "$root/scripts/vendor.sh"
