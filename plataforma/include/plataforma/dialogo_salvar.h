// The system's save dialog, owned by the program's window.
//
// Threads: any thread except the window's UI thread may call `EscolherOndeSalvar`;
// the dialog runs on the UI thread and the caller waits for it.
#pragma once
#include <filesystem>
#include <string>

#include "comum/erro.h"

namespace plataforma {

struct PedidoSalvar {
  std::string titulo;
  std::string sugestao;            // the file name offered
  std::filesystem::path pasta;     // the folder it opens in ("" for the system's choice)
  std::string filtro;              // e.g. "Vídeo WebM (*.webm)"
  std::string extensao;            // added when the typed name has none, e.g. "webm"
};

// The chosen path, "" when the user cancelled. Asking to replace an existing
// file is the dialog's own. An error when there is no window to own it.
comum::Resultado<std::string> EscolherOndeSalvar(const PedidoSalvar& pedido);

// The user's videos folder (XDG), or <TELVO_PASTA_BASE>/Videos in tests;
// created when missing.
std::filesystem::path PastaDeVideos();

}  // namespace plataforma
