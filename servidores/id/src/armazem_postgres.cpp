// PostgreSQL store: registrations and the fleet's shared state, for any
// number of ID servers on one database.
//
// Connections: a small pool for the requests (libpq connections are not
// shared between threads; a caller waits for a free one) and one more that
// LISTENs for queued requests, on a thread of its own. A connection that
// broke is reset before its next use; the listener reconnects and then asks
// the servers to look at every held poll, since notices may have been lost.
//
// Schema: created and migrated here, under an advisory lock so that servers
// starting together do it once. `telvo_esquema` holds the version; a
// database newer than this server is refused.
//
// Durability: registrations, queued requests and dials are ordinary tables.
// Presence and the dial pace are UNLOGGED: rewritten every few seconds,
// worthless after a database crash, and kept out of the write-ahead log.
#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "comum/codificacao.h"
#include "comum/formatar.h"
#include "comum/log.h"
#include "servidor_id/armazem.h"
#include "servidor_id/estado.h"

namespace servidor_id {
namespace {

using comum::Erro;
using comum::Errof;
using comum::Resultado;

constexpr std::string_view kLog = "telvo-id: ";
// Used as a parameter of `pg_notify` and unquoted in LISTEN. PostgreSQL folds an unquoted name to
// lower case but not the parameter, so a capital letter here would split the two.
constexpr const char* kCanal = "telvo_pedidos";

// Each step takes the schema from the version before it to its own number.
const char* const kMigracoes[] = {
    // 1: registrations; the fleet's requests, dials, presence and pace.
    "CREATE TABLE registros ("
    " id text PRIMARY KEY, tipo integer NOT NULL, publica bytea NOT NULL,"
    " criado bigint NOT NULL, visto bigint NOT NULL, UNIQUE (tipo, publica));"
    "CREATE INDEX registros_parados ON registros (tipo, visto);"
    "CREATE TABLE pedidos ("
    " n bigserial PRIMARY KEY, maquina text NOT NULL, ola text NOT NULL, quem text NOT NULL,"
    " exp bigint NOT NULL, discador text NOT NULL DEFAULT '', sessao text NOT NULL DEFAULT '',"
    " reservado_ate bigint NOT NULL DEFAULT 0);"
    "CREATE INDEX pedidos_maquina ON pedidos (maquina, n);"
    "CREATE TABLE discagens ("
    " discador text NOT NULL, alvo text NOT NULL, sessao text NOT NULL, bilhete text NOT NULL,"
    " exp bigint NOT NULL, entregue boolean NOT NULL DEFAULT false, PRIMARY KEY (discador, alvo));"
    "CREATE UNLOGGED TABLE presenca (id text PRIMARY KEY, ate bigint NOT NULL);"
    "CREATE UNLOGGED TABLE ritmo (discador text NOT NULL, t bigint NOT NULL);"
    "CREATE INDEX ritmo_discador ON ritmo (discador, t);",
};
// Follows the number of steps, so a change of schema is a new entry at the end. Editing an entry
// does nothing for a database that already passed it, since `migrar` starts at the stored version.
constexpr int kVersao = static_cast<int>(std::size(kMigracoes));

// One result, freed at the end of its scope.
class Res {
 public:
  explicit Res(PGresult* r) : r_(r) {}
  ~Res() { PQclear(r_); }
  // The source is left null, and `PQclear` accepts null, so the result is freed once.
  Res(Res&& o) noexcept : r_(o.r_) { o.r_ = nullptr; }
  Res(const Res&) = delete;
  PGresult* operator*() const { return r_; }
  int linhas() const { return PQntuples(r_); }
  std::string texto(int l, int c) const { return PQgetvalue(r_, l, c); }
  // Throws on text that is not a number, and a NULL column reads as empty text. Use it only on
  // columns that are NOT NULL, as the queries here do.
  int64_t inteiro(int l, int c) const { return std::stoll(PQgetvalue(r_, l, c)); }

