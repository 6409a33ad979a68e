// Session links and ticket bodies.
//   mode 0: the rest is a link text, read as given.
//   mode 1: the rest is a ticket body: the key check and the strict JSON
//           reader must agree on it, and a link carrying it (signed with the
//           development key) reads and verifies consistently.
#include "apoio.h"
#include "comum/json.h"
#include "link/bilhete.h"
#include "link/emitir.h"

namespace {

using telvo::link::Bilhete;

const comum::ParEd25519& par() {
  static const auto p = telvo::link::ParDeDesenvolvimento("zav");
  return p;
}

// A link that reads must read the same again from its own token.
void conferirLido(const Bilhete& b) {
  auto deNovo = telvo::link::Ler(std::string(telvo::link::kPrefixoDoLink) + b.Token);
  FUZZ_EXIGIR(deNovo.Ok());
  FUZZ_EXIGIR(deNovo->V == b.V && deNovo->Rele == b.Rele && deNovo->Sessao == b.Sessao &&
              deNovo->Maquina == b.Maquina && deNovo->Modo == b.Modo &&
              deNovo->Corpo() == b.Corpo() && deNovo->Assinatura() == b.Assinatura());
  (void)telvo::link::ConferirV2(b);
  // The reader never accepts a body the key check refuses.
  FUZZ_EXIGIR(!telvo::link::conferirChaves(b.Corpo()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t n) {
  auto [modo, resto] = fuzz::Dividir(dados, n, 2);
  if (modo == 0) {
    auto b = telvo::link::Ler(resto);
    if (b) {
      conferirLido(*b);
      (void)telvo::link::ConferirAssinatura(*b, par().publica);
    }
    return 0;
  }
  if (resto.size() > telvo::link::kTamanhoMaximoDoLink) return 0;
  bool chaves = !telvo::link::conferirChaves(comum::Vista(resto));
  bool estrito = comum::LerObjetoEstrito(resto, "[a-z_]{1,32}").Ok();
  if (chaves != estrito) {
    std::fprintf(stderr, "conferirChaves %s, LerObjetoEstrito %s\n", chaves ? "aceita" : "recusa",
                 estrito ? "aceita" : "recusa");
  }
  FUZZ_EXIGIR(chaves == estrito);
  auto token = telvo::link::EmitirBilhete(resto, par());
  FUZZ_EXIGIR(token.Ok());
  auto b = telvo::link::Ler(telvo::link::LinkDaSessao(*token));
  if (b) {
    FUZZ_EXIGIR(chaves);
    conferirLido(*b);
    if (b->V == 2) FUZZ_EXIGIR(!telvo::link::ConferirAssinatura(*b, par().publica));
  }
  return 0;
}
