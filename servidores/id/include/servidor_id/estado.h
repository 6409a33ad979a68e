// What the ID servers of one fleet share besides registrations: who is
// online, the queued connection requests, the dials and each dialler's pace.
// One server alone keeps it in memory (`NovoEstadoEmMemoria`); several
// servers keep it in PostgreSQL (see armazem.h), so that any of them can
// answer any machine.
//
// Long polls themselves stay in the memory of the server holding them. When
// a request is queued (or given back) the store tells every server through
// `AoAviso`: the one holding that machine's poll then takes the request.
//
// A request is taken (`Tomar`) with a reservation of `kReserva` seconds and
// leaves the queue only when its answer was written (`Entregue`). A server
// that could not write it gives it back at once (`Devolver`); one that died
// holding it loses the reservation when the time runs out, and `Limpar`
// tells the servers again. So a request reaches the machine's next poll on
// any server: at least once, never lost.
//
// Thread safety: every implementation is safe to call from any thread. The
// notices may come on any thread, never while the caller holds a lock of
// the store.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "comum/erro.h"

namespace servidor_id {

inline constexpr int64_t kReserva = 20;  // seconds a taken request stays reserved
inline constexpr size_t kMaxFila = 16;   // queued requests per machine (the oldest go)

struct PedidoNaFila {
  int64_t n = 0;         // the queue's number, given by the store
  std::string maquina;   // the ID the request is for
  std::string ola;       // the signed hello
  std::string quem;      // who asks
  int64_t exp = 0;       // Unix seconds; not delivered after this
  std::string discador;  // a dial's request: the dialler's ID (empty otherwise)
  std::string sessao;    // the session of that dial
};

struct Discagem {
  std::string sessao;
  std::string bilhete;
  int64_t exp = 0;
  bool entregue = false;  // the hello reached the target's poll
};

class Estado {
 public:
  virtual ~Estado() = default;

  // `aviso(maquina)`: a request may wait for that machine. `tudo()`: notices
  // may have been missed (a lost database connection); look at every held
  // poll. Set once before use; cleared (empty functions) before the
  // receiver goes away.
  virtual void AoAviso(std::function<void(const std::string&)> aviso,
                       std::function<void()> tudo) = 0;

  // The machine is online at least until `ate` (keeps the latest).
  virtual comum::Erro MarcarPresenca(std::string_view id, int64_t ate) = 0;
  // Until when the machine was last known online; 0 when never.
  virtual comum::Resultado<int64_t> Presenca(std::string_view id) = 0;

  // Queues `p` (its `n` is ignored) and tells the servers.
  virtual comum::Erro Enfileirar(const PedidoNaFila& p) = 0;
  // Takes the oldest unexpired, unreserved request for `id`, reserving it.
  virtual comum::Resultado<std::optional<PedidoNaFila>> Tomar(std::string_view id,
                                                              int64_t agora) = 0;
  // The answer carrying `p` was written: it leaves the queue, and a dial's
  // request marks its dial delivered.
  virtual comum::Erro Entregue(const PedidoNaFila& p) = 0;
  // The answer carrying `p` was not written: back in its place, servers told.
  virtual comum::Erro Devolver(const PedidoNaFila& p) = 0;

  virtual comum::Resultado<std::optional<Discagem>> LerDiscagem(std::string_view discador,
                                                                std::string_view alvo) = 0;
  // Records a new dial (replacing that pair's last one) and counts it in the
  // dialler's pace at `agora`.
  virtual comum::Erro GravarDiscagem(std::string_view discador, std::string_view alvo,
                                     const Discagem& d, int64_t agora) = 0;
  // Forgets the pair's dial if it is still session `sessao`.
  virtual comum::Erro ApagarDiscagem(std::string_view discador, std::string_view alvo,
                                     std::string_view sessao) = 0;
  // When the dialler dialled since `desde`, oldest first.
  virtual comum::Resultado<std::vector<int64_t>> DiscagensDesde(std::string_view discador,
                                                                int64_t desde) = 0;

  // Drops what expired; requests whose reservation ran out are offered again.
  virtual comum::Erro Limpar(int64_t agora, int64_t validadeVivo) = 0;
};

// One server's state, in its memory.
std::shared_ptr<Estado> NovoEstadoEmMemoria();

}  // namespace servidor_id