 private:
  PGresult* r_;
};

// PostgreSQL's hex input form, since `executar` sends every parameter as text: the bytes 1 and 2
// become `\x0102`.
std::string bytea(std::span<const uint8_t> b) { return "\\x" + comum::Hex(b); }

// The server's notices ("already exists, skipping") are not ours to log.
void calar(void*, const char*) {}

// The handle comes back even when connecting failed, and the caller must close it. It may be null
// when memory runs out; `PQstatus` then reports a bad connection and `PQfinish` does nothing, so
// checking the status is enough.
PGconn* conectar(const std::string& texto) {
  PGconn* c = PQconnectdb(texto.c_str());
  if (c) PQsetNoticeProcessor(c, calar, nullptr);
  return c;
}

Erro erroDe(PGconn* c, const char* o_que) {
  std::string m = PQerrorMessage(c);
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return Errof("banco do servidor do ID (%s): %s", o_que, m);
}

// A fixed set of connections handed out one caller at a time.
class Piscina {
 public:
  Piscina(std::string conexao, size_t n) : texto_(std::move(conexao)), n_(n) {}
  // Closes only the connections that are back in `livres_`, so every `Uso` must have ended by now.
  ~Piscina() {
    for (PGconn* c : livres_) PQfinish(c);
  }

  // On failure the connections already opened stay in `livres_` for the destructor to close.
  Erro Abrir() {
    for (size_t i = 0; i < n_; i++) {
      PGconn* c = conectar(texto_);
      if (PQstatus(c) != CONNECTION_OK) {
        Erro e = erroDe(c, "conectar");
        PQfinish(c);
        return e;
      }
      livres_.push_back(c);
    }
    return {};
  }

  // A connection for the scope of one call.
  class Uso {
   public:
    // Waits without a time limit. A thread that holds one `Uso` must not ask for another: with a
    // pool of one it would wait for itself. That rules out calling `feito` or `umRegistro` while
    // holding a connection.
    Uso(Piscina& p) : p_(p) {
      std::unique_lock t(p_.mu_);
      p_.cv_.wait(t, [&] { return !p_.livres_.empty(); });
      c_ = p_.livres_.back();
      p_.livres_.pop_back();
      if (PQstatus(c_) != CONNECTION_OK) {
        // Reconnecting can take long, so it happens outside the lock and other callers go on using
        // the pool. If the reset fails, the query that follows reports the error.
        t.unlock();
        PQreset(c_);
      }
    }
    // A broken connection goes back too, which keeps the pool at its size; the next `Uso` to get
    // it does the reset.
    ~Uso() {
      {
        std::lock_guard t(p_.mu_);
        p_.livres_.push_back(c_);
      }
      p_.cv_.notify_one();
    }
    PGconn* operator*() const { return c_; }

   private:
    Piscina& p_;
    PGconn* c_;
  };

  const std::string& Texto() const { return texto_; }

 private:
  std::string texto_;
  size_t n_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<PGconn*> livres_;
};

// Runs `sql` with text parameters; the result when it is what was asked for.
Resultado<Res> executar(PGconn* c, const char* sql, const std::vector<std::string>& params,
                        const char* o_que) {
  // These pointers borrow from `params`, which outlives the call. An empty string is sent as empty
  // text, never as SQL NULL.
  std::vector<const char*> v;
  v.reserve(params.size());
  for (const auto& p : params) v.push_back(p.c_str());
  // No parameter types are given, so the server infers them, helped by casts such as `$2::bytea`.
  // The last 0 asks for results as text, which is what `Res` parses.
  Res r(PQexecParams(c, sql, static_cast<int>(v.size()), nullptr, v.data(), nullptr, nullptr, 0));
  auto st = PQresultStatus(*r);
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return r;
  // Null when the failure did not come from the server, such as a lost connection.
  const char* estado = PQresultErrorField(*r, PG_DIAG_SQLSTATE);
  if (estado && std::string_view(estado) == "23505") return ErrJaExiste;  // unique_violation
  std::string m = PQresultErrorMessage(*r);
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return Errof("banco do servidor do ID (%s): %s", o_que, m);
}

// One object behind both interfaces. Calls from the service borrow a connection from `piscina_`,
// while `ouvinte_` owns a separate one and only passes notices on. The two sides share just the
// callbacks, under `avisoMu_`, and the stop signal.
class ArmazemPostgres : public Armazem, public Estado {
 public:
  ArmazemPostgres(std::string conexao, size_t n) : piscina_(std::move(conexao), n) {}

