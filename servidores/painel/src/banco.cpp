// The panel's SQLite store (see banco.h).
#include "servidor_painel/banco.h"

#include <sqlite3.h>

#include <mutex>

#include "comum/cripto.h"
#include "comum/formatar.h"

namespace servidor_painel {
namespace {

using comum::Erro;
using comum::Errof;
using comum::Resultado;

// One prepared statement with its bindings; finalised when it goes.
class Comando {
 public:
  // A failed prepare leaves st_ null, which is why callers test ok() before they bind or step.
  // Finalising a null statement does nothing.
  Comando(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &st_, nullptr); }
  ~Comando() { sqlite3_finalize(st_); }
  bool ok() const { return st_ != nullptr; }
  // Binds the next parameter in order. SQLite numbers parameters from 1, hence the increment
  // before use. SQLITE_TRANSIENT makes SQLite copy the data, so temporaries such as the result of
  // ImpressaoCurta may die before passo().
  Comando& texto(std::string_view s) {
    sqlite3_bind_text(st_, ++n_, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Comando& bytes(const comum::Bytes& b) {
    sqlite3_bind_blob(st_, ++n_, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Comando& inteiro(int64_t v) {
    sqlite3_bind_int64(st_, ++n_, v);
    return *this;
  }
  int passo() { return sqlite3_step(st_); }
  std::string colTexto(int i) const {
    // The text is fetched before its length because the fetch may convert the value, and the byte
    // count must describe the converted form. NULL reads as an empty string.
    auto* p = sqlite3_column_text(st_, i);
    return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(st_, i)) : "";
  }
  comum::Bytes colBytes(int i) const {
    auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st_, i));
    return p ? comum::Bytes(p, p + sqlite3_column_bytes(st_, i)) : comum::Bytes{};
  }
  int64_t colInteiro(int i) const { return sqlite3_column_int64(st_, i); }

 private:
  sqlite3_stmt* st_ = nullptr;
  int n_ = 0;
};

// Runs at every opening. IF NOT EXISTS keeps existing tables and rows, so a changed column here
// does not alter a database already created. The synchronous setting belongs to the connection and
// has to be issued again each time. UNIQUE (usuario, publica) is what lets DispositivoDe insert
// without looking first.
constexpr const char* kEsquema =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=FULL;"
    "CREATE TABLE IF NOT EXISTS usuarios ("
    " usuario TEXT PRIMARY KEY, nome TEXT NOT NULL, hash_senha TEXT NOT NULL,"
    " segredo_totp BLOB NOT NULL, ultimo_passo INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS dispositivos ("
    " id INTEGER PRIMARY KEY, usuario TEXT NOT NULL REFERENCES usuarios(usuario),"
    " publica BLOB NOT NULL, imp TEXT NOT NULL, nome TEXT NOT NULL, estado TEXT NOT NULL,"
    " ultimo_ts INTEGER NOT NULL DEFAULT 0, UNIQUE (usuario, publica));"
    "CREATE TABLE IF NOT EXISTS sessoes ("
    " hash_token BLOB PRIMARY KEY, usuario TEXT NOT NULL, dispositivo INTEGER NOT NULL,"
    " expira INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS desafios ("
    " desafio TEXT PRIMARY KEY, usuario TEXT NOT NULL, expira INTEGER NOT NULL,"
    " usado INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS maquinas ("
    " id TEXT PRIMARY KEY, nome TEXT NOT NULL, cliente TEXT NOT NULL DEFAULT '');";

// Owns the connection and serialises its use with one mutex. Each method holds mu_ from preparing
// to reading the result, because the change count and the error text belong to the connection and
// another thread's statement would replace them. The Comando is declared after the lock, so it is
// finalised before the lock is released.
class BancoSQLite : public Banco {
 public:
  explicit BancoSQLite(sqlite3* db) : db_(db) {}
  ~BancoSQLite() override { sqlite3_close_v2(db_); }

