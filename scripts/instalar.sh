#!/usr/bin/env bash
# Installs every Debian package the agent, its tests and its benchmarks need. Safe to run again.
#   bash scripts/instalar.sh [banco]
# Without "banco" it leaves out what only a benchmark needs (the tests and CI never do):
# Chromium, the headless viewer of the consent-to-first-picture figures (tests/visor_chromium.py).
set -euo pipefail

if [ $# -gt 1 ] || { [ $# -eq 1 ] && [ "$1" != "banco" ]; }; then
  echo "usage: bash scripts/instalar.sh [banco]" >&2
  exit 2
fi

paquetes=(
  build-essential cmake ninja-build pkg-config g++ git
  libboost1.81-dev libssl-dev openssl ca-certificates
  nlohmann-json3-dev libspdlog-dev libfmt-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-nice
  gstreamer1.0-tools
  libopenh264-dev libyuv-dev
  libimgui-dev libglfw3-dev libgl-dev libstb-dev
  libx11-dev libxext-dev libxrandr-dev libxfixes-dev libxtst-dev
  libfontconfig-dev fonts-open-sans fonts-dejavu-core
  zenity
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xdotool x11-apps x11-utils imagemagick
  python3-aiortc python3-av python3-websockets python3-numpy
  clang libfuzzer-14-dev libclang-rt-14-dev
  iproute2 util-linux
)
if [ "${1:-}" = "banco" ]; then
  paquetes+=(chromium)
fi

falta=()
for p in "${paquetes[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || falta+=("$p")
done

if [ ${#falta[@]} -eq 0 ]; then
  echo "instalar: nothing missing"
  exit 0
fi

echo "instalar: installing ${falta[*]}"
sudo_=""
[ "$(id -u)" -ne 0 ] && sudo_="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo_ apt-get update -q
$sudo_ apt-get install -y -q --no-install-recommends "${falta[@]}"
