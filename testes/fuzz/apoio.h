// Shared pieces of the fuzz targets: the input as text, the mode byte some
// targets read first, and a property check that stops the run as a finding.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace fuzz {

inline std::string_view Texto(const uint8_t* dados, size_t n) {
  return {reinterpret_cast<const char*>(dados), n};
}

// Splits the input into a mode (its first byte modulo `modos`) and the rest.
struct Entrada {
  unsigned modo = 0;
  std::string_view resto;
};
inline Entrada Dividir(const uint8_t* dados, size_t n, unsigned modos) {
  if (n == 0) return {0, {}};
  return {static_cast<unsigned>(dados[0] % modos), Texto(dados + 1, n - 1)};
}

}  // namespace fuzz

// A property that must hold for every input; a failure aborts, which the
// fuzzer reports as a crash with the input that caused it.
#define FUZZ_EXIGIR(condicao)                                                              \
  do {                                                                                     \
    if (!(condicao)) {                                                                     \
      std::fprintf(stderr, "propriedade falhou: %s (%s:%d)\n", #condicao, __FILE__, __LINE__); \
      std::abort();                                                                        \
    }                                                                                      \
  } while (0)