  Erro preparar() {
    // Waits up to 5 seconds for a lock held by another connection, as when an admin command writes
    // while the server is running.
    sqlite3_busy_timeout(db_, 5000);
    char* msg = nullptr;
    if (sqlite3_exec(db_, kEsquema, nullptr, nullptr, &msg) != SQLITE_OK) {
      // The message is copied into the error before SQLite's buffer is freed.
      Erro e = Errof("banco do painel: %s", msg ? msg : "?");
      sqlite3_free(msg);
      return e;
    }
    return {};
  }

  // ultimo_passo is left to its default of 0, so the first valid code's step is higher and
  // UsarPasso accepts it. A repeated usuario violates the primary key and gets its own message.
  Erro NovoUsuario(const Usuario& u) override {
    std::lock_guard trava(mu_);
    Comando c(db_, "INSERT INTO usuarios (usuario, nome, hash_senha, segredo_totp) VALUES (?,?,?,?)");
    if (!c.ok()) return falha();
    c.texto(u.usuario).texto(u.nome).texto(u.hashSenha).bytes(u.segredoTotp);
    int r = c.passo();
    if (r == SQLITE_CONSTRAINT) return Errof("o usuário %q já existe", u.usuario);
    return r == SQLITE_DONE ? Erro{} : falha();
  }

  // Keeps three outcomes apart: a user, an empty optional when there is no such row, and an error
  // when the query itself fails.
  Resultado<std::optional<Usuario>> UsuarioPor(std::string_view usuario) override {
    std::lock_guard trava(mu_);
    Comando c(db_, "SELECT usuario, nome, hash_senha, segredo_totp, ultimo_passo FROM usuarios WHERE usuario = ?");
    if (!c.ok()) return falha();
    c.texto(usuario);
    int r = c.passo();
    if (r == SQLITE_DONE) return std::optional<Usuario>{};
    if (r != SQLITE_ROW) return falha();
    return std::optional<Usuario>(Usuario{c.colTexto(0), c.colTexto(1), c.colTexto(2), c.colBytes(3), c.colInteiro(4)});
  }

  // Compares and stores in one statement, so two logins with the same code can't both win. With
  // ultimo_passo at 100, step 100 gives false, 101 gives true, and a later 100 or 101 gives false.
  // An unknown user also gives false.
  Resultado<bool> UsarPasso(std::string_view usuario, int64_t passo) override {
    return mudou("UPDATE usuarios SET ultimo_passo = ?1 WHERE usuario = ?2 AND ultimo_passo < ?1",
                 [&](Comando& c) { c.inteiro(passo).texto(usuario); });
  }

  // Finds or creates the device for this user and key. The insert is ignored when the pair exists,
  // so a known device keeps its first name, its state and its ultimo_ts; a new one starts as
  // 'pendente'. The second query then reads the row in either case.
  Resultado<Dispositivo> DispositivoDe(std::string_view usuario, const comum::Bytes& publica,
                                       std::string_view nome) override {
    std::lock_guard trava(mu_);
    {
      Comando c(db_, "INSERT OR IGNORE INTO dispositivos (usuario, publica, imp, nome, estado) VALUES (?,?,?,?,'pendente')");
      if (!c.ok()) return falha();
      c.texto(usuario).bytes(publica).texto(comum::ImpressaoCurta(publica)).texto(nome);
      if (c.passo() != SQLITE_DONE) return falha();
    }
    Comando c(db_, "SELECT id, usuario, publica, imp, nome, estado, ultimo_ts FROM dispositivos WHERE usuario = ? AND publica = ?");
    if (!c.ok()) return falha();
    c.texto(usuario).bytes(publica);
    if (c.passo() != SQLITE_ROW) return falha();
    return lerDispositivo(c);
  }

  Resultado<std::optional<Dispositivo>> DispositivoPorID(int64_t id) override {
    std::lock_guard trava(mu_);
    Comando c(db_, "SELECT id, usuario, publica, imp, nome, estado, ultimo_ts FROM dispositivos WHERE id = ?");
    if (!c.ok()) return falha();
    c.inteiro(id);
    int r = c.passo();
    if (r == SQLITE_DONE) return std::optional<Dispositivo>{};
    if (r != SQLITE_ROW) return falha();
    return std::optional<Dispositivo>(lerDispositivo(c));
  }

