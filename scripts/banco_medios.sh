#!/usr/bin/env bash
# The direct session's figures on loopback (needs root: a private network namespace):
# a file each way over the data channel next to the raw channel, consent to first decoded
# picture, and the agent's CPU and memory during a 1920x1080 session.
#   bash scripts/banco_medios.sh [MiB]      (default 200)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/instalar.sh
cmake -S . -B build-banco -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLMIRA_VENTANA=OFF -DTOLMIRA_PRUEBAS=OFF > /dev/null
cmake --build build-banco --target bench_todo_medios -j3
build-banco/bench/bench_todo_medios "${1:-200}" 2> build-banco/banco_medios.log | tail -n 5
