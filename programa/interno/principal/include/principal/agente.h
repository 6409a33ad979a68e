// The agent service of the main window, one per edition: fills the agent's
// configuration with the window's state (consent, banner, chat, notices) and
// runs it in a restart task until the returned stop function is called.
//
//   restart task: Rodar --error--> log, foraDoAr --15 s--> Rodar ...
//
// The stop function cancels the task and waits for it (the running session
// ends, every helper process it started is released).
#pragma once
#include <chrono>
#include <functional>
#include <memory>

#include "agente/agente.h"
#include "comum/assinador.h"
#include "comum/erro.h"
#include "principal/estado.h"
#include "principal/servico_config.h"

namespace principal {

using Parar = std::function<void()>;

struct OpcoesAgente {
  std::string base;  // the ID server; empty: the build's
  // Desktop services of a released session; empty: none (no image).
  std::function<std::unique_ptr<agente::ServicosDesktop>(const agente::ContextoSessao&)> servicos;
  // The check of the video helper before a launch; empty: none.
  std::function<comum::Erro(const std::string& caminho)> conferirAjudante;
  std::string caminhoAjudante;
  // Distributable edition: this computer's ID key; empty: the key store's.
  std::function<comum::Resultado<std::shared_ptr<const comum::Assinador>>()> chaveID;
  std::chrono::milliseconds esperaAceite{45'000};
  std::chrono::milliseconds pausa{15'000};
  bool faixaPortas = true;
  std::vector<std::string> reles;  // empty: the compiled list
};

// The local settings as the distributable agent must apply them; unreadable
// settings give the safe values (no control, no permission, nobody listed,
// the person decides).
struct LeitorAgente {
  servicoConfig& config;
  bool podeMexer();
  agente::Permissoes permissoesLocais();
  bool listaPermitida(const std::string& quem);
  std::string politica();
};

Parar iniciarNaHora(estadoNaHora& estado, const OpcoesAgente& o);
Parar iniciarDistribuivel(estadoNaHora& estado, servicoConfig& config, const OpcoesAgente& o);

}  // namespace principal
