// The JSON answers of our HTTPS services (ID server, panel): a refusal with
// its reason, a success, and a text field read leniently.
#pragma once
#include <string>
#include <string_view>

#include "comum/json.h"
#include "servidor_id/servico.h"

namespace servidor_id::respostas {

inline RespostaHTTP recusa(int status, std::string_view erro) {
  comum::JsonOrdenado j;
  j["erro"] = erro;
  return {status, comum::EscreverJSON(j), ""};
}

inline RespostaHTTP ok(const comum::JsonOrdenado& j) { return {200, comum::EscreverJSON(j), ""}; }

// A text member of the body; empty when absent or not text.
inline std::string texto(const comum::Json& j, std::string_view nome) {
  return comum::CampoTexto(j, nome).value_or("");
}

}  // namespace servidor_id::respostas
