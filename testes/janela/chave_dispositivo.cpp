// Prints this user's device key as the session window would present it:
// {"publica": base64 SPKI, "impressao": short fingerprint}. Creates the key
// when there is none. Tests put it in the tickets they ask for.
#include <iostream>

#include "chaves/chaves.h"
#include "comum/json.h"

int main() {
  chaves::respostaChave r = chaves::atenderChave(1, "chave", "");
  if (!r.erro.empty()) {
    std::cerr << r.erro << "\n";
    return 1;
  }
  comum::JsonOrdenado j = comum::JsonOrdenado::object();
  j["publica"] = r.publica;
  j["impressao"] = r.impressao;
  std::cout << comum::EscreverJSON(j) << std::endl;
  return 0;
}
