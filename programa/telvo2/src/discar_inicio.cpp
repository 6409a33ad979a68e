#include <algorithm>

#include "comum/formatar.h"
#include "comum/padrao.h"
#include "telvo2/discar.h"

namespace telvo2 {
namespace {

bool noveDigitos(const std::string& id) {
  static const comum::Padrao p("^[0-9]{9}$");
  return p.Casa(id);
}

}  // namespace

comum::Resultado<std::vector<std::string>> ArgsSessao(const std::string& id, bool mexer) {
  if (!noveDigitos(id)) return comum::Erro("digite os 9 números do ID");
  return std::vector<std::string>{"--sessao-discar", id, mexer ? "1" : "0"};
}

comum::Resultado<AlvoDoDiscar> ParsearSessao(const std::string& id, const std::string& mexer) {
  if (!noveDigitos(id)) return comum::Erro("id de discar fora do formato (9 dígitos)");
  if (mexer != "0" && mexer != "1") return comum::Erro("mexer tem de ser 0 ou 1");
  return AlvoDoDiscar{id, mexer == "1"};
}

comum::Resultado<telvo::link::Bilhete> ConferirBilheteDoDiscar(const std::string& bilhete, const std::string& alvo,
                                                               std::span<const uint8_t> chave) {
  auto b = telvo::link::Ler(std::string(telvo::link::kPrefixoDoLink) + bilhete);
  if (!b) return b.Falha();
  if (b->V != 2) return comum::Erro("o bilhete não é da versão 2");
  const auto reles = telvo::link::Lista();
  if (std::find(reles.begin(), reles.end(), b->Rele) == reles.end())
    return comum::Erro("o bilhete aponta para um relé que não é nosso");
  if (comum::Erro e = telvo::link::ConferirAssinatura(*b, chave)) return e;
  if (comum::Erro e = telvo::link::ConferirV2(*b)) return e;
  if (b->Maquina != "id-" + alvo) return comum::Errof("o bilhete é de outra máquina (%q)", b->Maquina);
  if (b->Sessao.empty()) return comum::Erro("o bilhete não tem sessão");
  return b;
}

int abrirSessaoDiscar(const std::vector<std::string>& args, const Manipuladores& m,
                      const std::function<void(const AlvoDoDiscar&)>& aoAlvo) {
  // args[0] is "--sessao-discar".
  if (args.size() < 3) return m.avisar("Faltam argumentos para o discar.");
  auto alvo = ParsearSessao(args[1], args[2]);
  comum::Erro e = alvo.Ok() ? comum::Erro() : alvo.Falha();
  if (!e && args.size() > 4) e = comum::Erro("argumento a mais na sessão");
  if (!e && args.size() == 4 && args[3] != "--abrir-arquivos") e = comum::Erro("argumento a mais na sessão");
  if (e) return m.avisar("Discar recusado: " + e.Texto());
  Estado().DefinirModoDaJanela("sessao");
  if (aoAlvo) aoAlvo(*alvo);
  ajustes::configuracao prefs = m.lerConfig ? m.lerConfig().valor : ajustes::configuracao{};
  if (!m.mostrarJanela) return m.avisar("Esta versão do Telvo ainda não sabe abrir a janela da sessão.");
  return m.mostrarJanela("index.html", scriptDoDiscar(*alvo, prefs, args.size() == 4), true);
}

}  // namespace telvo2