  // Accepts only a ts strictly above the stored one, in a single statement as UsarPasso does. An
  // equal or older ts, or an unknown device, gives false.
  Resultado<bool> AvancarTs(int64_t dispositivo, int64_t ts) override {
    return mudou("UPDATE dispositivos SET ultimo_ts = ?1 WHERE id = ?2 AND ultimo_ts < ?1",
                 [&](Comando& c) { c.inteiro(ts).inteiro(dispositivo); });
  }

  // SQLite counts the rows matched by the UPDATE even if the value stays the same, so approving an
  // active device again still gives true. False means that the user has no device with this imp.
  Resultado<bool> AprovarDispositivo(std::string_view usuario, std::string_view imp) override {
    return mudou("UPDATE dispositivos SET estado = 'ativo' WHERE usuario = ? AND imp = ?",
                 [&](Comando& c) { c.texto(usuario).texto(imp); });
  }

  Resultado<std::vector<Dispositivo>> Dispositivos(std::string_view usuario) override {
    std::lock_guard trava(mu_);
    Comando c(db_, "SELECT id, usuario, publica, imp, nome, estado, ultimo_ts FROM dispositivos"
                   " WHERE ?1 = '' OR usuario = ?1 ORDER BY usuario, id");
    if (!c.ok()) return falha();
    c.texto(usuario);
    std::vector<Dispositivo> v;
    int r;
    while ((r = c.passo()) == SQLITE_ROW) v.push_back(lerDispositivo(c));
    // The loop also stops on an error. Testing for SQLITE_DONE keeps a partly read list from
    // passing as complete.
    if (r != SQLITE_DONE) return falha();
    return v;
  }

  // hash_token is the primary key, so storing the same hash twice is an error and does not replace
  // the earlier session.
  Erro NovaSessao(const comum::Bytes& hashToken, const Sessao& s) override {
    return executar("INSERT INTO sessoes (hash_token, usuario, dispositivo, expira) VALUES (?,?,?,?)",
                    [&](Comando& c) { c.bytes(hashToken).texto(s.usuario).inteiro(s.dispositivo).inteiro(s.expira); });
  }

  // Does not look at the clock: a session past its expira is still returned until Limpar deletes
  // it, so the caller has to compare the time.
  Resultado<std::optional<Sessao>> SessaoPor(const comum::Bytes& hashToken) override {
    std::lock_guard trava(mu_);
    Comando c(db_, "SELECT usuario, dispositivo, expira FROM sessoes WHERE hash_token = ?");
    if (!c.ok()) return falha();
    c.bytes(hashToken);
    int r = c.passo();
    if (r == SQLITE_DONE) return std::optional<Sessao>{};
    if (r != SQLITE_ROW) return falha();
    return std::optional<Sessao>(Sessao{c.colTexto(0), c.colInteiro(1), c.colInteiro(2)});
  }

  Erro ApagarSessao(const comum::Bytes& hashToken) override {
    return executar("DELETE FROM sessoes WHERE hash_token = ?", [&](Comando& c) { c.bytes(hashToken); });
  }

  Erro NovoDesafio(std::string_view desafio, const Desafio& d) override {
    return executar("INSERT INTO desafios (desafio, usuario, expira) VALUES (?,?,?)",
                    [&](Comando& c) { c.texto(desafio).texto(d.usuario).inteiro(d.expira); });
  }

  // Returns spent and expired challenges too, with usado and expira for the caller to judge. An
  // empty optional means that the row does not exist.
  Resultado<std::optional<Desafio>> DesafioPor(std::string_view desafio) override {
    std::lock_guard trava(mu_);
    Comando c(db_, "SELECT usuario, expira, usado FROM desafios WHERE desafio = ?");
    if (!c.ok()) return falha();
    c.texto(desafio);
    int r = c.passo();
    if (r == SQLITE_DONE) return std::optional<Desafio>{};
    if (r != SQLITE_ROW) return falha();
    return std::optional<Desafio>(Desafio{c.colTexto(0), c.colInteiro(1), c.colInteiro(2) != 0});
  }

  // Spends the challenge at most once: the condition on usado lets a single call get true, and
  // later calls get false. Expiry is not tested here.
  Resultado<bool> GastarDesafio(std::string_view desafio) override {
    return mudou("UPDATE desafios SET usado = 1 WHERE desafio = ? AND usado = 0",
                 [&](Comando& c) { c.texto(desafio); });
  }

