#!/usr/bin/env bash
# Installs what is missing, builds, starts what the tests need (Xvfb, a
# PulseAudio null sink) and runs every test: ctest, then the page tests.
set -euo pipefail
raiz=$(cd "$(dirname "$0")/.." && pwd)
build=${TELVO_BUILD:-$raiz/build}
bash "$raiz/ferramentas/preparar.sh" "$build"
source "$raiz/ferramentas/ambiente-teste.sh"
trap telvo_parar_ambiente EXIT
telvo_iniciar_ambiente

cd "$build"
ctest --output-on-failure -j 2 --timeout 600
shopt -s nullglob
paginas=("$raiz"/testes/navegador/*.teste.mjs)
if [ ${#paginas[@]} -gt 0 ]; then
  (cd "$raiz/testes/navegador" && TELVO_BUILD="$build" node --test --test-concurrency=1 "${paginas[@]}")
fi
# Every fuzz target for 10 s on its corpus (about 2 minutes, plus the first
# build of build-fuzz): any crash, leak or UB report fails.
bash "$raiz/ferramentas/fuzz.sh" 10
