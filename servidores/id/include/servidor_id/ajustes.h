// Settings of the ID server (telvo-id), read from one JSON file. Secrets are
// never inline: the file names other files (mode 0600 recommended) that hold
// them, so the settings file itself may be shared or logged.
//
// {
//   "endereco": "127.0.0.1", "porta": 47444,
//   "certificado": "servidor.pem", "chave_tls": "servidor.key",
//   "banco": "id.sqlite",                           // the embedded store (the default), or
//   "armazem": "postgres",                          // several servers on one PostgreSQL:
//   "arquivo_postgres": "postgres.conexao",         //   its libpq connection string, in a file
//                                                  //   ("postgres": the same inline)
//   "conexoes_banco": 4,
//   "arquivo_segredos": "segredos.chave",          // made (32 random bytes) when missing
//   "arquivo_semente_zav": "zav.semente",          // base64 Ed25519 seed: hellos/tickets of the maker's edition
//   "arquivo_semente_distribuivel": "dist.semente", // the same for the distributable edition
//   "arquivo_token_admin": "admin.token",          // admin route off when absent
//   "rele": "wss://127.0.0.1:47443/v1",
//   "stun_turn": ["stun:127.0.0.1:3478"], "arquivo_segredo_turn": "",
//   "janela_ts": 120, "espera_maxima": 25, "validade_vivo": 60,
//   "validade_ola": 60, "duracao_sessao": 14400, "discagens_por_minuto": 10,
//   "parado_na_hora": 86400, "max_conexoes": 15000, "linhas": 2
// }
// Relative paths are taken from the settings file's folder.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "comum/codificacao.h"
#include "comum/cripto.h"
#include "comum/erro.h"

namespace servidor_id {

struct Ajustes {
  std::string endereco = "127.0.0.1";
  uint16_t porta = 47444;
  std::filesystem::path certificado;
  std::filesystem::path chaveTLS;
  std::filesystem::path banco;  // SQLite file
  bool postgres = false;        // "armazem": "postgres"
  std::string conexaoPostgres;  // libpq connection string (may hold a password)
  int conexoesBanco = 4;        // PostgreSQL connections for requests
  comum::Bytes segredos;  // HMAC key the client secrets derive from
  std::optional<comum::ParEd25519> chaveZav;
  std::optional<comum::ParEd25519> chaveDistribuivel;
  std::string tokenAdmin;  // empty: the admin route is off
  std::string rele;
  std::vector<std::string> stunTurn;
  comum::Bytes segredoTurn;  // empty: no TURN credentials issued
  int64_t janelaTs = 120;          // seconds a request signature stays good
  int64_t esperaMaxima = 25;       // longest hold of a long poll
  int64_t validadeVivo = 60;       // online for this long after a keep-alive or poll
  int64_t validadeOla = 60;        // a hello must be used within this
  int64_t duracaoSessao = 14400;   // session end (`fim`) after the hello
  int64_t discagensPorMinuto = 10; // per dialler, beyond that "espera"
  int64_t paradoNaHora = 86400;    // maker's-edition registrations idle this long are dropped
  int64_t maxConexoes = 15000;
  int linhas = 2;                  // network threads
};

// Reads the settings file and the secret files it names. The secrets file is
// created (32 random bytes, mode 0600) when it does not exist yet.
comum::Resultado<Ajustes> LerAjustes(const std::filesystem::path& arquivo);

}  // namespace servidor_id
