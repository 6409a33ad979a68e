// The relay's first message (the credential) and the relay messages the
// agent reads.
//   mode 0: a hello token as given;   mode 1: a hello body, signed.
//   mode 2: a ticket token as given;  mode 3: a ticket body, signed.
//   mode 4: a text message from the relay; mode 5: a binary one.
// Signed bodies use the maker's edition key in modes 0 to 5 of the first
// byte modulo 12, the distributable one in modes 6 to 11.
// The relay accepts a credential only with a session, a known mode and a
// known edition.
#include "apoio.h"
#include "estrada/ola.h"
#include "link/emitir.h"
#include "rele/rele.h"
#include "servidor_rele/conferidor.h"

namespace {

using namespace std::chrono_literals;
const comum::Instante kAgora = comum::Instante(1'700'000'000s);

const comum::ParEd25519& par(bool distribuivel) {
  static const auto zav = telvo::link::ParDeDesenvolvimento("zav");
  static const auto dist = telvo::link::ParDeDesenvolvimento("distribuivel");
  return distribuivel ? dist : zav;
}

const servidor_rele::Conferidor& conferidor() {
  static const auto c = servidor_rele::NovoConferidorDasEdicoes(par(false).publica, par(true).publica,
                                                              true);
  return *c;
}

void conferirCredencial(const comum::Resultado<servidor_rele::Credencial>& c) {
  if (!c) return;
  FUZZ_EXIGIR(!c->sessao.empty());
  FUZZ_EXIGIR(c->modo == "ver" || c->modo == "mexer");
  FUZZ_EXIGIR(c->edicao.empty() || c->edicao == "distribuivel");
}

void ola(std::string_view token) { conferirCredencial(conferidor().ConferirOla(token, kAgora)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t n) {
  auto [modo, resto] = fuzz::Dividir(dados, n, 12);
  bool distribuivel = modo >= 6;
  switch (modo % 6) {
    case 0: ola(resto); break;
    case 1: {
      auto t = estrada::EmitirOlaV2Corpo(resto, par(distribuivel));
      FUZZ_EXIGIR(t.Ok());
      ola(*t);
      break;
    }
    case 2: conferirCredencial(conferidor().ConferirBilhete(resto, kAgora)); break;
    case 3: {
      if (resto.size() > telvo::link::kTamanhoMaximoDoLink) break;
      auto t = telvo::link::EmitirBilhete(resto, par(distribuivel));
      FUZZ_EXIGIR(t.Ok());
      conferirCredencial(conferidor().ConferirBilhete(*t, kAgora));
      break;
    }
    case 4: {
      auto m = rele::InterpretarTexto(resto);
      if (m && !m->Sinal.empty()) FUZZ_EXIGIR(m->Sinal == resto && m->Controle.empty());
      break;
    }
    default: {
      auto m = rele::InterpretarBinario(comum::Vista(resto));
      FUZZ_EXIGIR(m.Ok() == !resto.empty());
      break;
    }
  }
  return 0;
}
