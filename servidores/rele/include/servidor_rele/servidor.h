// The relay server: pairs the agent and the technician of one session over
// WebSocket/TLS and passes their messages unchanged.
//
// One connection's life:
//
//   TCP accept ── per-address and total limits ──> first bytes ──> TLS ──>
//   HTTP upgrade ("<prefixo>/rele/agente" or "<prefixo>/rele/tecnico") ──>
//   first text message = credential (checked; a ticket only once and only
//   if it names one of `enderecos`), all within one deadline ──> waiting
//   (technician: "aguardando") ──> "pareado" {modo} to both ──> forwarding
//   ──> either end closes: the other is closed too.
//
// Refusals are sent as {"controle":"erro","motivo":...} and the connection is
// closed. One log line per pairing and per refusal; never a token.
//
// Threads: everything runs on the thread that calls Rodar; Parar may be
// called from any thread.
#pragma once
#include <cstdint>
#include <memory>

#include "comum/erro.h"
#include "servidor_rele/ajustes.h"
#include "servidor_rele/conferidor.h"

namespace servidor_rele {

class Servidor {
 public:
  virtual ~Servidor() = default;
  // The bound port (useful with port 0).
  virtual uint16_t Porta() const = 0;
  // Serves until Parar.
  virtual void Rodar() = 0;
  virtual void Parar() = 0;
};

// Raises this process's soft limit of open files to its hard limit (each
// connection is one); gives the limit now in force, -1 if unlimited.
long ElevarLimiteDeArquivos();

comum::Resultado<std::unique_ptr<Servidor>> NovoServidor(Ajustes ajustes,
                                                         std::shared_ptr<const Conferidor> conferidor);

}  // namespace servidor_rele
