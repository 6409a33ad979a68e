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
# The distributable edition differs only in its generated settings: a second
# build folder (mostly ccache hits, about 3 minutes) for the page tests that
# need that edition's window (they skip themselves on the maker's build).
dist="$build-dist"
CCACHE_BASEDIR="$raiz" CCACHE_NOHASHDIR=1 cmake -S "$raiz" -B "$dist" -G Ninja -DTELVO_EDICAO=distribuivel \
  ${TELVO_CMAKE_ARGS:-} >/dev/null
CCACHE_BASEDIR="$raiz" CCACHE_NOHASHDIR=1 cmake --build "$dist" -j "$(nproc)" --target telvo2 telvo-id telvo-rele \
  telvo-agente-teste zav-video telvo_gravador_x telvo_peer_ponte telvo_agente_discador telvo_chave_dispositivo \
  telvo_fechar_janela
(cd "$raiz/testes/navegador" && TELVO_BUILD="$dist" node --test --test-concurrency=1 discar-ponta.teste.mjs \
  principal-dist-ponta.teste.mjs)
# Every fuzz target for 10 s on its corpus (about 2 minutes, plus the first
# build of build-fuzz): any crash, leak or UB report fails.
bash "$raiz/ferramentas/fuzz.sh" 10
