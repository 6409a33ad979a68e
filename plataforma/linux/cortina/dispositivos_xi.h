// Local input devices through XInput2: listing them and switching their
// "Device Enabled" property, and the state file that records what a curtain
// switched off (in the private runtime folder, one per display).
#pragma once
#include <X11/Xlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "comum/erro.h"
#include "tela/privacidade.h"

namespace plataforma::linux_x11 {

// Empty when the display has XInput 2.0 and the "Device Enabled" property.
comum::Erro TemXInput2(Display* dpy);
std::vector<tela::DispositivoEntrada> ListarDispositivos(Display* dpy);
comum::Erro LigarDispositivo(Display* dpy, int id, bool ligado);

// The display's name as the state file records it ($DISPLAY when empty).
std::string NomeDaTela(Display* dpy);
comum::Resultado<std::filesystem::path> CaminhoEstadoCortina(const std::string& tela);
comum::Erro GravarEstadoCortina(const std::filesystem::path& caminho, const tela::EstadoCortina& e);

// Turns back on every recorded device that still exists under the same id
// and name and is off, removes the curtain's mark from the root window and
// the state file. A missing file is success.
comum::Erro RestaurarDeEstado(Display* dpy, const std::filesystem::path& caminho);

// The root window property that lists the curtain windows the capture looks
// beneath (the video helper reads the same name).
inline constexpr const char* kPropriedadeCortina = "_TELVO_CORTINA";

}  // namespace plataforma::linux_x11
