#!/usr/bin/env bash
# Installs what is missing, builds the agent and starts it.
#
# With TOLMIRA_SERVIDOR set the agent uses that signalling server. Without it, so that
# the agent can be seen working on one machine, this script starts the tests' signalling
# server on loopback (plain ws, answering every "registrar" with a fixed ID), points the
# agent at it and keeps the demo's ID file apart from the real one. The server's events
# are written to build/senal-local/eventos.jsonl. The agent's own default stays the
# operator's address.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/instalar.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)" --target tolmira-agente

servidor="${TOLMIRA_SERVIDOR:-}"
if [ -n "${servidor//[[:space:]]/}" ]; then
  exec build/tolmira-agente
fi

carpeta="$PWD/build/senal-local"
mkdir -p "$carpeta/datos"
coproc SENAL { exec /usr/bin/python3 tests/senal_servidor.py --carpeta "$carpeta" --tls ninguno \
                    --registrar-como 123456789; }
senal_pid=$SENAL_PID
# Plain copies of the coprocess's descriptors: bash does not hand its own to children.
exec {senal_entrada}>&"${SENAL[1]}" {senal_salida}<&"${SENAL[0]}"
trap 'exec {senal_entrada}>&-; kill "$senal_pid" 2>/dev/null || true; wait "$senal_pid" 2>/dev/null || true' EXIT

if ! read -r -t 60 primera <&"$senal_salida"; then
  echo "ejecutar: el servidor de pruebas no arranco" >&2
  exit 1
fi
url=$(printf '%s' "$primera" | /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)["url"])')
# Keep reading its events so that it never blocks on a full pipe.
cat <&"$senal_salida" >"$carpeta/eventos.jsonl" &
echo "ejecutar: servidor de pruebas en $url (eventos en $carpeta/eventos.jsonl)"

set +e
TOLMIRA_SERVIDOR="$url" XDG_DATA_HOME="$carpeta/datos" build/tolmira-agente
estado=$?
set -e
exit "$estado"
