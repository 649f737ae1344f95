#!/usr/bin/env bash
# The window's benchmark in one command: builds it (RelWithDebInfo, the shipped flags) and runs
#   bench_ventana  the font atlas (build time, texture size and bytes); CPU per frame with
#                  1,000 chat lines of 2,000 characters next to the same session with 10 lines;
#                  the real window on a private Xvfb with Mesa's software OpenGL, three rounds:
#                  % of a core of the whole process (the drawing runs in Mesa's threads), of
#                  the window's thread alone and of the X server, idle shown and minimised, and
#                  in a session with 10 and with 1,000 long chat lines; median and range.
# Usage: bash scripts/banco_ventana.sh [seconds per measurement, default 10]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/instalar.sh
segundos="${1:-10}"
cmake -S . -B build-banco -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLMIRA_PRUEBAS=OFF -DTOLMIRA_VENTANA=ON >/dev/null
cmake --build build-banco -j3 --target bench_ventana
./build-banco/bench/bench_ventana "$segundos"
