#!/usr/bin/env bash
# Installs every Debian package the build and the tests need, and miniaudio 0.11.22
# from Debian's next release (pinned low so nothing else is taken from it).
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config git ca-certificates
  nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev
  libopus-dev libogg-dev libvorbis-dev
  libcurl4-openssl-dev libavcodec-dev libavformat-dev libavutil-dev libswresample-dev
  ffmpeg nginx-light icecast2 python3 procps tzdata
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
have_miniaudio=0
if dpkg-query -W -f='${Status} ${Version}' libminiaudio-dev 2>/dev/null | grep -q 'install ok installed 0.11.22'; then
  have_miniaudio=1
fi

if [ ${#missing[@]} -eq 0 ] && [ $have_miniaudio -eq 1 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages (${missing[*]:-} libminiaudio-dev), run as root" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive

# A trixie entry for miniaudio, on the same archive address the machine already uses.
if [ $have_miniaudio -eq 0 ] && [ ! -f /etc/apt/sources.list.d/zorv-trixie.list ]; then
  uri=""
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    uri=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources)
  fi
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    uri=$(awk '$1=="deb" && $0 !~ /security/ {for (i=2;i<=NF;i++) if ($i ~ /^[a-z]+:\/\//) {print $i; exit}}' /etc/apt/sources.list)
  fi
  if [ -z "$uri" ]; then
    echo "install-deps: no Debian archive address found in the apt sources" >&2
    exit 1
  fi
  echo "deb $uri trixie main" > /etc/apt/sources.list.d/zorv-trixie.list
  printf 'Package: *\nPin: release n=trixie\nPin-Priority: 100\n' > /etc/apt/preferences.d/zorv-trixie-pin
fi

# nginx and icecast2 must not start as system services: the tests start their own.
if [ ! -f /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
  chmod +x /usr/sbin/policy-rc.d
  created_policy=1
else
  created_policy=0
fi

apt-get update -qq
if [ ${#missing[@]} -gt 0 ]; then
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
if [ $have_miniaudio -eq 0 ]; then
  apt-get install -y -qq --no-install-recommends libminiaudio-dev/trixie
fi
if [ $created_policy -eq 1 ]; then
  rm -f /usr/sbin/policy-rc.d
fi
