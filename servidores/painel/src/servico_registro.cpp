// Device registration: a technician's computer signs a one-time challenge
// the admin handed out; the device then waits for approval ("pendente").
#include "comum/cripto.h"
#include "comum/log.h"
#include "servico_interno.h"

namespace servidor_painel {

using namespace interno;

namespace {

// Registers a technician's computer against a challenge: shape and signature are checked first,
// then the challenge is looked up, spent, and exchanged for a device row. A bad signature is
// refused before the challenge is read, so it stays usable. Spending comes before the device is
// made, so one challenge cannot register two computers.
const comum::Padrao& padraoDesafio() {
  static const comum::Padrao p("^[0-9a-fA-F]{32}$");
  return p;
}

// padraoDesafio lets through only hex digits, so A to F are the only capitals to change: "0aBF"
// becomes "0abf".
std::string minusculas(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

RespostaHTTP Servico::registrarDispositivo(const PedidoHTTP& p) {
  auto j = comum::LerJSON(p.corpo);
  if (!j || !j->is_object()) return recusa(400, "corpo não é um objeto JSON");
  std::string usuario = texto(*j, "usuario"), desafio = texto(*j, "desafio"), nome = texto(*j, "nome"),
              publica = texto(*j, "publica"), assin = texto(*j, "assin");
  if (!textoLimpo(usuario, 128) || !padraoDesafio().Casa(desafio) || !textoLimpo(nome, 64))
    return recusa(400, "usuario, desafio ou nome fora do formato");
  // The computer signed the challenge as the link wrote it.
  auto chave = ChaveQueAssinou(publica, assin, "zav-registro-v1\n" + usuario + "\n" + desafio + "\n" + nome);
  if (!chave) return recusa(400, "a assinatura deste computador não confere");
  std::string chaveDesafio = minusculas(desafio);
  auto d = banco_->DesafioPor(chaveDesafio);
  if (!d) {
    comum::Log("telvo-painel: ", d.Falha().Texto());
    return recusa(500, "falha no banco");
  }
  // Another user's challenge gets the same answer as an unknown one.
  if (!*d || (*d)->usuario != usuario) return recusa(400, "desafio desconhecido; peça um novo link");
  if ((*d)->usado) return recusa(409, "desafio já usado");
  if ((*d)->expira <= agora()) return recusa(410, "desafio vencido");
  // Two requests can both pass the usado check above. The result of this call decides between
  // them, and the one that gets false is answered 409.
  auto gasto = banco_->GastarDesafio(chaveDesafio);
  if (!gasto) {
    comum::Log("telvo-painel: ", gasto.Falha().Texto());
    return recusa(500, "falha no banco");
  }
  if (!*gasto) return recusa(409, "desafio já usado");
  // A key this user registered before keeps its state, so the answer may already say "ativo".
  auto disp = banco_->DispositivoDe(usuario, *chave, nome);
  if (!disp) {
    comum::Log("telvo-painel: ", disp.Falha().Texto());
    return recusa(500, "falha no banco");
  }
  comum::Logf("telvo-painel: ", "dispositivo %s de %s registrado (%s)", disp->imp, usuario, disp->estado);
  comum::JsonOrdenado r;
  r["estado"] = disp->estado;
  r["imp"] = disp->imp;
  return ok(r);
}

}  // namespace servidor_painel
