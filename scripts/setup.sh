#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
# Quick when everything is already there: apt is only touched for missing packages.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libpugixml-dev libsodium-dev libsqlite3-dev
  qt6-base-dev qt6-translations-l10n
  libx11-dev libxext-dev xvfb xauth xdotool
  fonts-dejavu-core fonts-wqy-microhei
  locales tzdata
  # kv5120.sys: MinGW-w64's cross compiler, kernel headers and import libraries
  g++-mingw-w64-x86-64-win32
  # The fleet: the broker and its client library, PostgreSQL and libpq,
  # openssl for the tests' throw-away certificate authority, the JSON library.
  mosquitto libmosquitto-dev postgresql libpq-dev openssl nlohmann-json3-dev
  # The Debian packages: dpkg-shlibdeps, file and lintian
  dpkg-dev file lintian
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Conversions are tested in a GBK locale beside the default UTF-8 one.
if ! locale -a 2>/dev/null | grep -qix 'zh_CN\.gbk'; then
  echo "setup: creating locale zh_CN.GBK"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO localedef -i zh_CN -f GBK zh_CN.GBK
fi
