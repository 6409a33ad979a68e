// Settings of the relay server: the command line and an optional JSON
// settings file ("--config"). Every limit has a sane default.
//
//   telvo-rele --ouvir 127.0.0.1:47443 --cert servidor.pem --chave servidor.key
//   telvo-rele --config rele.json      (keys as in `LerAjustesJSON`)
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "comum/codificacao.h"
#include "comum/erro.h"

namespace servidor_rele {

using Ms = std::chrono::milliseconds;

struct Ajustes {
  std::string ouvir = "127.0.0.1:47443";  // address:port; port 0 picks a free one
  std::string cert;                        // PEM certificate chain
  std::string chave;                       // PEM private key
  std::string prefixo = "/v1";             // path of the base address
  // The base addresses this relay serves ("wss://host[:port]" + prefixo): a
  // ticket naming any other is refused. Empty: "wss://" + the listening
  // address and port + prefixo.
  std::vector<std::string> enderecos;
  // Largest message read from either end (the agent reads at most 4 MiB).
  size_t maxMensagem = 4 * 1024 * 1024;
  // The page drops text longer than this many UTF-16 units: such text from
  // the agent is not passed on.
  size_t maxTextoTecnico = 65'536;
  size_t maxCredencial = 16 * 1024;      // the first message
  size_t maxFila = 16 * 1024 * 1024;     // bytes queued towards one slow end
  int maxPorEndereco = 32;               // open connections per remote address
  int maxConexoes = 20'000;              // open connections in all
  Ms esperaCredencial{10'000};           // from TCP accept to the first message
  Ms esperaPar{120'000};                 // waiting for the other end
  // A ping every interval; an end that sends nothing (pongs count) for a
  // whole interval after a ping is closed.
  Ms intervaloPing{20'000};
  size_t maxBilhetesLembrados = 1'000'000;  // used tickets remembered (oldest forgotten)
  bool aceitarBilheteV1 = false;
  // Edition keys (standard base64, 32-byte Ed25519); default: the build's.
  std::string chaveZav;
  std::string chaveDistribuivel;
};

// Reads the settings file's JSON over `base`. Unknown keys are an error (a
// typo in a limit must not pass silently). Keys: ouvir, cert, chave, prefixo,
// enderecos, max_mensagem, max_texto_tecnico, max_credencial, max_fila, max_por_endereco,
// max_conexoes, espera_credencial_ms, espera_par_ms, intervalo_ping_ms,
// max_bilhetes_lembrados, aceitar_bilhete_v1, chave_zav,
// chave_distribuivel.
comum::Resultado<Ajustes> LerAjustesJSON(std::string_view texto, Ajustes base = {});
// Command line: --config FILE, --ouvir A:P, --cert FILE, --chave FILE,
// --endereco URL (repeatable); the flags win over the file.
comum::Resultado<Ajustes> LerLinhaDeComando(const std::vector<std::string>& args);

// Checks one served base address: "wss://", a host (with an optional port)
// and exactly `prefixo` as the path (no trailing slash, query or fragment).
comum::Erro ConferirEndereco(std::string_view url, std::string_view prefixo);

}  // namespace servidor_rele