  // The order matters: set the flag, wake the thread out of its `poll`, join it, and only then
  // close the descriptor it was polling. After an `Abrir` that failed early there may be no
  // descriptor or thread, hence the checks.
  ~ArmazemPostgres() override {
    parar_ = true;
    if (acordar_ >= 0) {
      uint64_t um = 1;
      (void)!write(acordar_, &um, sizeof um);
    }
    if (ouvinte_.joinable()) ouvinte_.join();
    if (acordar_ >= 0) close(acordar_);
  }

  Erro Abrir() {
    if (Erro e = piscina_.Abrir()) return e;
    if (Erro e = migrar()) return e;
    // Must exist before the thread starts, because `ouvir` polls it.
    acordar_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (acordar_ < 0) return Erro("eventfd falhou");
    // The first LISTEN runs on the caller's thread, so a failure stops the start instead of being
    // retried in the background.
    PGconn* c = conectarOuvinte();
    if (!c) return Erro("banco do servidor do ID: não consegui escutar os avisos (LISTEN)");
    ouvinte_ = std::thread([this, c] { ouvir(c); });
    return {};
  }

  // --- Armazem ---------------------------------------------------------------

  Resultado<std::optional<Registro>> PorID(std::string_view id) override {
    // The column order is a contract with `umRegistro`, which reads by position and expects the
    // key as hex.
    return umRegistro("SELECT id, tipo, encode(publica, 'hex'), criado, visto FROM registros WHERE id = $1",
                      {std::string(id)});
  }

  Resultado<std::optional<Registro>> PorChave(Tipo tipo, std::span<const uint8_t> publica) override {
    return umRegistro(
        "SELECT id, tipo, encode(publica, 'hex'), criado, visto FROM registros"
        " WHERE tipo = $1 AND publica = $2::bytea",
        {std::to_string(static_cast<int>(tipo)), bytea(publica)});
  }

  Erro Inserir(const Registro& r) override {
    // Gives `ErrJaExiste` both for a repeated id and for a key already registered under the same
    // `tipo`. When two servers insert the same key together, one of them gets it.
    return feito("INSERT INTO registros (id, tipo, publica, criado, visto) VALUES ($1, $2, $3::bytea, $4, $5)",
                 {r.id, std::to_string(static_cast<int>(r.tipo)), bytea(r.publica),
                  std::to_string(r.criado), std::to_string(r.visto)},
                 "registrar");
  }

  Erro MarcarVisto(std::string_view id, int64_t quando) override {
    // Time never goes back: with 100 stored, a late 90 changes nothing. Matching no row is still a
    // success, so an unknown id is not reported.
    return feito("UPDATE registros SET visto = $1 WHERE id = $2 AND visto < $1",
                 {std::to_string(quando), std::string(id)}, "visto");
  }

  Resultado<int64_t> ApagarParados(Tipo tipo, int64_t antes) override {
    Piscina::Uso c(piscina_);
    auto r = executar(*c, "DELETE FROM registros WHERE tipo = $1 AND visto < $2",
                      {std::to_string(static_cast<int>(tipo)), std::to_string(antes)}, "apagar parados");
    if (!r) return r.Falha();
    // libpq gives the count of deleted rows as text, "0" when there were none.
    return static_cast<int64_t>(std::stoll(PQcmdTuples(**r)));
  }

  Resultado<int64_t> Contar() override {
    Piscina::Uso c(piscina_);
    auto r = executar(*c, "SELECT count(*) FROM registros", {}, "contar");
    if (!r) return r.Falha();
    return r->inteiro(0, 0);
  }

  // --- Estado ----------------------------------------------------------------

  void AoAviso(std::function<void(const std::string&)> aviso, std::function<void()> tudo) override {
    // The callbacks run on the listener's thread with this same mutex held, so one that called
    // `AoAviso` would deadlock. Notices that arrive before any callback is set are dropped.
    std::lock_guard t(avisoMu_);
    aviso_ = std::move(aviso);
    tudo_ = std::move(tudo);
  }

