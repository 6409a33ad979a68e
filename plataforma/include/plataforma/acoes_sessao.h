// The technician's session actions on this machine: restart and shut down
// (with a short warning to the local user naming the program) and the
// user-selection screen. Locking lives with the desktop (tela.h).
//
// Every failure carries the system's reason (a refusal of the session
// manager, no session manager at all), for the technician to read.
//
// Thread safety: the methods may be called from any thread.
#pragma once
#include <memory>

#include "comum/erro.h"

namespace plataforma {

class AcoesSessao {
 public:
  virtual ~AcoesSessao() = default;
  // Restart in 5 seconds, applications not forced to close.
  virtual comum::Erro Reiniciar() = 0;
  // Shut down in 5 seconds.
  virtual comum::Erro Desligar() = 0;
  // Shows the user-selection screen; the user's programs stay open.
  virtual comum::Erro TrocarUsuario() = 0;
  // Locks this session.
  virtual comum::Erro Travar() = 0;
};

std::unique_ptr<AcoesSessao> NovasAcoesSessao();

}  // namespace plataforma
