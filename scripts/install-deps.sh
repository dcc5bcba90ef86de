#!/usr/bin/env bash
# Installs every Debian package the project needs to build, run and test.
# Safe to run again: packages already present are skipped by apt.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git curl openssl python3 dpkg-dev
  qt6-base-dev qt6-base-dev-tools libqt6opengl6-dev qt6-qpa-plugins libgl-dev
  qcoro-qt6-dev qtkeychain-qt6-dev nlohmann-json3-dev libssl-dev zlib1g-dev libdeflate-dev
  libx11-dev libxcb1-dev libxcb-keysyms1-dev
  xvfb xauth xdotool x11-utils x11-xserver-utils dbus dbus-x11 gnome-keyring libsecret-tools
  openbox at-spi2-core python3-pyatspi
  clang libclang-rt-14-dev
  g++-mingw-w64-x86-64-posix mingw-w64-tools binutils-mingw-w64-x86-64 libz-mingw-w64-dev wine64
  fonts-dejavu-core
  at-spi2-core python3-pyatspi openbox
  chromium
  xcompmgr imagemagick
  qt6-gtk-platformtheme
  libboost1.81-dev libsodium-dev libsqlite3-dev libpq-dev
  nsis postgresql nginx-light wrk
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get -o DPkg::Lock::Timeout=900 update -qq
$SUDO apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}"