  Erro MarcarPresenca(std::string_view id, int64_t ate) override {
    // `greatest` keeps the later end when servers write out of order: 500 stored and 480 arriving
    // leaves 500.
    return feito(
        "INSERT INTO presenca (id, ate) VALUES ($1, $2)"
        " ON CONFLICT (id) DO UPDATE SET ate = greatest(presenca.ate, EXCLUDED.ate)",
        {std::string(id), std::to_string(ate)}, "presença");
  }

  Resultado<int64_t> Presenca(std::string_view id) override {
    Piscina::Uso c(piscina_);
    auto r = executar(*c, "SELECT ate FROM presenca WHERE id = $1", {std::string(id)}, "presença");
    if (!r) return r.Falha();
    // An id with no row reads as 0, the same as a presence that ended long ago.
    return r->linhas() ? r->inteiro(0, 0) : int64_t{0};
  }

  // Makes room, then inserts. The OFFSET finds the newest row that must go: if `kMaxFila` were 3
  // and the queue held 5, 6, 7 and 8, it would pick 6, delete 5 and 6, and the insert would bring
  // the queue to 3. With fewer rows the subquery is NULL and nothing is deleted.
  Erro Enfileirar(const PedidoNaFila& p) override {
    Piscina::Uso c(piscina_);
    // The oldest beyond the cap go first; the notice leaves with the commit.
    auto d = executar(*c,
                      "DELETE FROM pedidos WHERE maquina = $1 AND n <= (SELECT n FROM pedidos"
                      " WHERE maquina = $1 ORDER BY n DESC OFFSET $2 LIMIT 1)",
                      {p.maquina, std::to_string(kMaxFila - 1)}, "fila");
    if (!d) return d.Falha();
    // Insert and notice share one statement, hence one transaction: a server that hears the notice
    // can already see the row, and a failed insert sends none.
    auto r = executar(*c,
                      "WITH novo AS (INSERT INTO pedidos (maquina, ola, quem, exp, discador, sessao)"
                      " VALUES ($1, $2, $3, $4, $5, $6) RETURNING maquina)"
                      " SELECT pg_notify($7, maquina) FROM novo",
                      {p.maquina, p.ola, p.quem, std::to_string(p.exp), p.discador, p.sessao, kCanal},
                      "fila");
    return r ? Erro() : r.Falha();
  }

  // Reserves the oldest live request instead of deleting it. At 1000 the row is marked until 1000
  // + `kReserva`, and other calls pass over it until then, unless `Devolver` frees it sooner. SKIP
  // LOCKED makes two servers asking at the same instant take different rows, or one of them none,
  // without waiting for each other.
  Resultado<std::optional<PedidoNaFila>> Tomar(std::string_view id, int64_t agora) override {
    Piscina::Uso c(piscina_);
    auto r = executar(*c,
                      "UPDATE pedidos SET reservado_ate = $2 + $3 WHERE n = ("
                      " SELECT n FROM pedidos WHERE maquina = $1 AND exp > $2 AND reservado_ate <= $2"
                      " ORDER BY n LIMIT 1 FOR UPDATE SKIP LOCKED)"
                      " RETURNING n, maquina, ola, quem, exp, discador, sessao",
                      {std::string(id), std::to_string(agora), std::to_string(kReserva)}, "tomar");
    if (!r) return r.Falha();
    // Nothing to take is an empty optional, distinct from a database failure.
    if (r->linhas() == 0) return std::optional<PedidoNaFila>();
    PedidoNaFila p;
    p.n = r->inteiro(0, 0);
    p.maquina = r->texto(0, 1);
    p.ola = r->texto(0, 2);
    p.quem = r->texto(0, 3);
    p.exp = r->inteiro(0, 4);
    p.discador = r->texto(0, 5);
    p.sessao = r->texto(0, 6);
    return std::optional<PedidoNaFila>(std::move(p));
  }

