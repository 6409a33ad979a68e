// The privacy curtain: while it is on, the machine's own screen shows a black
// cover with a notice instead of the session, and the local keyboard and
// pointer do not reach the desktop; the technician still sees the real
// desktop (the capture looks beneath the cover) and still controls it (the
// injected input passes through the cover).
//
//   NovaPrivacidade --> off <--Ligar--> on --Fechar--> closed
//
// Whatever a curtain changed is restored by Ligar(false), by Fechar, by a
// watchdog process when the owning process dies, and by
// RestaurarPrivacidadeAbandonada at the next start when even the watchdog
// could not.
//
// Threads: every method may be called from any thread; Ligar returns once
// the change is made on the screen.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "comum/erro.h"

namespace plataforma {

class Privacidade {
 public:
  virtual ~Privacidade() = default;
  // On or off; after Fechar: "cortina fechada".
  virtual comum::Erro Ligar(bool sim) = 0;
  // Switches off, restores and releases everything. Idempotent.
  virtual void Fechar() = 0;
};

// Empty when this desktop can hold a curtain; otherwise why not (a Wayland
// session, no input-device control, no capture beneath a window).
comum::Erro PrivacidadePossivel();

// Builds a curtain (off) over every monitor. `acima`: windows of this program
// kept above the curtain, so the local user can always end the session.
comum::Resultado<std::unique_ptr<Privacidade>> NovaPrivacidade(const std::vector<uint64_t>& acima,
                                                              const std::string& texto);

// Turns back on what a curtain of a process that no longer runs left off on
// this desktop. Nothing to do is success.
comum::Erro RestaurarPrivacidadeAbandonada();

}  // namespace plataforma
