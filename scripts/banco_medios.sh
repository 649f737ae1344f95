#!/usr/bin/env bash
# The direct session's figures on loopback (needs root: a private network namespace):
# a file each way over the agent's data channel in turns with the same bytes over a bare
# webrtcbin peer's plain channel; consent to first decoded picture on the built agent beside
# consent to connected, with each step from the agent's log (its window, a scene on the
# screen, the viewer ready before the request and its offer after the consent; each agent
# started fresh, its first session apart) with its resident memory idle, in each session and
# after each of ten sessions, at 1920x1080 and 3840x2160; and the whole agent's CPU and memory during sessions with a
# light and a heavy screen (a session whose viewer decodes nothing prints ERROR).
#   bash scripts/banco_medios.sh [MiB [primera|datos|2160]]   (default 20 MiB each way, five rounds;
#     "primera": only consent to first picture; "datos": only the data channel; "2160": only
#     consent to first picture at 3840x2160)
# Above some 100 MiB the plain reference, sent as fast as the channel takes it, swamps the
# Python viewer's SCTP receiver and stalls; the default stays below that.
# The consent-to-first-picture sessions run with the aiortc viewer and again with headless
# Chromium (tests/visor_chromium.py: it decodes natively, as a helper's browser does, where the
# aiortc viewer's Python decoding adds its own delay); "instalar.sh banco" installs Chromium.
# The whole log goes to build-banco/banco_medios.log, the built agent's own to
# build-banco/agente_entero.log (the last agent started).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/instalar.sh banco
cmake -S . -B build-banco -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLMIRA_PRUEBAS=OFF -DTOLMIRA_VENTANA=ON > /dev/null
cmake --build build-banco --target bench_todo_medios tolmira-agente -j3
build-banco/bench/bench_todo_medios "${1:-20}" ${2:+"$2"} > build-banco/banco_medios.log 2>&1
sed -n '/^== cifras ==$/,$p' build-banco/banco_medios.log