  // Ends the reservation made by `Tomar`. PostgreSQL runs the DELETE in the WITH even though
  // nothing reads it, so the request goes and its dial is marked together. Requests without a
  // dialler only get deleted. Matching `sessao` keeps a late answer from marking a newer dial
  // between the same pair.
  Erro Entregue(const PedidoNaFila& p) override {
    return feito(
        "WITH fora AS (DELETE FROM pedidos WHERE n = $1)"
        " UPDATE discagens SET entregue = true"
        " WHERE $2 <> '' AND discador = $2 AND alvo = $3 AND sessao = $4",
        {std::to_string(p.n), p.discador, p.maquina, p.sessao}, "entregue");
  }

  // The row keeps its `n`, and so its place ahead of later requests. If it was deleted meanwhile,
  // RETURNING is empty and no notice goes out.
  Erro Devolver(const PedidoNaFila& p) override {
    return feito(
        "WITH volta AS (UPDATE pedidos SET reservado_ate = 0 WHERE n = $1 RETURNING maquina)"
        " SELECT pg_notify($2, maquina) FROM volta",
        {std::to_string(p.n), kCanal}, "devolver");
  }

  Resultado<std::optional<Discagem>> LerDiscagem(std::string_view discador,
                                                 std::string_view alvo) override {
    Piscina::Uso c(piscina_);
    auto r = executar(*c,
                      "SELECT sessao, bilhete, exp, entregue FROM discagens WHERE discador = $1 AND alvo = $2",
                      {std::string(discador), std::string(alvo)}, "discagem");
    if (!r) return r.Falha();
    if (r->linhas() == 0) return std::optional<Discagem>();
    // A boolean arrives in text form as "t" or "f".
    return std::optional<Discagem>(
        Discagem{r->texto(0, 0), r->texto(0, 1), r->inteiro(0, 2), r->texto(0, 3) == "t"});
  }

  Erro GravarDiscagem(std::string_view discador, std::string_view alvo, const Discagem& d,
                      int64_t agora) override {
    // The pair has a single dial, so dialling again replaces the session and ticket and clears
    // `entregue`. `ritmo` gains a row each time, so repeated dials still count towards the pace.
    return feito(
        "WITH pace AS (INSERT INTO ritmo (discador, t) VALUES ($1, $6))"
        " INSERT INTO discagens (discador, alvo, sessao, bilhete, exp, entregue)"
        " VALUES ($1, $2, $3, $4, $5, false) ON CONFLICT (discador, alvo) DO UPDATE SET"
        " sessao = EXCLUDED.sessao, bilhete = EXCLUDED.bilhete, exp = EXCLUDED.exp, entregue = false",
        {std::string(discador), std::string(alvo), d.sessao, d.bilhete, std::to_string(d.exp),
         std::to_string(agora)},
        "discagem");
  }

  Erro ApagarDiscagem(std::string_view discador, std::string_view alvo,
                      std::string_view sessao) override {
    // The session must match, so cleaning up after an old dial leaves a newer one in place.
    return feito("DELETE FROM discagens WHERE discador = $1 AND alvo = $2 AND sessao = $3",
                 {std::string(discador), std::string(alvo), std::string(sessao)}, "discagem");
  }

  Resultado<std::vector<int64_t>> DiscagensDesde(std::string_view discador, int64_t desde) override {
    Piscina::Uso c(piscina_);
    // The bound is exclusive: with `desde` 940, a dial at 940 is left out and one at 941 counts.
    auto r = executar(*c, "SELECT t FROM ritmo WHERE discador = $1 AND t > $2 ORDER BY t",
                      {std::string(discador), std::to_string(desde)}, "ritmo");
    if (!r) return r.Falha();
    std::vector<int64_t> v;
    for (int i = 0; i < r->linhas(); i++) v.push_back(r->inteiro(i, 0));
    return v;
  }

