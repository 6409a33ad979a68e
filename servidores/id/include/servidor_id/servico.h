// The ID server's routes, independent of the network layer.
//
//   POST /v1/na-hora/registrar {"publica"}                 -> {"id","segredo"} | {"erro"}
//   POST /v1/na-hora/vivo      {"id","segredo","ts","assin"} -> {}
//   GET  /v1/na-hora/pedido?assin&esperar&id&ts  (X-Zav-Segredo) -> {"ola","quem"}
//   POST /v1/id/registrar      {"publica","ts","assin"}      -> {"id","segredo"}
//   POST /v1/id/vivo|pedido    {"id","segredo","ts","assin"[,"esperar"]}
//   POST /v1/id/discar         {...,"id_discar","mexer"}     -> {"estado","segundos"}
//   POST /v1/id/bilhete        {...,"id_discar"}             -> {"estado","bilhete"}
//   POST /v1/admin/sessao      (Authorization: Bearer <token>) -> {"link","sessao","exp"}
//   POST /v1/admin/presenca    (the same) {"maquinas": [IDs]} -> {"online": [IDs]}
//
// Checks, cheapest first, each with its status: malformed input 400; a
// timestamp outside the window 401; an unknown ID 404; a wrong secret 403;
// a signature that does not verify 401. Refusals carry {"erro": text}.
//
// Long polls: `Atender` either answers at once or holds the poll and returns
// its handle; the network layer calls `Vencer` when the hold time runs out.
// Exactly one answer is given per request. A connection request handed to a
// poll leaves the queue for good only when the network layer reports the
// answer written (`entregue(true)`); otherwise it goes back in its place.
// Requests, presence and dials live in `Estado` (estado.h), shared by every
// server of a fleet; a request queued on one server reaches a poll held by
// another through the state's notices.
//
// Threads: every method may be called from any thread. The service holds one
// lock for its in-memory state and never calls a responder under it.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "comum/relogio.h"
#include "estrada/ola.h"
#include "servidor_id/ajustes.h"
#include "servidor_id/armazem.h"
#include "servidor_id/estado.h"

namespace servidor_id {

struct PedidoHTTP {
  std::string metodo;
  std::string caminho;   // without the query
  std::string consulta;  // raw text after "?"
  std::string segredo;   // header X-Zav-Segredo
  std::string autorizacao;  // header Authorization
  std::string corpo;
  std::string ts;           // header X-Zav-Ts (the panel's signed requests)
  std::string assinatura;   // header X-Zav-Assin
  std::string requisitante; // header X-Requested-With
  std::string origem;       // the client's address, as text
};

struct RespostaHTTP {
  int status = 200;
  std::string corpo;  // JSON
  std::string localizacao;  // a Location header, when not empty (tests of clients)
};

// Gives the answer; `entregue` must be called once the answer was written
// (true) or could not be (false).
using Responder = std::function<void(RespostaHTTP, std::function<void(bool)> entregue)>;

struct Espera;

struct Segurado {
  std::shared_ptr<Espera> espera;
  std::chrono::seconds prazo;
};

class Servico {
 public:
  // One server alone: the fleet's state in its memory.
  Servico(Ajustes ajustes, std::unique_ptr<Armazem> armazem, comum::Relogio& relogio);
  // One of several servers sharing `estado` (and, normally, the store).
  Servico(Ajustes ajustes, std::shared_ptr<Armazem> armazem, std::shared_ptr<Estado> estado,
          comum::Relogio& relogio);
  ~Servico();

  // Answers now (the responder runs before this returns) or holds a poll.
  std::optional<Segurado> Atender(const PedidoHTTP& p, Responder responder);
  // The hold time of a poll ran out: answers it with no request, if it is
  // still held.
  void Vencer(const std::shared_ptr<Espera>& e);
  // Drops what expired: dials, queued requests, presence, and maker's-
  // edition registrations idle for too long. Call it every few seconds.
  void Limpar();
  const Ajustes& ajustes() const { return aj_; }

 private:
  struct Autenticado;
  struct Campos {
    std::string id, segredo, ts, assin;
  };
  // A session to issue: the hello for the agent and the matching ticket.
  struct NovaSessao {
    bool distribuivel = false;
    std::string maquina;  // "nh-<ID>" or "id-<ID>"
    std::string modo;
    std::optional<estrada::Permissoes> pode;
    std::string discador;
    comum::Bytes agente;  // the agent's SPKI DER
    std::vector<estrada::TecDisp> tecDisps;
    std::string nome;
  };
  struct Emitido {
    std::string sessao, ola, bilhete;
    int64_t exp = 0;
  };

  // servico.cpp: signed requests, presence, housekeeping.
  int64_t agora() const;
  Autenticado autenticar(Tipo tipo, const Campos& c, std::string_view acao, std::string_view extra);
  std::string segredoDe(const Registro& r) const;
  void marcarPresenca(const std::string& id, int64_t ate);
  bool online(const std::string& id, int64_t t);
  // servico_registro.cpp: registrations and keep-alives.
  RespostaHTTP registrarNaHora(const PedidoHTTP& p);
  RespostaHTTP registrarIDFixo(const PedidoHTTP& p);
  comum::Resultado<Registro> registrarChave(Tipo tipo, const comum::Bytes& publica);
  RespostaHTTP registrado(Tipo tipo, const comum::Bytes& publica);
  RespostaHTTP vivo(const PedidoHTTP& p, Tipo tipo);
  // servico_pedido.cpp: long polls and the delivery of requests.
  std::optional<Segurado> pedido(const PedidoHTTP& p, Tipo tipo, Responder& responder);
  void entregar(PedidoNaFila p);
  void aoAviso(const std::string& id);
  void aoAvisoGeral();
  void tentar(const std::shared_ptr<Espera>& e);
  bool soltar(const std::shared_ptr<Espera>& e);
  void responderCom(const std::shared_ptr<Espera>& e, PedidoNaFila p);
  // servico_discagem.cpp: sessions issued, dials and tickets.
  comum::Resultado<Emitido> emitir(const NovaSessao& s);
  RespostaHTTP discar(const PedidoHTTP& p);
  RespostaHTTP bilhete(const PedidoHTTP& p);
  // servico_admin.cpp: a maker's-edition session asked by the panel.
  RespostaHTTP adminSessao(const PedidoHTTP& p);
  RespostaHTTP adminPresenca(const PedidoHTTP& p);
  bool adminAutorizado(const PedidoHTTP& p) const;

  Ajustes aj_;
  std::shared_ptr<Armazem> armazem_;
  std::shared_ptr<Estado> estado_;
  comum::Relogio& relogio_;

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Espera>> esperas_;  // held here
  std::unordered_map<std::string, int64_t> vistoGravado_;
};

}  // namespace servidor_id
