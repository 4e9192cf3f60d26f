#!/usr/bin/env bash
# Installs every Debian 12 package the build, the recorder and the tests need.
set -euo pipefail
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
PACKAGES=(
    build-essential cmake ninja-build pkg-config
    qt6-base-dev qt6-base-dev-tools libgl-dev
    libpulse-dev libavformat-dev libavcodec-dev libswresample-dev libavutil-dev
    libgcrypt20-dev libcurl4-openssl-dev openssl libmariadb-dev mariadb-server mariadb-client
    libgtest-dev googletest
    lame ffmpeg pulseaudio pulseaudio-utils xvfb xauth python3
    curl vsftpd python3-pyftpdlib python3-aiosmtpd strace
    x11vnc x11-utils
)
missing=()
for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    $SUDO apt-get update
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 \
        install -y --no-install-recommends "${missing[@]}"
fi
