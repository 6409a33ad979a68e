// Where the ID server keeps registrations. The service only talks to this
// interface: the embedded SQLite file (the default, one server) or
// PostgreSQL (any number of servers, which then also share their state
// there; see estado.h).
//
// A registration ties one public key of one kind to one ID for good: the
// same key always gets the same ID back. Presence (who is online) is not
// kept here but in the `Estado`.
//
// Thread safety: every implementation is safe to call from any thread.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <string_view>

#include "comum/codificacao.h"
#include "comum/erro.h"

namespace servidor_id {

enum class Tipo { NaHora = 1, IDFixo = 2 };

struct Registro {
  std::string id;       // 9 digits, the first not 0
  Tipo tipo = Tipo::IDFixo;
  comum::Bytes publica;  // SPKI DER of the P-256 key
  int64_t criado = 0;    // Unix seconds
  int64_t visto = 0;     // Unix seconds of the last keep-alive written down
};

// Insert refused because the ID or the key (of that kind) is taken.
inline const comum::Erro ErrJaExiste = comum::Erro::Sentinela("registro já existe");

class Armazem {
 public:
  virtual ~Armazem() = default;
  virtual comum::Resultado<std::optional<Registro>> PorID(std::string_view id) = 0;
  virtual comum::Resultado<std::optional<Registro>> PorChave(Tipo tipo,
                                                             std::span<const uint8_t> publica) = 0;
  // Adds a new registration; ErrJaExiste when the ID or the key is taken.
  virtual comum::Erro Inserir(const Registro& r) = 0;
  // Notes a keep-alive (callers write this coarsely, not on every call).
  virtual comum::Erro MarcarVisto(std::string_view id, int64_t quando) = 0;
  // Drops registrations of `tipo` not seen since `antes`; gives how many.
  virtual comum::Resultado<int64_t> ApagarParados(Tipo tipo, int64_t antes) = 0;
  virtual comum::Resultado<int64_t> Contar() = 0;
};

// The embedded SQLite store. `caminho` ":memory:" keeps it in memory (tests).
comum::Resultado<std::unique_ptr<Armazem>> AbrirArmazemSQLite(const std::string& caminho);

class Estado;
// Registrations and the fleet's state in one PostgreSQL database, shared by
// every server given the same `conexao` (a libpq connection string). The
// schema is created or brought up to date on opening. `conexoes`: the size
// of the request connection pool (one more listens for notices).
struct BancoCompartilhado {
  std::shared_ptr<Armazem> armazem;
  std::shared_ptr<Estado> estado;
};
comum::Resultado<BancoCompartilhado> AbrirPostgres(const std::string& conexao, size_t conexoes);

}  // namespace servidor_id
