/*
 * Connects the panel's service to the network server and runs its periodic work. The server hands
 * each request to Manipulador, which queues it for the worker pool and holds the connection until
 * a worker sends the answer. PainelAsio owns the server, the handler and a separate thread that
 * refreshes presence and cleans up. Shutdown has a fixed order, kept in PainelAsio::Parar: the
 * periodic thread first, then the server, then the pool.
 */
#include "servidor_painel/rede.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "comum/log.h"

namespace servidor_painel {
namespace {

constexpr std::string_view kLog = "telvo-painel: ";
constexpr size_t kFilaMaxima = 10000;
constexpr std::chrono::seconds kPrazoDaTarefa{120};

// A fixed pool of threads running queued tasks; a full queue refuses.
class Trabalhadores {
 public:
  explicit Trabalhadores(int n) {
    for (int i = 0; i < n; i++) linhas_.emplace_back([this] { rodar(); });
  }
  // Tasks already queued still run before the joins finish, because a worker leaves only once the
  // queue is empty. Setting parar_ under the mutex keeps a worker from missing the wake-up between
  // its test and its wait.
  ~Trabalhadores() {
    {
      std::lock_guard trava(mu_);
      parar_ = true;
    }
    cv_.notify_all();
    for (auto& t : linhas_) t.join();
  }
  // False means that the task was not taken and will never run, so the caller has to answer the
  // request itself.
  bool Por(std::function<void()> f) {
    {
      std::lock_guard trava(mu_);
      if (parar_ || fila_.size() >= kFilaMaxima) return false;
      fila_.push_back(std::move(f));
    }
    cv_.notify_one();
    return true;
  }

 private:
  void rodar() {
    for (;;) {
      std::function<void()> f;
      {
        std::unique_lock trava(mu_);
        cv_.wait(trava, [this] { return parar_ || !fila_.empty(); });
        if (fila_.empty()) return;
        f = std::move(fila_.front());
        fila_.pop_front();
      }
      // Runs without the lock, so a slow task doesn't hold up the queue or the other workers. An
      // exception that escaped a task would end the process.
      f();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> fila_;
  bool parar_ = false;
  std::vector<std::thread> linhas_;
};

class Manipulador : public servidor_id::Manipulador {
 public:
  Manipulador(std::shared_ptr<Servico> s, int trabalhadores)
      : s_(std::move(s)), pool_(std::make_unique<Trabalhadores>(trabalhadores)) {}
  // Waits for the queued tasks, then leaves pool_ null. Call it after the server has stopped,
  // since Atender reads pool_ without a lock.
  void Fechar() { pool_.reset(); }

  std::optional<servidor_id::Segurado> Atender(const PedidoHTTP& p, servidor_id::Responder r) override {
    auto inicio = std::chrono::steady_clock::now();
    // Copies the request and the responder because the task runs after Atender has returned. The
    // shared pointer keeps the service alive until then, and the logged time includes the wait in
    // the queue.
    auto tarefa = [s = s_, p, r, inicio]() {
      RespostaHTTP resp = s->Atender(p);
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - inicio);
      comum::Logf(kLog, "%s %s %d %d ms de %s", p.metodo, p.caminho, resp.status, static_cast<int>(ms.count()),
                  p.origem);
      r(std::move(resp), [](bool) {});
    };
    // The pool gets its own copy of the task, so r can still be used for the 503. No hold is
    // returned in that case, as the answer has already been given.
    if (!pool_ || !pool_->Por(tarefa)) {
      r({503, R"({"erro":"o painel está ocupado; tente de novo"})", ""}, [](bool) {});
      return std::nullopt;
    }
    // Held (with no record of ours) while a worker answers: the hold keeps
    // the connection alive; the answer's write replaces the hold.
    return servidor_id::Segurado{nullptr, kPrazoDaTarefa};
  }
  void Vencer(const std::shared_ptr<servidor_id::Espera>&) override {}

 private:
  std::shared_ptr<Servico> s_;
  std::unique_ptr<Trabalhadores> pool_;
};

class PainelAsio : public Painel {
 public:
  PainelAsio(std::shared_ptr<Servico> s, std::shared_ptr<Manipulador> m, std::unique_ptr<servidor_id::Servidor> srv,
             int64_t presencaCada)
      : s_(std::move(s)), m_(std::move(m)), srv_(std::move(srv)) {
    // Started in the constructor body, once the members it uses are ready. The first presence
    // refresh happens at once, before any wait.
    laco_ = std::jthread([this, presencaCada](std::stop_token parar) {
      std::mutex mu;
      std::condition_variable_any cv;
      int64_t desdeLimpeza = 0;
      while (!parar.stop_requested()) {
        s_->AtualizarPresenca();
        // Counts the planned intervals, not the time spent in the calls. With presencaCada at 25
        // the sum goes 25, 50, 75, so cleaning runs on every third round; at 60 or more it runs on
        // every round.
        desdeLimpeza += presencaCada;
        if (desdeLimpeza >= 60) {
          s_->Limpar();
          desdeLimpeza = 0;
        }
        std::unique_lock l(mu);
        // The predicate is always false, so the wait ends only when the time is up or a stop is
        // requested. Waiting on the token lets Parar end it at once, even in a pause of an hour.
        cv.wait_for(l, parar, std::chrono::seconds(presencaCada), [] { return false; });
      }
    });
  }
  ~PainelAsio() override { Parar(); }
  uint16_t Porta() const override { return srv_->Porta(); }
  // The periodic thread goes first and may still have to finish a presence request. Stopping the
  // server next ends the calls to Atender, and only then can the pool be emptied and destroyed.
  // parado_ makes a repeated call harmless, which the destructor relies on.
  void Parar() override {
    if (parado_) return;
    parado_ = true;
    laco_.request_stop();
    if (laco_.joinable()) laco_.join();
    srv_->Parar();
    m_->Fechar();
  }

 private:
  std::shared_ptr<Servico> s_;
  std::shared_ptr<Manipulador> m_;
  std::unique_ptr<servidor_id::Servidor> srv_;
  std::jthread laco_;
  bool parado_ = false;
};

}  // namespace

comum::Resultado<std::unique_ptr<Painel>> Painel::Iniciar(const Ajustes& a, std::shared_ptr<Servico> s) {
  auto m = std::make_shared<Manipulador>(s, a.trabalhadores);
  servidor_id::OpcoesServidor o;
  o.endereco = a.endereco;
  o.porta = a.porta;
  o.certificado = a.certificado;
  o.chaveTLS = a.chaveTLS;
  o.maxConexoes = a.maxConexoes;
  o.linhas = a.linhas;
  // The server and the panel share the handler: the server delivers requests to it, and the panel
  // needs it for Fechar.
  auto srv = servidor_id::Servidor::Iniciar(o, m);
  if (!srv) return srv.Falha();
  return std::unique_ptr<Painel>(std::make_unique<PainelAsio>(std::move(s), m, std::move(srv.Valor()), a.presencaCada));
}

}  // namespace servidor_painel
