#!/usr/bin/env bash
# Installs the Debian packages the build, the program and its packaging
# need; with "test", also those the tests use (peers, tools, an X server
# with a tray, a session bus for the D-Bus tray, the checkers of the
# packages).
set -euo pipefail
pkgs=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev qt6-base-dev libsystemd-dev
      dpkg-dev file libcrypt-dev)
if [ "${1:-}" = test ]; then
  pkgs+=(curl ncat socat proxychains4 dante-server strace procps xvfb x11-utils xdotool trayer dbus-daemon dbus-bin imagemagick
         clang libclang-rt-14-dev lintian desktop-file-utils appstream logrotate systemd groff-base python3-socks chromium prometheus
         dante-client python3-pyftpdlib ftp wget git python3-pip haproxy microsocks tinyproxy squid wrk)
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi
