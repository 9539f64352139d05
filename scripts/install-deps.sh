#!/usr/bin/env bash
# Installs the Debian and npm packages the build, the program and the tests need (the
# fuzz target included); the benchmarks install their own tools (bench/install-tools.sh).
# Safe to run again: it only installs what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

PACKAGES=(
  # the build
  build-essential g++ cmake ninja-build ccache pkg-config make git
  libboost1.81-dev libboost-url1.81-dev
  nlohmann-json3-dev libsqlite3-dev libssl-dev libicu-dev libfmt-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  # the program: web hotfix bundles are unpacked with tar
  tar gzip
  # the tests: GoogleTest; the real window under Xvfb, its screenshots (imagemagick) and
  # the fake stack's health check (curl); the launcher page in Chromium; the fonts its
  # Chinese and emoji texts are drawn in; the fuzz target (clang's libFuzzer)
  libgtest-dev libgmock-dev googletest
  xvfb xauth imagemagick dbus-x11 curl
  chromium fonts-noto-cjk fonts-noto-color-emoji
  clang-14 libclang-rt-14-dev
  # npm ci for the page and peer tests fetches over HTTPS
  ca-certificates
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Node.js may come from outside Debian (it then conflicts with Debian's npm): only
# ask for Debian's when there is no node at all.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The launcher page's browser tests: playwright-core pinned by tests/e2e/package-lock.json,
# driving Debian's chromium (no browser download).
if [ -f tests/e2e/package.json ]; then
  if [ ! -d tests/e2e/node_modules/playwright-core ]; then
    (cd tests/e2e && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund)
  fi
fi

# The gateway's tests against real peers: the ws package pinned by
# tests/peers/package-lock.json (node's own http server needs nothing).
if [ -f tests/peers/package.json ]; then
  if [ ! -d tests/peers/node_modules/ws ]; then
    (cd tests/peers && npm ci --no-audit --no-fund)
  fi
fi
