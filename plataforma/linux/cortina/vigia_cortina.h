// The curtain's watchdog: a process of its own that outlives the agent and,
// when the agent goes (its end of a pipe closes, however it died), restores
// what the state file records.
//
// It is this same executable started again with TELVO_VIGIA_CORTINA=1: a
// start-up hook in this library sees the variable, runs the watch and exits
// before the program's main. It finds the state file as the curtain does
// (the display and folders it inherits). It runs in a session of its
// own, so signals meant for the agent's process group do not reach it.
#pragma once

#include "comum/erro.h"

namespace plataforma::linux_x11 {

// Starts the watchdog. Closing our end of the pipe (or dying)
// lets the watchdog restore whatever the state file still lists, then exit.
struct Vigia {
  int fd = -1;  // our end of the pipe, close-on-exec
  int pid = 0;
};
comum::Resultado<Vigia> IniciarVigiaCortina();
// Closes our end and reaps the watchdog (it exits at once; waits at most 2 s).
void PararVigiaCortina(Vigia& v);

}  // namespace plataforma::linux_x11
