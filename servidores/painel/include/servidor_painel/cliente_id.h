// What the panel asks the ID server, over its admin routes (bearer token):
// a maker's-edition session on a machine, and which machines are online.
// Thread-safe; each call blocks for at most 20 s.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "comum/erro.h"
#include "comum/json.h"
#include "servidor_painel/ajustes.h"

namespace servidor_painel {

struct RespostaDoID {
  long status = 0;
  comum::Json corpo;  // the ID server's JSON answer (null when it did not parse)
};

class ClienteID {
 public:
  virtual ~ClienteID() = default;
  // POST /v1/admin/sessao with `pedido`; a transport failure is an error.
  virtual comum::Resultado<RespostaDoID> PedirSessao(const comum::Json& pedido) = 0;
  // The IDs among `ids` that are online now.
  virtual comum::Resultado<std::vector<std::string>> Online(const std::vector<std::string>& ids) = 0;
};

// The real client (libcurl, the roots and TLS name of the settings).
comum::Resultado<std::shared_ptr<ClienteID>> NovoClienteID(const Ajustes& a);

}  // namespace servidor_painel