  // Each step commits on its own, and a failure leaves the remaining ones for the next call. With
  // `agora` at 1000, a dial with `exp` 940 goes and 941 stays; pace rows up to 940 go, so
  // `DiscagensDesde` can look back 60 s at most. Clearing an expired reservation to 0 also keeps
  // the next call from announcing it again.
  Erro Limpar(int64_t agora, int64_t validadeVivo) override {
    const std::string t = std::to_string(agora);
    struct Passo {
      const char* sql;
      std::vector<std::string> params;
    } passos[] = {
        {"DELETE FROM pedidos WHERE exp <= $1", {t}},
        // A server that died holding a request loses it here; the others hear.
        {"WITH volta AS (UPDATE pedidos SET reservado_ate = 0"
         " WHERE reservado_ate > 0 AND reservado_ate <= $1 RETURNING maquina)"
         " SELECT pg_notify($2, maquina) FROM (SELECT DISTINCT maquina FROM volta) m",
         {t, kCanal}},
        // Delivered dials stay a while so the dialler can still collect the ticket.
        {"DELETE FROM discagens WHERE exp + 60 <= $1", {t}},
        {"DELETE FROM presenca WHERE ate < $1", {std::to_string(agora - validadeVivo)}},
        {"DELETE FROM ritmo WHERE t <= $1", {std::to_string(agora - 60)}},
    };
    Piscina::Uso c(piscina_);
    for (const auto& p : passos) {
      auto r = executar(*c, p.sql, p.params, "limpar");
      if (!r) return r.Falha();
    }
    return {};
  }

 private:
  // For statements whose rows don't matter, including those that end in a `pg_notify` SELECT.
  // Takes its own connection from the pool.
  Erro feito(const char* sql, const std::vector<std::string>& params, const char* o_que) {
    Piscina::Uso c(piscina_);
    auto r = executar(*c, sql, params, o_que);
    return r ? Erro() : r.Falha();
  }

  Resultado<std::optional<Registro>> umRegistro(const char* sql, const std::vector<std::string>& params) {
    Piscina::Uso c(piscina_);
    auto r = executar(*c, sql, params, "registro");
    if (!r) return r.Falha();
    if (r->linhas() == 0) return std::optional<Registro>();
    Registro g;
    g.id = r->texto(0, 0);
    g.tipo = static_cast<Tipo>(r->inteiro(0, 1));
    auto b = comum::DeHex(r->texto(0, 2));
    if (!b) return Erro("banco do servidor do ID: chave pública ilegível");
    g.publica = std::move(*b);
    g.criado = r->inteiro(0, 3);
    g.visto = r->inteiro(0, 4);
    return std::optional<Registro>(std::move(g));
  }

  // Everything runs in one transaction on one connection. A second server starting at the same
  // time waits at the advisory lock, which is released when the transaction ends, and then reads
  // the version the first one left. On a new database the version is 0, so step `kMigracoes[0]`
  // runs and 1 is stored; the next start reads 1 and runs nothing.
  Erro migrar() {
    Piscina::Uso c(piscina_);
    auto passo = [&](const char* sql, const std::vector<std::string>& p = {}) {
      return executar(*c, sql, p, "esquema");
    };
    // Undoes the tables made so far, as PostgreSQL's DDL is transactional, and keeps the
    // connection from returning to the pool inside a failed transaction.
    auto fim = [&](Erro e) {
      Res(PQexec(*c, "ROLLBACK"));
      return e;
    };
    if (auto r = passo("BEGIN"); !r) return r.Falha();
    if (auto r = passo("SELECT pg_advisory_xact_lock(74150001)"); !r) return fim(r.Falha());
    if (auto r = passo("CREATE TABLE IF NOT EXISTS telvo_esquema (versao integer NOT NULL)"); !r)
      return fim(r.Falha());
    auto v = passo("SELECT versao FROM telvo_esquema");
    if (!v) return fim(v.Falha());
    // A table without a row means a new database; the row is inserted further down, once the steps
    // have run.
    int versao = v->linhas() ? static_cast<int>(v->inteiro(0, 0)) : 0;
    if (versao > kVersao)
      return fim(Errof("o banco está na versão %d do esquema, mais nova que a deste servidor (%d)",
                       versao, kVersao));
    for (int i = versao; i < kVersao; i++) {
      // Several statements: the simple protocol (no parameters).
      Res r(PQexec(*c, kMigracoes[i]));
      // One check covers the whole string: the server stops at the first statement that fails, and
      // `PQexec` returns the last result.
      if (PQresultStatus(*r) != PGRES_COMMAND_OK) return fim(erroDe(*c, "migrar o esquema"));
    }
    if (versao < kVersao) {
      auto r = versao == 0 ? passo("INSERT INTO telvo_esquema (versao) VALUES ($1)", {std::to_string(kVersao)})
                           : passo("UPDATE telvo_esquema SET versao = $1", {std::to_string(kVersao)});
      if (!r) return fim(r.Falha());
      comum::Logf(kLog, "esquema do banco: versão %d -> %d", versao, kVersao);
    }
    if (auto r = passo("COMMIT"); !r) return r.Falha();
    return {};
  }

