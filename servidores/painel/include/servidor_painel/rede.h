// The panel on the network: the ID server's HTTPS transport (servidor_id::
// Servidor) with the panel's routes behind it. Requests run on a pool of
// `trabalhadores` threads (a login costs an Argon2id check, a connection a
// call to the ID server), so the network threads never wait on them. One
// log line per request: method, path, status, time and source address;
// never a body, token or header value.
#pragma once
#include <memory>

#include "servidor_id/servidor.h"
#include "servidor_painel/servico.h"

namespace servidor_painel {

class Painel {
 public:
  // Starts listening, the workers, and the presence and clean-up loop.
  static comum::Resultado<std::unique_ptr<Painel>> Iniciar(const Ajustes& a, std::shared_ptr<Servico> s);
  virtual ~Painel() = default;
  virtual uint16_t Porta() const = 0;
  virtual void Parar() = 0;
};

}  // namespace servidor_painel
