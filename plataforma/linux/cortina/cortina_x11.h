// The curtain on X11: one black override-redirect window per monitor with the
// notice in white, input-transparent (the technician's injected clicks reach
// the windows beneath), listed in a root window property so that the video
// helper captures beneath it; the local input devices switched off through
// XInput2 while the server's XTest devices stay on.
//
//   on:  state file <- devices to switch off; root mark <- curtain windows;
//        map and raise the curtains (then the kept windows); devices off
//   every second while on: restack; switch off devices that came (or came
//        back) since
//   off: unmap, remove the mark, devices back on, state file removed
//
// One thread per curtain owns its X connection; Ligar and Fechar hand it
// requests and wait for the outcome. A watchdog process restores the devices
// if this process dies with the curtain on (the X server itself removes the
// windows of a closed connection).
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "comum/erro.h"
#include "plataforma/privacidade.h"

namespace plataforma::linux_x11 {

comum::Resultado<std::unique_ptr<Privacidade>> NovaCortinaX11(const std::vector<uint64_t>& acima,
                                                             const std::string& texto);
// Empty when $DISPLAY can hold a curtain.
comum::Erro CortinaPossivelX11();

}  // namespace plataforma::linux_x11
