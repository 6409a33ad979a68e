// The settings file. Whatever the text, reading gives a record; writing that
// record reads back to it; normalising is idempotent and survives a round
// trip through the file's text.
#include "ajustes/configuracao.h"
#include "apoio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t n) {
  if (n > ajustes::kTamanhoMaximo) return 0;
  ajustes::configuracao c = ajustes::configDeJSON(fuzz::Texto(dados, n));
  FUZZ_EXIGIR(ajustes::configDeJSON(ajustes::paraJSON(c)) == c);
  c.normalizar();
  ajustes::configuracao d = c;
  d.normalizar();
  FUZZ_EXIGIR(d == c);
  FUZZ_EXIGIR(c.lista_ids.size() <= ajustes::kMaximoDeIDs);
  FUZZ_EXIGIR(ajustes::configDeJSON(ajustes::paraJSON(c)) == c);
  return 0;
}
