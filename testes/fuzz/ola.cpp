// The agent hello.
//   mode bit 0 clear: the rest is a token, checked as given; set: the rest
//           is a hello body, signed with the development key of the edition,
//           so the check reaches the body reader.
//   mode bit 1: the edition expected ("" for machine "nh-42", or
//           "distribuivel" for machine "id-123456789").
// A hello that passes writes a body that reads back to the same hello.
#include "apoio.h"
#include "estrada/ola.h"
#include "link/emitir.h"

namespace {

using namespace std::chrono_literals;
const comum::Instante kAgora = comum::Instante(1'700'000'000s);

struct Edicao {
  comum::ParEd25519 par;
  std::string maquina, nome;
};
const Edicao& edicao(bool distribuivel) {
  static const Edicao zav{telvo::link::ParDeDesenvolvimento("zav"), "nh-42", ""};
  static const Edicao dist{telvo::link::ParDeDesenvolvimento("distribuivel"), "id-123456789",
                           "distribuivel"};
  return distribuivel ? dist : zav;
}

void conferir(std::string_view token, const Edicao& e) {
  auto ola = estrada::ConferirOlaV2(token, e.par.publica, e.maquina, e.nome, kAgora);
  if (!ola) return;
  std::string corpo = estrada::CorpoOlaV2(*ola);
  auto outro = estrada::EmitirOlaV2Corpo(corpo, e.par);
  FUZZ_EXIGIR(outro.Ok());
  auto relido = estrada::ConferirOlaV2(*outro, e.par.publica, e.maquina, e.nome, kAgora);
  FUZZ_EXIGIR(relido.Ok());
  FUZZ_EXIGIR(estrada::CorpoOlaV2(*relido) == corpo);
  (void)estrada::ChavesDoTecnico(ola->tec_disps);
  (void)estrada::PermissoesDaSessao(*ola);
  (void)estrada::ReleNaLista(ola->rele);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t n) {
  auto [modo, resto] = fuzz::Dividir(dados, n, 4);
  const Edicao& e = edicao(modo & 2);
  if (!(modo & 1)) {
    conferir(resto, e);
    return 0;
  }
  auto token = estrada::EmitirOlaV2Corpo(resto, e.par);
  FUZZ_EXIGIR(token.Ok());
  conferir(*token, e);
  return 0;
}
