#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer, UBSan) in their
# own folder and runs each over its seed corpus for a fixed time, one after
# another. Any crash, leak, undefined behaviour or property failure stops
# with an error; the input that caused it is left in <folder>/achados/<alvo>/.
#
#   ferramentas/fuzz.sh [seconds per target] [target...]
#     seconds: 10 by default (the CI smoke run); 600 or more for a long run
#     targets: link ola json codificacao pedido ajustes rele id mensagens
#              (all by default)
#   TELVO_BUILD_FUZZ: the build folder (default: build-fuzz)
#   TELVO_FUZZ_JOBS:  targets run at the same time (default 1)
#
# New inputs found are kept in <folder>/corpus/<alvo>/ and reused by later
# runs; copy a finding's input into testes/fuzz/achados/<alvo>/ once it is
# mended, so the ordinary tests replay it.
set -euo pipefail
raiz=$(cd "$(dirname "$0")/.." && pwd)
build=${TELVO_BUILD_FUZZ:-$raiz/build-fuzz}
segundos=${1:-10}
shift || true
alvos=("$@")
[ ${#alvos[@]} -gt 0 ] || alvos=(link ola json codificacao pedido ajustes rele id mensagens)
paralelo=${TELVO_FUZZ_JOBS:-1}

export CCACHE_BASEDIR="$raiz" CCACHE_NOHASHDIR=1
CC=clang-14 CXX=clang++-14 cmake -S "$raiz" -B "$build" -G Ninja -DTELVO_FUZZ=ON >/dev/null
cmake --build "$build" --target fuzz -j "$(nproc)"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
rodar() {
  local alvo=$1
  mkdir -p "$build/corpus/$alvo" "$build/achados/$alvo"
  local pastas=("$build/corpus/$alvo")
  for p in "$raiz/testes/fuzz/corpus/$alvo" "$raiz/testes/fuzz/achados/$alvo"; do
    [ -d "$p" ] && pastas+=("$p")
  done
  "$build/testes/fuzz/fuzz_$alvo" -max_total_time="$segundos" -timeout=60 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/achados/$alvo/" "${pastas[@]}" \
    >"$build/fuzz_$alvo.log" 2>&1
}
falhas=()
ativos=()
for alvo in "${alvos[@]}"; do
  rodar "$alvo" &
  ativos+=("$!:$alvo")
  if [ ${#ativos[@]} -ge "$paralelo" ]; then
    for a in "${ativos[@]}"; do
      wait "${a%%:*}" || falhas+=("${a#*:}")
    done
    ativos=()
  fi
done
for a in "${ativos[@]}"; do
  wait "${a%%:*}" || falhas+=("${a#*:}")
done

for alvo in "${alvos[@]}"; do
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/fuzz_$alvo.log" | grep -o '[0-9]*$' || echo "?")
  cob=$(grep -o 'cov: [0-9]*' "$build/fuzz_$alvo.log" | tail -1 | grep -o '[0-9]*' || echo "?")
  echo "fuzz_$alvo: $execs execuções, cobertura $cob"
done
if [ ${#falhas[@]} -gt 0 ]; then
  for alvo in "${falhas[@]}"; do
    echo "=== fuzz_$alvo falhou (entrada em $build/achados/$alvo/):"
    grep -B2 -A30 -m1 'ERROR\|runtime error\|propriedade falhou\|deadly signal' "$build/fuzz_$alvo.log" || tail -40 "$build/fuzz_$alvo.log"
  done
  exit 1
fi
