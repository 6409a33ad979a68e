// What the ID service's route files share: the answers, the field patterns
// and the records of held polls and of signed requests.
#pragma once
#include <atomic>
#include <string>
#include <string_view>

#include "comum/json.h"
#include "comum/padrao.h"
#include "servidor_id/respostas.h"
#include "servidor_id/servico.h"

namespace servidor_id {

inline constexpr std::string_view kLog = "telvo-id: ";

// A poll held here. Exactly one of its possible answerers (a request, its
// expiry, a newer poll of the same ID) claims it, through `fim`.
struct Espera {
  std::string id;
  bool naHora = false;
  Responder responder;
  std::atomic<bool> fim{false};
};

// What a signed request proved: its registration, or the refusal to give.
struct Servico::Autenticado {
  std::optional<Registro> reg;
  RespostaHTTP recusa;
};

namespace interno {

using respostas::recusa;
using respostas::ok;
using respostas::texto;

inline const comum::Padrao& padraoID() {
  static const comum::Padrao p("^[1-9][0-9]{8}$");
  return p;
}
inline const comum::Padrao& padraoTs() {
  static const comum::Padrao p("^[0-9]{1,12}$");
  return p;
}
inline const comum::Padrao& padraoAssin() {
  static const comum::Padrao p("^[A-Za-z0-9+/]{86}==$");
  return p;
}

}  // namespace interno
}  // namespace servidor_id
