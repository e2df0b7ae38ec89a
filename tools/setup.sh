#!/usr/bin/env bash
# Installs what building, testing and running need: only the Debian packages
# that are missing (apt-get update only then), and the web interface's npm
# packages when web/node_modules is older than web/package-lock.json.
# Safe to run again and again.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  g++ cmake ninja-build pkg-config make
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libsecret-1-dev
  libcurl4-openssl-dev libsodium-dev libarchive-dev libbrotli-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth dbus gnome-keyring libglib2.0-bin python3-dbus python3-gi python3-cryptography
  openssl ca-certificates imagemagick libsecret-tools chromium strace minisign curl python3-numpy python3-pil python3-xlib
  desktop-file-utils
  clang-14 libclang-rt-14-dev
)
# The machine may carry a newer Node.js than Debian's; Debian's only fills a gap.
if ! command -v node >/dev/null 2>&1; then
  packages+=(nodejs npm)
elif ! command -v npm >/dev/null 2>&1; then
  packages+=(npm)
fi

installed() {
  [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" = "install ok installed" ]
}

missing=()
for package in "${packages[@]}"; do
  installed "$package" || missing+=("$package")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  # sudo drops the environment: the non-interactive front end goes through env.
  sudo=(env DEBIAN_FRONTEND=noninteractive)
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null 2>&1 || { echo "setup: need root (or sudo) to install: ${missing[*]}" >&2; exit 1; }
    sudo=(sudo env DEBIAN_FRONTEND=noninteractive)
  fi
  "${sudo[@]}" apt-get update -q
  # Never dbus-x11: with it GLib launches stray session buses and keyring
  # prompts that hang tests. --no-install-recommends keeps it out.
  "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

if installed dbus-x11; then
  echo "setup: warning: dbus-x11 is installed; tests may start stray session buses" >&2
fi

# The web build needs a newer Node.js than Debian 12's own (18).
node_minimum=20.19
node_version=$(node --version 2>/dev/null || true)
node_version=${node_version#v}
if [ -z "$node_version" ] || ! command -v npm >/dev/null 2>&1 ||
  ! printf '%s\n%s\n' "$node_minimum" "$node_version" | sort -V -C; then
  echo "setup: the web build needs Node.js $node_minimum or newer with npm (found ${node_version:-none}): install it (Debian 12's own nodejs is 18: use the Node.js project's packages for Debian or a version manager), then run setup again" >&2
  exit 1
fi

if [ -f web/package-lock.json ]; then
  stamp=web/node_modules/.package-lock.json
  if [ ! -f "$stamp" ] || [ web/package-lock.json -nt "$stamp" ] || [ web/package.json -nt "$stamp" ]; then
    echo "setup: npm ci in web/"
    (cd web && npm ci --no-audit --no-fund)
  fi
fi
