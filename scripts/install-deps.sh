#!/usr/bin/env bash
# Installs every Debian package Velza needs to build, run and test. Quick when all is present.
set -euo pipefail

packages=(
    build-essential cmake pkg-config ninja-build git
    libgtest-dev libgmock-dev googletest libbenchmark-dev
    libcurl4-openssl-dev libssl-dev libpugixml-dev libncurses-dev libuchardet-dev
    qt6-base-dev qt6-base-dev-tools libgl-dev
    ffmpeg gmediarender rygel rygel-playbin gstreamer1.0-plugins-base gstreamer1.0-plugins-good
    gstreamer1.0-plugins-bad gstreamer1.0-libav
    iproute2 nftables tmux nginx-light wrk curl procps python3
    clang libclang-rt-14-dev clang-format clang-16 libclang-rt-16-dev
    xvfb xauth x11-apps imagemagick xdotool openbox
    dpkg-dev lintian desktop-file-utils man-db
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "Installing: ${missing[*]}" >&2
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
