// Session actions through systemd-logind on the system bus (GDBus):
//
//   Reiniciar / Desligar  SetWallMessage(notice) + ScheduleShutdown(kind, now + 5 s)
//   TrocarUsuario         the seat's greeter session: ActivateSession; else the
//                         display manager's own call (LightDM, GDM)
//   Travar                this session's Session.Lock
//
// "This session" is $XDG_SESSION_ID, or the one that holds this process.
// $DBUS_SYSTEM_BUS_ADDRESS chooses another bus (tests).
#pragma once
#include "comum/erro.h"

namespace plataforma::linux_x11 {

// Session.Lock through logind (the desktop's locker listens for it).
// `recusado`: logind was reached and said no (otherwise it was not there).
struct Travamento {
  comum::Erro erro;
  bool recusado = false;
};
Travamento TravarPeloLogind();

}  // namespace plataforma::linux_x11
