// The settings service of the main window (`servicoConfig`, one per
// process): the "config" bridge request, the distributable edition's
// one-time password (in memory only) and permanent password (sealed with the
// user's data protection), and the readings the distributable agent makes
// afresh at every use.
//
// A damaged settings file is never trusted nor silently replaced: the agent
// reads safe values while it is there (view only, no permissions, nobody on
// the list, the person decides), the page is told, and the first save keeps
// a copy of it as "config.json.ruim" before writing the new file.
#pragma once
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "ajustes/configuracao.h"
#include "comum/codificacao.h"
#include "comum/erro.h"
#include "comum/json.h"

namespace principal {

inline constexpr std::string_view kSufixoRuim = ".ruim";

struct DepsConfig {
  std::function<ajustes::Lido()> ler;
  std::function<comum::Erro(const ajustes::configuracao&)> gravar;
  // Keeps a copy of the damaged file aside; called before the first write
  // over it.
  std::function<comum::Erro()> guardarRuim;
  std::function<comum::Resultado<comum::Bytes>(std::string_view claro)> selar;
  std::function<comum::Resultado<std::string>(const comum::Bytes& selada)> abrir;
  // Start with the desktop session; empty: not on this computer.
  std::function<comum::Erro(bool sim)> inicio;
  std::function<bool()> podeIniciar;
  std::function<comum::Resultado<std::string>()> gerarSenhaUnica;
  std::string versao;
};

// The user's own: the settings file of the data folder, the data protection
// with the build's entropy, the XDG autostart entry for this executable.
DepsConfig DepsDoSistema();

class servicoConfig {
 public:
  servicoConfig(bool distribuivel, DepsConfig deps);

  // "estado", "gravar" (`dados`), "nova_senha_unica", "senha_permanente"
  // (`senha`). The answer's body is the page's `estadoConfig`.
  comum::Resultado<comum::JsonOrdenado> atender(const std::string& acao, const comum::Json& dados,
                                                const std::string& senha);
  std::string senhaUnicaAtual();
  comum::Erro trocarSenhaUnica();

  // For the distributable agent: the normalised settings, or nullopt when
  // the file cannot be read or is damaged (the caller applies safe values).
  std::optional<ajustes::configuracao> lerParaAgente();
  // The stored permanent password in clear; "" when none is stored or it
  // does not open.
  std::string abrirSenhaPermanente();

 private:
  bool temSenha(const ajustes::configuracao& c);
  void normalizar(ajustes::configuracao& c);
  comum::JsonOrdenado estado(const ajustes::configuracao& c, bool ruim);
  comum::Erro mudarInicio(bool sim);
  comum::Erro gravar(const ajustes::configuracao& c, bool ruim);

  const bool distribuivel_;
  DepsConfig d_;
  std::mutex mu_;
  std::string unica_;
};

// Start with the desktop session: the XDG autostart entry "telvo2.desktop"
// under the user's configuration folder, running `exe` with no argument.
comum::Erro ligarInicioAutomatico(const std::string& exe, bool sim);

}  // namespace principal
