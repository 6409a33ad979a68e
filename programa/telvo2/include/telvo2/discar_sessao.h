// The main window's dial request, and the bridge routes of a dial-mode
// session window: "discar" (one step of
// getting the ticket), "senha_discar" (keeps the typed password for the
// exchange) and "cpace_saida" / "cpace_entrada" (the technician's side of the
// password exchange). The dial state lives under one lock for the process.
#pragma once
#include "ponte/ponte.h"
#include "telvo2/discar.h"

namespace telvo2 {

// Called once by the dial-mode start, before the window opens.
void DefinirAlvoDoDiscar(const AlvoDoDiscar& alvo);
// Whether this process is a dial-mode session.
bool Discando();
void RegistrarRotasDoDiscar(ponte::Ponte& ponte);

// The main window's "discar" {dados: {id_discar, mexer, arquivos}}: starts a
// dial-mode session process and answers {"aberta": true}.
void RegistrarDiscarDaPrincipal(ponte::Ponte& ponte);

}  // namespace telvo2