  // LISTEN belongs to the database session, so it has to be repeated on every new connection.
  // Returns null on failure, with the handle already closed.
  PGconn* conectarOuvinte() {
    PGconn* c = conectar(piscina_.Texto());
    if (PQstatus(c) == CONNECTION_OK) {
      Res r(PQexec(c, (std::string("LISTEN ") + kCanal).c_str()));
      if (PQresultStatus(*r) == PGRES_COMMAND_OK) return c;
    }
    PQfinish(c);
    return nullptr;
  }

  // The listener's thread: notices in, each handed to the service.
  void ouvir(PGconn* c) {
    // Owns `c`; null means disconnected. Each round either reconnects or waits for input, and
    // `parar_` is checked after every wait.
    while (!parar_) {
      if (!c) {
        // About a second between attempts, in slices of 100 ms.
        for (int i = 0; i < 10 && !parar_; i++) esperarAcordar(100);
        if (parar_) break;
        c = conectarOuvinte();
        if (!c) continue;
        comum::Log(kLog, "avisos do banco de volta");
        // Runs after LISTEN is active again: a request queued during the gap is found by this
        // sweep, and a later one brings its own notice. The opposite order would leave a hole
        // between them.
        std::lock_guard t(avisoMu_);
        if (tudo_) tudo_();
      }
      pollfd fds[2] = {{PQsocket(c), POLLIN, 0}, {acordar_, POLLIN, 0}};
      poll(fds, 2, 1000);
      if (parar_) break;
      // Also reached when `poll` times out, which is harmless because `PQconsumeInput` does not
      // block.
      if (!PQconsumeInput(c) || PQstatus(c) != CONNECTION_OK) {
        comum::Log(kLog, "perdi a conexão dos avisos do banco; reconectando");
        PQfinish(c);
        c = nullptr;
        continue;
      }
      // One wake may bring several notices, so all of them are drained before polling again.
      while (PGnotify* n = PQnotifies(c)) {
        // Copied out because the notice is freed before the callback runs.
        std::string id = n->extra;
        PQfreemem(n);
        std::lock_guard t(avisoMu_);  // held: AoAviso({}) waits for a notice under way
        if (aviso_) aviso_(id);
      }
    }
    if (c) PQfinish(c);
  }

  void esperarAcordar(int ms) {
    pollfd f{acordar_, POLLIN, 0};
    // The eventfd is never read, so once the destructor writes to it this and every later `poll`
    // return at once.
    poll(&f, 1, ms);
  }

  Piscina piscina_;
  std::mutex avisoMu_;
  std::function<void(const std::string&)> aviso_;
  std::function<void()> tudo_;
  std::thread ouvinte_;
  // Atomic because the destructor sets it while the listener's thread reads it.
  std::atomic<bool> parar_{false};
  int acordar_ = -1;
};

}  // namespace

// At least one connection, since a `Uso` on an empty pool would wait forever. The listener's comes
// on top: 4 here means 5 on the database.
Resultado<BancoCompartilhado> AbrirPostgres(const std::string& conexao, size_t conexoes) {
  auto a = std::make_shared<ArmazemPostgres>(conexao, std::max<size_t>(1, conexoes));
  if (Erro e = a->Abrir()) return e;
  // Both pointers share one owner count, so the pool and the thread live until the store and the
  // state have both been released.
  return BancoCompartilhado{std::shared_ptr<Armazem>(a, a.get()), std::shared_ptr<Estado>(a, a.get())};
}

}  // namespace servidor_id
