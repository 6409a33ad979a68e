# The fuzz build (-DTELVO_FUZZ=ON, clang only, in a folder of its own such as
# build-fuzz): every object is compiled with AddressSanitizer, UBSan and
# libFuzzer's coverage; only the libraries the fuzz targets need are
# configured, and `cmake --build <folder> --target fuzz` builds the targets.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "TELVO_FUZZ precisa do clang (CC=clang CXX=clang++)")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                    -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
set(TELVO_PASTAS
  nucleo/comum
  programa/interno/config
  nucleo/estrada
  nucleo/rele
  programa/interno/link
  programa/interno/ponte
  programa/interno/ajustes
  servidores/comum
  servidores/rele
  servidores/id
  testes/fuzz
)
