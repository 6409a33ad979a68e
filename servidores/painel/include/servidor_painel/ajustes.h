// Settings of the panel (telvo-painel), read from one JSON file. Secrets live
// in files of their own (mode 0600), never in the settings file.
//
// {
//   "endereco": "127.0.0.1", "porta": 47445,
//   "certificado": "servidor.pem", "chave_tls": "servidor.key",
//   "banco": "painel.sqlite",
//   "servidor_id": "https://127.0.0.1:47444", "nome_tls_id": "id.telvo.test",
//   "raizes_id": "ca.pem",                      // roots trusted for the ID server
//   "arquivo_token_admin_id": "admin.token",    // the ID server's admin token
//   "validade_token": 43200, "janela_ts": 120, "validade_desafio": 600,
//   "tentativas_por_usuario": 5, "tentativas_por_endereco": 20,
//   "janela_tentativas": 900, "presenca_cada": 5,
//   "custo_senha": "interativo",                // or "moderado", or "minimo" (tests only)
//   "trabalhadores": 4, "max_conexoes": 2000, "linhas": 2
// }
// Relative paths are taken from the settings file's folder.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

#include "comum/erro.h"

namespace servidor_painel {

struct Ajustes {
  std::string endereco = "127.0.0.1";
  uint16_t porta = 47445;
  std::filesystem::path certificado;
  std::filesystem::path chaveTLS;
  std::filesystem::path banco;
  std::string servidorID = "https://127.0.0.1:47444";
  std::string nomeTLSID;        // empty: the address's host
  std::string raizesID;         // PEM text
  std::string tokenAdminID;     // empty: sessions cannot be opened, nobody is online
  int64_t validadeToken = 43200;      // seconds a login lasts
  int64_t janelaTs = 120;             // seconds X-Zav-Ts may differ from our clock
  int64_t validadeDesafio = 600;      // a registration challenge lasts this long
  int64_t tentativasPorUsuario = 5;   // failed logins per user name within the window
  int64_t tentativasPorEndereco = 20; // failed logins per source address within the window
  int64_t janelaTentativas = 900;
  int64_t presencaCada = 5;           // seconds between presence questions to the ID server
  unsigned long long opsSenha = 0;    // Argon2id costs of new password hashes
  size_t memSenha = 0;
  int trabalhadores = 4;
  int64_t maxConexoes = 2000;
  int linhas = 2;
};

// Argon2id costs by name: "interativo" (libsodium's interactive limits),
// "moderado", "minimo" (tests only). Unknown names are an error.
comum::Erro CustoDaSenha(std::string_view nome, Ajustes& a);

// Reads the settings and the secret files they name. With `paraServir`
// false (the admin commands) the TLS and ID server entries may be missing.
comum::Resultado<Ajustes> LerAjustes(const std::filesystem::path& arquivo, bool paraServir = true);

}  // namespace servidor_painel
