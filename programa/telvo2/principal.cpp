#include "principal.h"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <mutex>

#include "chaves/chaves.h"
#include "comum/json.h"
#include "config/config.h"
#include "janela/janela.h"
#include "painel/programa.h"
#include "principal/agente.h"
#include "principal/rotas.h"
#include "principal/terminal.h"
#include "servicos/servicos.h"
#include "telvo2/discar_sessao.h"
#include "video/ajudante.h"

namespace telvo2 {
namespace {

struct Principal {
  const bool distribuivel = config::EhDistribuivel();
  principal::estadoNaHora estado;
  principal::servicoConfig ajustes{distribuivel, principal::DepsDoSistema()};
  principal::SaidaDaPagina saida;
  std::unique_ptr<principal::Terminal> terminal;
  // The technician's panel (maker's edition).
  std::unique_ptr<painel::clienteDoPrograma> programa;
  // The open window, while it is open (the agent's thread raises it).
  std::mutex muVisao;
  plataforma::Visao* visao = nullptr;
};

Principal& P() {
  static Principal p;
  return p;
}

bool temTela() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}

std::atomic<bool> gParar{false};
void aoSinal(int) { gParar = true; }

int rodarNoTerminal() {
  std::cout << "Sem tela gráfica: a janela principal do Telvo roda neste terminal. Ctrl+C fecha." << std::endl;
  std::signal(SIGINT, aoSinal);
  std::signal(SIGTERM, aoSinal);
  std::signal(SIGHUP, aoSinal);
  return P().terminal->Rodar(STDIN_FILENO, gParar);
}

principal::OpcoesAgente opcoesDoAgente() {
  principal::OpcoesAgente o;
  // Without a display there is no screen to show nor input to apply: the
  // session runs without image (chat and the consent still work) instead of
  // ending when the video helper gives up.
  if (temTela()) o.servicos = servicos::Novos;
  o.conferirAjudante = [](const std::string& caminho) {
    return video::AjudanteDoPrograma().conferirAjudanteAntesDeLancar(caminho);
  };
  o.chaveID = []() -> comum::Resultado<std::shared_ptr<const comum::Assinador>> {
    auto k = chaves::minhaChaveID();
    if (!k) return k.Falha();
    // Opened once per process and kept until it ends.
    return std::shared_ptr<const comum::Assinador>(*k, [](const comum::Assinador*) {});
  };
  return o;
}

}  // namespace

void ligarPrincipal(Manipuladores& m) {
  Principal& p = P();
  if (!temTela()) p.terminal = std::make_unique<principal::Terminal>(p.estado, &p.ajustes, p.distribuivel, std::cout);
  p.estado.avisar = [&p](const principal::eventoNaHora& e) {
    if (p.terminal)
      p.terminal->Mostrar(e);
    else
      p.saida.Mandar(comum::EscreverJSON(e.Json()));
    // A consent question must be seen: the window comes to the front.
    if (e.tipo == "pedido") {
      std::lock_guard l(p.muVisao);
      if (p.visao) p.visao->TrazerParaFrente();
    }
  };
  p.estado.janelaAberta = [&p] { return p.terminal != nullptr || p.saida.Ligada(); };

  m.iniciarNaHora = []() -> comum::Resultado<Parar> { return Parar(principal::iniciarNaHora(P().estado, opcoesDoAgente())); };
  m.iniciarDistribuivel = []() -> comum::Resultado<Parar> {
    return Parar(principal::iniciarDistribuivel(P().estado, P().ajustes, opcoesDoAgente()));
  };
  // The update service is not in this version: nothing runs beside the window.
  m.iniciarAtualizacoes = []() -> comum::Resultado<Parar> { return Parar([] {}); };

  auto anterior = m.mostrarJanela;
  m.mostrarJanela = [anterior](std::string_view pagina, std::string_view script, bool teclado) {
    if (pagina != "principal.html") return anterior(pagina, script, teclado);
    Principal& p = P();
    if (p.terminal) return rodarNoTerminal();
    janela::Opcoes o;
    o.pagina = std::string(pagina);
    o.script = std::string(script);
    o.teclado = teclado;
    o.modo = ponte::Janela::principal;
    o.aoCriarPonte = [&p](ponte::Ponte& ponte) {
      principal::RegistrarRotas(ponte, p.estado, p.ajustes);
      RegistrarDiscarDaPrincipal(ponte);
      if (!p.distribuivel) {
        if (!p.programa) p.programa = std::make_unique<painel::clienteDoPrograma>(painel::DependenciasDoSistema());
        ponte.Registrar("programa", {static_cast<unsigned>(ponte::Janela::principal), ponte::Onde::tarefa, false,
                                     ponte::Responde([c = p.programa.get()](const ponte::Pedido& pd) {
                                       return c->atenderPrograma(pd);
                                     })});
      }
      p.saida.Ligar(&ponte);
    };
    o.aoPronta = [&p](plataforma::Visao& v) {
      std::lock_guard l(p.muVisao);
      p.visao = &v;
    };
    o.aoFechar = [&p] {
      p.saida.Desligar();
      std::lock_guard l(p.muVisao);
      p.visao = nullptr;
    };
    return janela::MostrarJanela(o);
  };
}

}  // namespace telvo2
