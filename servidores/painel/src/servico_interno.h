// What the panel's route files share: answers, field checks and the
// record of an authenticated request.
#pragma once
#include <string>
#include <string_view>

#include "comum/codificacao.h"
#include "comum/json.h"
#include "comum/padrao.h"
#include "servidor_id/respostas.h"
#include "servidor_painel/servico.h"

namespace servidor_painel {

struct Servico::Autenticado {
  RespostaHTTP recusa{0, "", ""};  // status 0: authenticated
  comum::Bytes hashToken;
  Sessao sessao;
  Dispositivo dispositivo;
  std::optional<Usuario> usuario;
};

namespace interno {

using servidor_id::respostas::recusa;
using servidor_id::respostas::ok;
using servidor_id::respostas::texto;

// Valid UTF-8, 1 to `max` bytes, no control characters (C0, DEL, C1).
inline bool textoLimpo(std::string_view s, size_t max) {
  if (s.empty() || s.size() > max || !comum::Utf8Valido(s)) return false;
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 32 || c == 127) return false;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) return false;
  }
  return true;
}

inline const comum::Padrao& padraoAssin() {
  static const comum::Padrao p("^[A-Za-z0-9+/]{86}==$");
  return p;
}
inline const comum::Padrao& padraoID() {
  static const comum::Padrao p("^[1-9][0-9]{8}$");
  return p;
}

// A P-256 SPKI in standard base64 and a raw signature over SHA-256 of
// `mensagem`; the decoded key, or nullopt when either does not hold.
std::optional<comum::Bytes> ChaveQueAssinou(std::string_view publica, std::string_view assin,
                                            std::string_view mensagem);

}  // namespace interno
}  // namespace servidor_painel
