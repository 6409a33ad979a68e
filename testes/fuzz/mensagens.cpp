// Messages from the other end of a session, after the relay:
//   mode 0: a signal (LerSinal); a signal that reads writes back to itself.
//   mode 1: a "controle" message before release, to the agent's password
//           exchange (held, then run once the reveal is in).
//   mode 2: a "controle" message after release: the rest is
//           "<tipo>\n<json>", to the agent's control handler.
//   mode 3: an input event body ("entrada").
#include "agente/controle.h"
#include "apoio.h"
#include "comum/cripto.h"
#include "estrada/cpace_agente.h"
#include "estrada/sinal.h"
#include "tela/evento.h"

namespace {

void sinal(std::string_view texto) {
  auto s = estrada::LerSinal(texto);
  if (!s) return;
  auto deNovo = estrada::LerSinal(estrada::EscreverSinal(*s));
  FUZZ_EXIGIR(deNovo.Ok());
  FUZZ_EXIGIR(deNovo->sinal == s->sinal && deNovo->sdp == s->sdp && deNovo->nonce == s->nonce &&
              deNovo->compromisso == s->compromisso && deNovo->r == s->r &&
              deNovo->assin == s->assin && deNovo->c == s->c);
}

void cpace(std::string_view texto) {
  int enviados = 0, resultados = 0;
  estrada::CPaceDoAgente::Ligacoes l;
  l.SenhaCPace = [](std::string_view tipo) { return tipo == "unica" ? std::string("senha-123") : ""; };
  l.Enviar = [&](const std::string&) {
    enviados++;
    return comum::Erro();
  };
  l.AoSenha = [&](bool) { resultados++; };
  l.AoSemSenha = [&] { resultados++; };
  estrada::CPaceDoAgente agente(l);
  // Up to three messages separated by line feeds, before and after the reveal.
  size_t inicio = 0;
  for (int i = 0; i < 3 && inicio <= texto.size(); i++) {
    size_t fim = texto.find('\n', inicio);
    agente.Receber(texto.substr(inicio, fim == std::string_view::npos ? fim : fim - inicio));
    if (i == 0) {
      agente.Revelado({"sessao-1", "AAAAAAAAAAAAAAAAAAAA", "BBBBBBBBBBBBBBBBBBBB",
                       comum::Bytes(32, 1), comum::Bytes(32, 2)});
    }
    if (fim == std::string_view::npos) break;
    inicio = fim + 1;
  }
  FUZZ_EXIGIR(resultados <= 1);
  FUZZ_EXIGIR(resultados == (agente.Terminou() ? 1 : 0));
}

void controle(std::string_view texto) {
  size_t quebra = texto.find('\n');
  if (quebra == std::string_view::npos) return;
  static comum::RelogioFalso relogio;
  std::atomic<int32_t> preset{0};
  agente::Controle::Deps d;
  d.mexer = true;
  d.pode = agente::Permissoes{true, true, true, true, true};
  d.temAudio = true;
  d.enviar = [](const comum::JsonOrdenado& m) {
    FUZZ_EXIGIR(m.is_object());
    return comum::Erro();
  };
  d.aoChat = [](const std::string& t) { FUZZ_EXIGIR(comum::ContarCodepoints(t) <= agente::kMaxChat); };
  d.aoGravando = [](bool) {};
  d.preset = &preset;
  d.relogio = &relogio;
  agente::Controle c(std::move(d));
  c.Tratar(std::string(texto.substr(0, quebra)), std::string(texto.substr(quebra + 1)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t n) {
  auto [modo, resto] = fuzz::Dividir(dados, n, 4);
  switch (modo) {
    case 0: sinal(resto); break;
    case 1: cpace(resto); break;
    case 2: controle(resto); break;
    default: (void)tela::DecodificarEvento(resto); break;
  }
  return 0;
}
