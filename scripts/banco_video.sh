#!/usr/bin/env bash
# The video benchmarks in one command: builds them (RelWithDebInfo, the shipped flags) and runs
#   bench_codec  BGRA -> I420 at 1280x720, 1920x1080 and 3840x2160, next to libyuv's ARGBToI420;
#   bench_video  capture + conversion + encoding at 15 fps, 1920x1080 and 3840x2160, on two
#                Xvfb scenes, three rounds a row in turns: the agent's pipeline (pictures sent,
#                CPU), OpenH264's EncodeFrame alone on recorded pictures of the same scene, and
#                gst-launch-1.0's ximagesrc ! videoconvert ! openh264enc with the agent's encoder
#                settings (its output pictures counted); each round, then median and range.
# Usage: bash scripts/banco_video.sh [seconds per run, default 10]
# Needs what scripts/instalar.sh installs (Xvfb, x11-apps for xclock, gstreamer1.0-tools and
# the openh264enc element, libyuv-dev).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/instalar.sh
segundos="${1:-10}"
cmake -S . -B build-banco -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLMIRA_PRUEBAS=OFF -DTOLMIRA_VENTANA=ON >/dev/null
cmake --build build-banco -j3 --target bench_codec bench_video
echo "== conversion"
./build-banco/bench/bench_codec
echo "== pipeline"
# OpenH264 prints its parameter notes on standard error at every encoder start; they are not results.
./build-banco/bench/bench_video "$segundos" 2> >(grep -v '^\[OpenH264\]' >&2)
