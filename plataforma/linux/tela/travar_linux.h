// Locks the session with the desktop's own screen locker.
#pragma once
#include "comum/erro.h"

namespace plataforma::linux_x11 {

// Asks logind to lock this session; where logind or the session is not
// found, tries in order the lockers this desktop may have (fixed absolute
// paths, fixed arguments); the first that exists and succeeds wins. With
// none, a clear error. A refusal of logind is returned as it is.
comum::Erro TravarSessao();

}  // namespace plataforma::linux_x11
