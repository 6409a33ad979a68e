// The JSON readers and writer.
//  - A text the lenient reader accepts writes and reads back to an equal
//    value, and its nesting is within the limit.
//  - A text the strict reader accepts is one object the lenient reader reads
//    to the same value.
//  - The lenient getters agree with an exact look-up when the exact key
//    exists.
#include "apoio.h"
#include "comum/json.h"

namespace {

int profundidade(const comum::Json& j) {
  if (!j.is_structured()) return 0;
  int maior = 0;
  for (const auto& v : j) maior = std::max(maior, profundidade(v));
  return maior + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t n) {
  std::string_view texto = fuzz::Texto(dados, n);
  auto lido = comum::LerJSON(texto);
  auto estrito = comum::LerObjetoEstrito(texto, "[a-z_]{1,32}");
  if (estrito) {
    FUZZ_EXIGIR(lido.Ok());
    FUZZ_EXIGIR(estrito->is_object());
    FUZZ_EXIGIR(*estrito == *lido);
  }
  if (!lido) return 0;
  FUZZ_EXIGIR(profundidade(*lido) <= comum::kProfundidadeMaximaJSON);

  std::string escrito = comum::EscreverJSON(*lido);
  auto relido = comum::LerJSON(escrito);
  FUZZ_EXIGIR(relido.Ok());
  FUZZ_EXIGIR(*relido == *lido);
  // Writing escapes what could end a script element or a line in a page.
  FUZZ_EXIGIR(escrito.find_first_of("<>&") == std::string::npos);
  FUZZ_EXIGIR(escrito.find("\xE2\x80\xA8") == std::string::npos);

  if (lido->is_object()) {
    for (auto it = lido->begin(); it != lido->end(); ++it) {
      const comum::Json* c = comum::Campo(*lido, it.key());
      FUZZ_EXIGIR(c == &it.value());
      if (it->is_string()) FUZZ_EXIGIR(comum::CampoTexto(*lido, it.key()) == it->get<std::string>());
      if (it->is_boolean()) FUZZ_EXIGIR(comum::CampoBool(*lido, it.key()) == it->get<bool>());
      if (it->is_number_integer()) {
        FUZZ_EXIGIR(comum::CampoInteiro(*lido, it.key()) == it->get<int64_t>());
      }
    }
  }
  return 0;
}
