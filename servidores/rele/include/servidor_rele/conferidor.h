// Credential checks of the relay: the agent's hello and the technician's
// ticket. The server only sees this interface; tests may swap in a fake.
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "comum/codificacao.h"
#include "comum/erro.h"
#include "comum/relogio.h"

namespace servidor_rele {

// What the relay keeps of an accepted credential.
struct Credencial {
  std::string sessao;
  std::string edicao;  // "" (maker's edition) or "distribuivel"
  std::string modo;    // "mexer" or "ver"
  std::string unico;   // tickets: a digest of the token (one connection each)
  std::string rele;    // tickets: the relay base address the ticket names
};

class Conferidor {
 public:
  virtual ~Conferidor() = default;
  virtual comum::Resultado<Credencial> ConferirOla(std::string_view token,
                                                   comum::Instante agora) const = 0;
  virtual comum::Resultado<Credencial> ConferirBilhete(std::string_view token,
                                                       comum::Instante agora) const = 0;
};

// The real checks with the two edition keys (32-byte Ed25519 public keys; an
// empty key accepts nothing of its edition).
//  - Hello: the agent's hello check without the machine and edition the agent
//    expects: the key that verifies it fixes the edition, which must be the
//    hello's own `edicao`.
//  - Ticket v2: the ticket reading of the session link (size, syntax, strict
//    keys, fields) and the issuer's signature with the key of its edition
//    ("distribuivel" when the body says so, the maker's otherwise).
//  - Ticket v1: refused unless `aceitarV1`; then the same reading and an
//    Ed25519 signature by the edition key over "zav-bilhete-v1", a line feed
//    and the body bytes.
std::unique_ptr<Conferidor> NovoConferidorDasEdicoes(comum::Bytes chaveZav,
                                                     comum::Bytes chaveDistribuivel,
                                                     bool aceitarV1);

}  // namespace servidor_rele
