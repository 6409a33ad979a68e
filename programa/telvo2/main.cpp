// telvo2: every role of the program runs from here (see telvo2/inicio.h).
//
// TELVO_MOSTRAR_SCRIPT=1 (for developers): instead of opening a window, print
// the page's initialisation script on standard output and exit 0, so a link
// can be followed through its checks from a terminal.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "comum/log.h"
#include "identidades/identidades.h"
#include "janela/janela.h"
#include "link/bilhete.h"
#include "config/config.h"
#include "painel/registro.h"
#include "plataforma/aviso.h"
#include "principal.h"
#include "ponte/ponte.h"
#include "telvo2/discar_sessao.h"
#include "telvo2/inicio.h"
#include "telvo2/ponte_sessao.h"

namespace {

bool mostrarScript() {
  const char* v = std::getenv("TELVO_MOSTRAR_SCRIPT");
  return v && std::string_view(v) == "1";
}

void ligarMostrarScript(telvo2::Manipuladores& m) {
  m.mostrarJanela = [](std::string_view pagina, std::string_view script, bool) {
    std::printf("%.*s\n", static_cast<int>(script.size()), script.data());
    std::fflush(stdout);
    return 0;
  };
}

// The window, and the register of pinned machines.
void ligarJanelaEIdentidades(telvo2::Manipuladores& m) {
  m.mostrarJanela = [](std::string_view pagina, std::string_view script, bool teclado) {
    janela::Opcoes o;
    o.pagina = std::string(pagina);
    o.script = std::string(script);
    o.teclado = teclado;
    o.modo = ponte::JanelaDeTexto(telvo2::Estado().ModoDaJanela());
    janela::DefinirModoDaJanela(o.modo);
    if (o.modo == ponte::Janela::sessao) {
      o.aoCriarPonte = [](ponte::Ponte& p) {
        telvo2::RegistrarRotasDaSessao(p);
        if (telvo2::Discando()) telvo2::RegistrarRotasDoDiscar(p);
      };
      o.aoFechar = telvo2::FecharRotasDaSessao;
    }
    return janela::MostrarJanela(o);
  };
  m.carregarIdentidades = []() -> comum::Resultado<telvo2::Registro> {
    auto r = identidades::carregarIdentidades();
    if (!r.Ok()) return r.Falha();
    return telvo2::Registro(std::make_shared<identidades::identidades>(std::move(r).Valor()));
  };
  m.decidir = [](const telvo::link::Bilhete& b, const telvo2::Registro& r) {
    auto d = identidades::decidir(b, *std::static_pointer_cast<identidades::identidades>(r));
    return telvo2::Decisao{d.Recusa, d.Estrada, d.Identidade, d.ImpAnterior};
  };
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  telvo2::Manipuladores m = telvo2::ManipuladoresPadrao();
  ligarJanelaEIdentidades(m);
  m.abrirSessaoDiscar = [&m](const std::vector<std::string>& a) {
    return telvo2::abrirSessaoDiscar(a, m, telvo2::DefinirAlvoDoDiscar);
  };
  if (!config::EhDistribuivel()) {
    m.registrarDispositivo = [](std::string_view link) {
      return painel::registrarDispositivo(
          link, painel::DependenciasDoRegistro(plataforma::Avisar, [](std::string_view texto) {
            plataforma::Informar("Telvo - registrar este computador", texto);
          }));
    };
  }
  if (mostrarScript()) ligarMostrarScript(m);
  else telvo2::ligarPrincipal(m);
  return telvo2::rodar(args, m);
}
