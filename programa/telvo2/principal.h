// The main window of this program: the agent of the build's edition bound to
// the window, the settings service, and the window itself (or, without a
// display, the same on the terminal).
#pragma once
#include "telvo2/inicio.h"

namespace telvo2 {

// Fills iniciarNaHora, iniciarDistribuivel, iniciarAtualizacoes and wraps
// mostrarJanela so that "principal.html" gets its bridge routes.
void ligarPrincipal(Manipuladores& m);

}  // namespace telvo2
