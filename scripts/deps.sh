#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the app and the test suite need,
# skipping those already installed.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libgtk-3-dev libwebkit2gtk-4.1-dev libcurl4-openssl-dev libsodium-dev libarchive-dev libdbusmenu-gtk3-4
  nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev
  ca-certificates openssl curl minisign
  xvfb xauth x11-utils xdotool wmctrl openbox sway
  dbus dbus-daemon libglib2.0-bin
  python3 python3-gi gir1.2-atspi-2.0 at-spi2-core hunspell-en-us
  desktop-file-utils patchelf binutils dpkg-dev
  lintian appstream man-db
  squashfs-tools libsquashfuse-dev libfuse3-dev fuse3 zlib1g-dev liblzma-dev libzstd-dev liblz4-dev liblzo2-dev
  debootstrap
  iproute2 nftables tinyproxy tinyproxy-bin glib-networking gsettings-desktop-schemas pkexec polkitd
  python3-cryptography
  clang-format-19 clang-tidy-19
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
