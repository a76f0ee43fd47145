#!/usr/bin/env bash
# Installs everything the build and the tests need. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

PKGS=(
  build-essential g++ cmake ninja-build pkg-config git
  libasio-dev libcurl4-openssl-dev libyaml-dev nlohmann-json3-dev libcli11-dev libbrotli-dev zlib1g-dev
  googletest libgtest-dev libbenchmark-dev clang-14 libclang-rt-14-dev
  python3 ca-certificates util-linux mount procps
  chromium fonts-dejavu-core fonts-liberation fonts-wqy-microhei brotli
  libgtk-3-dev libx11-dev libwebkit2gtk-4.1-dev libgdk-pixbuf-2.0-dev libayatana-appindicator3-dev
  xvfb xauth dbus-x11 x11-utils webkit2gtk-driver imagemagick
  # The window tests run under openbox and drive the pointer; some dock into a tint2 panel (also
  # tests/desktop/tray_screenshot.sh).
  openbox tint2 xdotool
  # Debian's StatusNotifier watcher and a host for it: the window tests' tray that is no XEmbed
  # panel (status-notifier-watcher, gtk-sni-tray-standalone).
  haskell-status-notifier-item-utils haskell-gtk-sni-tray-utils
  # The packaging test's checks of the .deb files and the desktop entry.
  lintian desktop-file-utils
  # Stops the client at an exact system call in the crash-safety tests.
  strace
)
# Node.js and npm may come from another repository already; take Debian's only where missing.
command -v node >/dev/null 2>&1 || PKGS+=(nodejs)
command -v npm >/dev/null 2>&1 || PKGS+=(npm)

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The web UI's modules, from its committed lock; skipped while node_modules matches the lock.
if [ -f web/package-lock.json ]; then
  (cd web && {
    lock=$(sha256sum package-lock.json | cut -d' ' -f1)
    if [ "$(cat node_modules/.twk-lock 2>/dev/null)" != "$lock" ]; then
      npm ci --no-audit --no-fund
      echo "$lock" > node_modules/.twk-lock
    fi
  })
fi

# Page tests drive the system Chromium through playwright-core.
if [ -f tests/page/package-lock.json ]; then
  (cd tests/page && { [ -d node_modules/playwright-core ] || npm ci --no-audit --no-fund; })
fi
