// The text encodings of bytes and the UTF-8 helpers.
//  - A strict decoder never accepts two texts for the same bytes: whatever
//    it accepts re-encodes to the very text (hex: up to letter case).
//  - Encoding any bytes decodes back to them.
//  - UTF-8 validity agrees with the JSON parser's, and cutting keeps a valid
//    prefix of at most the asked number of code points.
#include <algorithm>

#include "apoio.h"
#include "comum/codificacao.h"
#include "comum/json.h"

namespace {

std::string minusculo(std::string_view t) {
  std::string r(t);
  for (char& c : r) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return r;
}

// The text as a JSON string literal, escaping only what JSON requires, so
// its other bytes reach the parser's own UTF-8 check.
std::string literal(std::string_view t) {
  std::string r = "\"";
  for (char c : t) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || c == '"' || c == '\\') {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", u);
      r += esc;
    } else {
      r += c;
    }
  }
  return r + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t n) {
  std::string_view texto = fuzz::Texto(dados, n);
  std::span<const uint8_t> bytes(dados, n);

  if (auto b = comum::DeBase64(texto)) FUZZ_EXIGIR(comum::Base64(*b) == texto);
  if (auto b = comum::DeBase64Url(texto)) FUZZ_EXIGIR(comum::Base64Url(*b) == texto);
  if (auto b = comum::DeHex(texto)) FUZZ_EXIGIR(comum::Hex(*b) == minusculo(texto));
  FUZZ_EXIGIR(*comum::DeBase64(comum::Base64(bytes)) == comum::Bytes(bytes.begin(), bytes.end()));
  FUZZ_EXIGIR(*comum::DeBase64Url(comum::Base64Url(bytes)) == comum::Bytes(bytes.begin(), bytes.end()));
  FUZZ_EXIGIR(*comum::DeHex(comum::HexMaiusculo(bytes)) == comum::Bytes(bytes.begin(), bytes.end()));
  std::string b32 = comum::Base32(bytes);
  FUZZ_EXIGIR(b32.size() == (n * 8 + 4) / 5);
  FUZZ_EXIGIR(std::all_of(b32.begin(), b32.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7');
  }));

  bool valido = comum::Utf8Valido(texto);
  FUZZ_EXIGIR(valido == comum::LerJSON(literal(texto)).Ok());
  if (valido) {
    size_t total = comum::ContarCodepoints(texto);
    size_t maximo = n ? dados[0] % 16 : 0;
    std::string cortado = comum::CortarCodepoints(texto, maximo);
    FUZZ_EXIGIR(comum::Utf8Valido(cortado));
    FUZZ_EXIGIR(texto.starts_with(cortado));
    FUZZ_EXIGIR(comum::ContarCodepoints(cortado) == std::min(total, maximo));
  }
  return 0;
}
