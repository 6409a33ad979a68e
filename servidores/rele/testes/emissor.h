// Hellos and tickets for the relay's tests and load command, signed with the
// development edition keys (the same keys the build trusts).
#pragma once
#include <chrono>
#include <string>
#include <string_view>

#include "comum/codificacao.h"
#include "comum/cripto.h"
#include "estrada/ola.h"
#include "link/emitir.h"

namespace emissor {

inline int64_t agoraUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Ola {
  std::string sessao;
  std::string modo = "mexer";
  std::string edicao;  // "" or "distribuivel"
  std::string rele = "wss://127.0.0.1:47443/v1";
  int64_t validade = 300;  // seconds from now
};

inline std::string OlaAssinado(const Ola& o, const comum::ParEd25519& par) {
  estrada::OlaV2 ola;
  ola.v = 2;
  ola.sessao = o.sessao;
  ola.maquina = o.edicao.empty() ? "nh-maquina1" : "id-123456789";
  ola.modo = o.modo;
  ola.rele = o.rele;
  ola.exp = agoraUnix() + o.validade;
  ola.fim = agoraUnix() + 3600;
  ola.na_hora = o.edicao.empty();
  ola.edicao = o.edicao;
  if (!o.edicao.empty()) ola.discador = "987654321";
  return estrada::EmitirOlaV2(ola, par).Valor();
}
inline std::string OlaDev(const Ola& o) {
  return OlaAssinado(o, telvo::link::ParDeDesenvolvimento(o.edicao.empty() ? "zav" : o.edicao));
}

struct Bilhete {
  std::string sessao;
  std::string modo = "mexer";
  std::string edicao;
  int v = 2;
  std::string extra;  // any text, to make two tickets of one session differ
  std::string rele = "wss://127.0.0.1:47443/v1";
};

inline std::string CorpoDoBilhete(const Bilhete& b) {
  telvo::link::DadosDoBilhete d;
  d.V = b.v;
  d.Rele = b.rele;
  d.Sessao = b.sessao;
  d.Maquina = b.edicao.empty() ? "maquina1" : "id-123456789";
  d.Modo = b.modo;
  if (!b.edicao.empty()) d.Extras["edicao"] = b.edicao;
  if (!b.extra.empty()) d.Extras["nonce"] = b.extra;
  return telvo::link::CorpoDoBilhete(d);
}

inline std::string BilheteAssinado(const Bilhete& b, const comum::ParEd25519& par) {
  std::string corpo = CorpoDoBilhete(b);
  if (b.v == 2) return telvo::link::EmitirBilhete(corpo, par).Valor();
  // Version 1 as the relay checks it: the same form under "zav-bilhete-v1".
  std::string assinado = "zav-bilhete-v1\n" + corpo;
  auto assin = comum::AssinarEd25519(par, comum::Vista(assinado)).Valor();
  return comum::Base64Url(comum::Vista(corpo)) + "." + comum::Base64Url(assin);
}
inline std::string BilheteDev(const Bilhete& b) {
  return BilheteAssinado(b, telvo::link::ParDeDesenvolvimento(b.edicao.empty() ? "zav" : b.edicao));
}

}  // namespace emissor