  // Inserts, or overwrites the name and client of a machine with the same id. The numbered
  // parameters let three bindings serve both halves of the statement.
  Erro GuardarMaquina(const Maquina& m) override {
    return executar("INSERT INTO maquinas (id, nome, cliente) VALUES (?1,?2,?3)"
                    " ON CONFLICT (id) DO UPDATE SET nome = ?2, cliente = ?3",
                    [&](Comando& c) { c.texto(m.id).texto(m.nome).texto(m.cliente); });
  }

  Resultado<std::vector<Maquina>> Maquinas() override {
    std::lock_guard trava(mu_);
    Comando c(db_, "SELECT id, nome, cliente FROM maquinas ORDER BY nome, id");
    if (!c.ok()) return falha();
    std::vector<Maquina> v;
    int r;
    while ((r = c.passo()) == SQLITE_ROW) v.push_back({c.colTexto(0), c.colTexto(1), c.colTexto(2)});
    if (r != SQLITE_DONE) return falha();
    return v;
  }

  // Challenges stay for a day past their expiry, so DesafioPor can still find them in that time.
  // With agora at 1000000, sessions with expira below 1000000 go, but only challenges below
  // 913600. If the first delete fails, the second is not tried.
  Erro Limpar(int64_t agora) override {
    if (Erro e = executar("DELETE FROM sessoes WHERE expira < ?", [&](Comando& c) { c.inteiro(agora); })) return e;
    return executar("DELETE FROM desafios WHERE expira < ?", [&](Comando& c) { c.inteiro(agora - 86400); });
  }

 private:
  // Reads by position, so every SELECT that feeds it must list id, usuario, publica, imp, nome,
  // estado, ultimo_ts in that order.
  static Dispositivo lerDispositivo(const Comando& c) {
    return {c.colInteiro(0), c.colTexto(1), c.colBytes(2), c.colTexto(3), c.colTexto(4), c.colTexto(5), c.colInteiro(6)};
  }
  // Reads the connection's latest error, so call it with mu_ held and before any other SQLite
  // call.
  Erro falha() const { return Errof("banco do painel: %s", sqlite3_errmsg(db_)); }
  // Runs a statement that returns no rows; ligar receives the Comando to bind its values. A
  // statement that produced a row would count as a failure, since only SQLITE_DONE is success.
  template <class F>
  Erro executar(const char* sql, F ligar) {
    std::lock_guard trava(mu_);
    Comando c(db_, sql);
    if (!c.ok()) return falha();
    ligar(c);
    return c.passo() == SQLITE_DONE ? Erro{} : falha();
  }
  // Like executar, but also tells whether a row was changed. The conditional updates rest on this:
  // false means that the WHERE matched nothing, which is not an error.
  template <class F>
  Resultado<bool> mudou(const char* sql, F ligar) {
    std::lock_guard trava(mu_);
    Comando c(db_, sql);
    if (!c.ok()) return falha();
    ligar(c);
    if (c.passo() != SQLITE_DONE) return falha();
    return sqlite3_changes(db_) > 0;
  }

  std::mutex mu_;
  sqlite3* db_;
};

}  // namespace

Resultado<std::unique_ptr<Banco>> Banco::Abrir(const std::filesystem::path& arquivo) {
  sqlite3* db = nullptr;
  int r = sqlite3_open_v2(arquivo.c_str(), &db,
                          SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  // SQLite usually hands back a handle even when opening fails. It holds the error text and still
  // has to be closed; a null handle means that there was no memory for one.
  if (r != SQLITE_OK) {
    Erro e = Errof("não abri o banco do painel %q: %s", arquivo.string(), db ? sqlite3_errmsg(db) : "sem memória");
    sqlite3_close_v2(db);
    return e;
  }
  // From here the object owns the connection, so a failure in preparar closes it on return.
  auto b = std::make_unique<BancoSQLite>(db);
  if (Erro e = b->preparar()) return e;
  return std::unique_ptr<Banco>(std::move(b));
}

}  // namespace servidor_painel
