// The panel's routes, independent of the network layer.
//
//   POST /programa/entrar     {usuario,senha,codigo,nome_pc,publica,assin} -> {token,estado,imp,nome}
//   GET  /programa/eu                                  -> {usuario,estado,nome,imp}
//   GET  /programa/maquinas                            -> {maquinas:[{nome,cliente,id_discar,online}]}
//   POST /programa/conectar   {maquina|id_discar,modo,mexer,motivo,...} -> {maquina,espere_ate}
//   POST /programa/bilhete    {maquina}                -> 200 {link} once per connection asked
//   POST /programa/sair       {}                       -> {}
//   POST /tecnico/dispositivo {usuario,desafio,nome,publica,assin} -> {estado,imp}
//
// Every request carries "X-Requested-With: telvo2" (400 without it), so a
// web page elsewhere cannot post to us from a browser.
//
// Requests after the login carry "Authorization: Zav-Programa <token>",
// "X-Zav-Ts" (13-digit Unix milliseconds) and "X-Zav-Assin" (the device key's
// P-256 signature, raw r||s in base64, over SHA-256 of "zav-programa-v1\n" +
// method + "\n" + path + "\n" + ts + "\n" + hex SHA-256 of the body). Checks,
// in order: malformed headers 400; unknown or expired token 401; a signature
// that does not verify with the session's device key 401; a stamp more than
// `janela_ts` away from our clock 400; a stamp not above the device's last
// one 409 (replayed or reordered); a device not approved 403 (except
// /programa/eu and /programa/sair). The stamp is recorded only after the
// signature verified, so nobody without the key can push it forward.
//
// Login refusals never tell whether the user exists: an unknown user costs
// the same Argon2id check and gets the same 401. Failures are counted per
// user name and per source address; beyond the limits, 429 until the
// window passes. A TOTP code works once (its step must be newer than the
// last accepted one).
//
// Threads: `Atender` may run on any number of threads at once.
#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "comum/json.h"
#include "comum/relogio.h"
#include "servidor_id/servico.h"
#include "servidor_painel/ajustes.h"
#include "servidor_painel/banco.h"
#include "servidor_painel/cliente_id.h"

namespace servidor_painel {

using servidor_id::PedidoHTTP;
using servidor_id::RespostaHTTP;

class Servico {
 public:
  Servico(Ajustes ajustes, std::shared_ptr<Banco> banco, std::shared_ptr<ClienteID> id,
          comum::Relogio& relogio);

  RespostaHTTP Atender(const PedidoHTTP& p);
  // Asks the ID server which catalogue machines are online (every
  // `presenca_cada` seconds, from the server's own thread).
  void AtualizarPresenca();
  // Drops expired sessions, challenges and old login failures.
  void Limpar();

 private:
  struct Autenticado;
  int64_t agoraMs() const;
  int64_t agora() const { return agoraMs() / 1000; }

  // servico_entrar.cpp: the login and its limits.
  RespostaHTTP entrar(const PedidoHTTP& p);
  bool bloqueado(const std::string& chave, int64_t t);
  void falhou(const std::string& chave, int64_t t);
  // servico_programa.cpp: signed requests and the technician's routes.
  Autenticado autenticar(const PedidoHTTP& p, bool exigeAtivo);
  RespostaHTTP eu(const PedidoHTTP& p);
  RespostaHTTP maquinas(const PedidoHTTP& p);
  RespostaHTTP conectar(const PedidoHTTP& p);
  RespostaHTTP bilhete(const PedidoHTTP& p);
  RespostaHTTP sair(const PedidoHTTP& p);
  // servico_registro.cpp: device registration.
  RespostaHTTP registrarDispositivo(const PedidoHTTP& p);

  Ajustes aj_;
  std::shared_ptr<Banco> banco_;
  std::shared_ptr<ClienteID> id_;
  comum::Relogio& relogio_;

  std::mutex mu_;
  std::unordered_map<std::string, std::deque<int64_t>> falhas_;  // "u:" user / "e:" address
  std::unordered_set<std::string> online_;
  // Links handed out by the ID server, waiting for "bilhete": session
  // token hash (hex) + "\n" + machine ID -> link and its expiry.
  struct Pendente {
    std::string link;
    int64_t exp = 0;
  };
  std::unordered_map<std::string, Pendente> pendentes_;
};

}  // namespace servidor_painel
