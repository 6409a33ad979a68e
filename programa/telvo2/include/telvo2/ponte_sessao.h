// Bridge routes that belong to the session window's process.
#pragma once
#include "ponte/ponte.h"

namespace telvo2 {

// "identidade" (window thread) and "area" (own task) for the session window.
void RegistrarRotasDaSessao(ponte::Ponte& ponte);
// When the window has closed: ends the clipboard pulls, withdraws what was
// offered and removes the folder of pasted files.
void FecharRotasDaSessao();

}  // namespace telvo2
