// Telling the user why the program stops, before (or without) a window of its
// own: a native message box titled "Telvo" with the error icon when a display
// is reachable, and always the same text on standard error (a run without a
// display, or from a terminal, shows it there).
//
// Blocks until the user closes the box. Call it from the main thread, with no
// other GUI running (it may create the toolkit's application object itself).
#pragma once
#include <string_view>

namespace plataforma {

// Shows `texto` and returns 1 (the exit code of a start-up failure).
int Avisar(std::string_view texto);
// The same for good news: an information box titled `titulo`.
void Informar(std::string_view titulo, std::string_view texto);

}  // namespace plataforma
