// The panel's SQLite store: technicians, their devices, login sessions,
// registration challenges and the machine catalogue. One connection, WAL,
// synchronous=FULL, serialised by a mutex; safe from any thread. The admin
// commands open the same file while the server runs.
//
// Device states: "pendente" (seen at a login or a registration, waiting for
// the admin) -> "ativo" (approved with `dispositivo aprovar`).
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "comum/codificacao.h"
#include "comum/erro.h"

namespace servidor_painel {

struct Usuario {
  std::string usuario;
  std::string nome;
  std::string hashSenha;
  comum::Bytes segredoTotp;
  int64_t ultimoPasso = 0;  // last TOTP step accepted (a code works once)
};

struct Dispositivo {
  int64_t id = 0;
  std::string usuario;
  comum::Bytes publica;  // SPKI DER
  std::string imp;
  std::string nome;
  std::string estado;    // "pendente" or "ativo"
  int64_t ultimoTs = 0;  // last X-Zav-Ts accepted (milliseconds)
};

struct Sessao {
  std::string usuario;
  int64_t dispositivo = 0;
  int64_t expira = 0;  // Unix seconds
};

struct Desafio {
  std::string usuario;
  int64_t expira = 0;
  bool usado = false;
};

struct Maquina {
  std::string id;  // the agent's 9-digit ID at the ID server
  std::string nome;
  std::string cliente;
};

class Banco {
 public:
  static comum::Resultado<std::unique_ptr<Banco>> Abrir(const std::filesystem::path& arquivo);
  virtual ~Banco() = default;

  virtual comum::Erro NovoUsuario(const Usuario& u) = 0;  // an existing name is an error
  virtual comum::Resultado<std::optional<Usuario>> UsuarioPor(std::string_view usuario) = 0;
  // Records `passo` as used when it is newer than the last one; false otherwise.
  virtual comum::Resultado<bool> UsarPasso(std::string_view usuario, int64_t passo) = 0;

  // The user's device of this key, made "pendente" (named `nome`) when new.
  virtual comum::Resultado<Dispositivo> DispositivoDe(std::string_view usuario,
                                                      const comum::Bytes& publica,
                                                      std::string_view nome) = 0;
  virtual comum::Resultado<std::optional<Dispositivo>> DispositivoPorID(int64_t id) = 0;
  // Takes `ts` as the device's last stamp when it is above the last one.
  virtual comum::Resultado<bool> AvancarTs(int64_t dispositivo, int64_t ts) = 0;
  // Approves the user's device whose fingerprint is `imp`; false when none.
  virtual comum::Resultado<bool> AprovarDispositivo(std::string_view usuario, std::string_view imp) = 0;
  virtual comum::Resultado<std::vector<Dispositivo>> Dispositivos(std::string_view usuario) = 0;

  // Sessions are found by the SHA-256 of their token; the token itself is
  // never stored.
  virtual comum::Erro NovaSessao(const comum::Bytes& hashToken, const Sessao& s) = 0;
  virtual comum::Resultado<std::optional<Sessao>> SessaoPor(const comum::Bytes& hashToken) = 0;
  virtual comum::Erro ApagarSessao(const comum::Bytes& hashToken) = 0;

  virtual comum::Erro NovoDesafio(std::string_view desafio, const Desafio& d) = 0;
  virtual comum::Resultado<std::optional<Desafio>> DesafioPor(std::string_view desafio) = 0;
  // Marks the challenge used; false when it already was.
  virtual comum::Resultado<bool> GastarDesafio(std::string_view desafio) = 0;

  // Adds or renames a machine of the catalogue.
  virtual comum::Erro GuardarMaquina(const Maquina& m) = 0;
  virtual comum::Resultado<std::vector<Maquina>> Maquinas() = 0;

  // Drops expired sessions and challenges older than a day.
  virtual comum::Erro Limpar(int64_t agora) = 0;
};

}  // namespace servidor_painel
