// Load figures of telvo-id: registrations per second, then N idle long polls
// held at once (default 10,000; TELVO_CARGA_N changes it), the server's
// memory while it holds them. Each client polls again as soon as an empty
// answer comes back (as an agent does), so every connection keeps one poll
// held while the others are still opening. The server runs as its own process (real binary, loopback,
// development certificate); this process is the crowd of clients.
// TELVO_CARGA_BANCO=postgres runs it on a private PostgreSQL cluster instead
// of the SQLite file (see postgres.h).
//
//   build-x/testes/telvo_id_carga
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fstream>

#include "comum/codificacao.h"
#include "comum/cripto.h"
#include "comum/json.h"
#include "postgres.h"
#include "processo_id.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using comum::Json;

// Wall-clock seconds since the epoch. Callers take the value once per request and use the same
// text in the "ts" field and in the signed message, so the two match even if the second turns
// between them.
int64_t agora() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch()).count();
}

// Reads the resident size from /proc: stol skips the blanks after the label and stops at the unit,
// so "VmRSS:   20480 kB" gives 20480. Returns -1 when the process is gone or the line is absent.
long rssKB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string linha;
  while (std::getline(f, linha))
    if (linha.rfind("VmRSS:", 0) == 0) return std::stol(linha.substr(6));
  return -1;
}

// One client connection: sends requests one after another on the same TLS
// stream; each answer goes to its callback.
class Conexao : public std::enable_shared_from_this<Conexao> {
 public:
  using Fim = std::function<void(bool ok, int status, std::string corpo)>;
  Conexao(asio::io_context& io, ssl::context& ctx) : s_(asio::make_strand(io), ctx) {}

  // Connects and shakes hands, then calls pronto once. The endpoint is a bare loopback address, so
  // the name is set by hand, both for SNI and for checking the certificate. The 60 s deadline is
  // set once and covers both steps; self keeps the object alive until they end.
  void Abrir(tcp::endpoint ep, std::function<void(bool)> pronto) {
    SSL_set_tlsext_host_name(s_.native_handle(), "id.telvo.test");
    s_.set_verify_callback(ssl::host_name_verification("id.telvo.test"));
    beast::get_lowest_layer(s_).expires_after(std::chrono::seconds(60));
    beast::get_lowest_layer(s_).async_connect(
        ep, [self = shared_from_this(), pronto](beast::error_code ec) {
          if (ec) return pronto(false);
          self->s_.async_handshake(ssl::stream_base::client,
                                   [self, pronto](beast::error_code ec) { pronto(!ec); });
        });
  }

  // One request at a time: req_, res_ and buf_ are reused, so a second call before fim runs would
  // overwrite a message still in use. ok tells only that an answer arrived, whatever its status;
  // on a broken stream fim gets status 0 and an empty body.
  void Enviar(const std::string& caminho, std::string corpo, Fim fim) {
    req_ = {http::verb::post, caminho, 11};
    req_.set(http::field::host, "id.telvo.test");
    req_.set(http::field::content_type, "application/json");
    req_.keep_alive(true);
    req_.body() = std::move(corpo);
    req_.prepare_payload();
    // A new deadline for each request, covering the write and the wait for the answer, so it has
    // to stay above the 25 s a poll may be held.
    beast::get_lowest_layer(s_).expires_after(std::chrono::seconds(60));
    http::async_write(s_, req_, [self = shared_from_this(), fim](beast::error_code ec, size_t) {
      if (ec) return fim(false, 0, "");
      // Starts from an empty message so nothing of the last answer remains; buf_ is kept, as it
      // may hold bytes already read from the stream.
      self->res_ = {};
      http::async_read(self->s_, self->buf_, self->res_,
                       [self, fim](beast::error_code ec, size_t) {
                         if (ec) return fim(false, 0, "");
                         fim(true, self->res_.result_int(), std::move(self->res_.body()));
                       });
    });
  }

 private:
  beast::ssl_stream<beast::tcp_stream> s_;
  beast::flat_buffer buf_;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
};

// The key pair is made on construction; id and segredo stay empty until the registration is
// answered, and an empty id is how the polling phase knows which machines to skip.
struct Maquina {
  comum::ChaveP256 chave = comum::ChaveP256::Gerar();
  std::string publica;
  std::string id, segredo;
};

std::string assinar(const Maquina& m, const std::string& msg) {
  return comum::Base64(m.chave.AssinarResumo(comum::Sha256(msg)).Valor());
}

void EsperasOciosas(benchmark::State& estado) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  // Each connection takes a descriptor, so the soft limit goes up to the hard one, before the
  // server starts because child processes inherit it.
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  size_t n = 10000;
  if (const char* v = std::getenv("TELVO_CARGA_N")) n = std::stoul(v);
  // Leaves 100 descriptors for everything else: with a limit of 4096, the default 10000 becomes
  // 3996. At 200 or below, n is at most 100.
  n = std::min<size_t>(n, lim.rlim_cur > 200 ? lim.rlim_cur - 100 : 100);

  for (auto _ : estado) {
    auto pasta = teste_id::PastaTemporaria();
    Json extras{{"espera_maxima", 25}, {"max_conexoes", n + 200}, {"linhas", 2}};
    // Declared before srv, and outside the if, so that it is destroyed after the server that uses
    // it.
    teste_id::PostgresPrivado pg;
    const char* banco = std::getenv("TELVO_CARGA_BANCO");
    if (banco && std::string(banco) == "postgres") {
      std::string erro = pg.Iniciar();
      if (!erro.empty()) {
        estado.SkipWithError(erro.c_str());
        return;
      }
      extras["armazem"] = "postgres";
      extras["postgres"] = pg.Conexao();
    }
    teste_id::ProcessoID srv(pasta);
    if (!srv.Iniciar(extras)) {
      estado.SkipWithError("telvo-id não subiu");
      return;
    }
    asio::io_context io;
    ssl::context ctx(ssl::context::tls_client);
    ctx.set_verify_mode(ssl::verify_peer);
    ctx.load_verify_file(std::string(TELVO_CA_DEV_DIR) + "/ca.pem");
    // Idle TLS streams give their buffers back, which keeps this process small; the figures read
    // the server's memory, not this one's.
    SSL_CTX_set_mode(ctx.native_handle(), SSL_MODE_RELEASE_BUFFERS);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(srv.Porta()));
    long rssInicio = rssKB(srv.Pid());

    // 1. Registrations over 16 keep-alive connections.
    std::vector<Maquina> maquinas(n);
    // Done before t0, so key encoding stays out of the registration rate; signing each request is
    // still inside it.
    for (auto& m : maquinas) m.publica = comum::Base64(m.chave.PublicaSPKI());
    std::atomic<size_t> proximo{0}, registrados{0}, falhas{0};
    auto t0 = std::chrono::steady_clock::now();
    // Each connection claims the next index and, once answered, claims another: 16 connections
    // start with 0 to 15 and the first one answered takes 16. A refusal counts as a failure and
    // the chain goes on; a broken stream ends it. The callbacks hold this function by reference,
    // so it must outlive io.run().
    std::function<void(std::shared_ptr<Conexao>)> registrarUm = [&](std::shared_ptr<Conexao> c) {
      size_t i = proximo++;
      if (i >= n) return;
      Maquina& m = maquinas[i];
      std::string ts = std::to_string(agora());
      Json corpo{{"publica", m.publica}, {"ts", ts},
                 {"assin", assinar(m, "zav-id-v1\nregistrar\n" + m.publica + "\n" + ts)}};
      c->Enviar("/v1/id/registrar", corpo.dump(), [&, c, i](bool ok, int st, std::string r) {
        if (ok && st == 200) {
          auto j = Json::parse(r);
          maquinas[i].id = j["id"];
          maquinas[i].segredo = j["segredo"];
          registrados++;
        } else {
          falhas++;
        }
        if (ok) registrarUm(c);
      });
    };
    for (int k = 0; k < 16; k++) {
      auto c = std::make_shared<Conexao>(io, ctx);
      c->Abrir(ep, [&, c](bool ok) {
        if (ok) registrarUm(c);
      });
    }
    io.run();
    // The first run ended for lack of work, which leaves the context stopped; without this the
    // second run would return at once.
    io.restart();
    double segReg = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    long rssRegistros = rssKB(srv.Pid());

    // 2. One long poll per machine, each on its own connection, all held.
    std::atomic<size_t> abertas{0}, enviadas{0}, respondidas{0}, vazias{0}, erros{0};
    std::atomic<size_t> emVoo{0};
    std::atomic<bool> parar{false};
    // Only registered machines poll, so this count, not n, says when all first polls are out.
    size_t alvo = registrados.load();
    auto t1 = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point tTodasEnviadas;
    std::vector<std::shared_ptr<Conexao>> conexoes;
    conexoes.reserve(alvo);
    std::function<void()> abrirUma;
    std::atomic<size_t> indice{0};
    // A machine that reconnects must neither count twice in enviadas nor start another machine, so
    // its first poll is marked here.
    std::vector<bool> jaEnviou(n, false);
    // One machine's connection: opened (again, after a failure, as an agent
    // would), then polling for good.
    std::function<void(size_t)> abrirMaquina = [&](size_t i) {
      emVoo++;
      auto c = std::make_shared<Conexao>(io, ctx);
      conexoes.push_back(c);
      c->Abrir(ep, [&, c, i](bool ok) {
        emVoo--;
        if (parar) return;
        if (!ok) {
          erros++;
          abrirMaquina(i);
          return;
        }
        abertas++;
        // Like an agent: poll, and poll again as soon as an empty answer comes.
        std::shared_ptr<std::function<void()>> sondar = std::make_shared<std::function<void()>>();
        *sondar = [&, c, i, sondar]() {
          // Time and signature are made anew for each poll.
          Maquina& m = maquinas[i];
          std::string ts = std::to_string(agora());
          Json corpo{{"id", m.id}, {"segredo", m.segredo}, {"ts", ts},
                     {"assin", assinar(m, "zav-id-v1\npedido\n" + m.id + "\n" + ts)},
                     {"esperar", 25}};
          c->Enviar("/v1/id/pedido", corpo.dump(), [&, i, sondar](bool ok, int st, std::string r) {
            if (parar) return;
            respondidas++;
            if (ok && st == 200 && Json::parse(r)["ola"] == "") {
              vazias++;
              (*sondar)();
            } else {
              erros++;
              // The lost connection leaves the count here; its replacement enters only after its
              // own handshake.
              abertas--;
              abrirMaquina(i);
            }
          });
        };
        (*sondar)();
        if (!jaEnviou[i]) {
          jaEnviou[i] = true;
          if (++enviadas == alvo) tTodasEnviadas = std::chrono::steady_clock::now();
          abrirUma();  // keep about 64 handshakes in flight
        }
      });
    };
    abrirUma = [&]() {
      size_t i;
      do {
        i = indice++;
      } while (i < n && maquinas[i].id.empty());
      if (i < n) abrirMaquina(i);
    };
    for (int k = 0; k < 64; k++) asio::post(io, abrirUma);
    // Sample the server's memory once every poll was sent (each poll held
    // or, its 25 s over, at once sent again).
    long rssEsperas = -1;
    size_t conexoesNoServidor = 0;
    asio::steady_timer amostra(io);
    bool todasEnviadas = false;
    // Runs in two stages: looks every 100 ms until all first polls are out, then waits 5.5 s and
    // measures. io.stop() is needed because the clients poll without end and run() would not
    // return by itself.
    std::function<void(beast::error_code)> medir = [&](beast::error_code) {
      if (todasEnviadas) {
        rssEsperas = rssKB(srv.Pid());
        conexoesNoServidor = abertas.load();
        parar = true;
        io.stop();
        return;
      }
      if (enviadas.load() >= alvo) {
        // Steady state: past the server's clean-up round (every 5 s), the
        // clients still answering.
        todasEnviadas = true;
        amostra.expires_after(std::chrono::milliseconds(5500));
        amostra.async_wait(medir);
        return;
      }
      amostra.expires_after(std::chrono::milliseconds(100));
      amostra.async_wait(medir);
    };
    amostra.expires_after(std::chrono::milliseconds(100));
    amostra.async_wait(medir);
    io.run();
    auto t2 = std::chrono::steady_clock::now();
    double segAbrir = std::chrono::duration<double>(tTodasEnviadas - t1).count();
    double segTotal = std::chrono::duration<double>(t2 - t1).count();
    srv.Parar();
    conexoes.clear();
    std::filesystem::remove_all(pasta);

    estado.counters["registros"] = static_cast<double>(registrados.load());
    estado.counters["registros_por_s"] = registrados.load() / segReg;
    estado.counters["esperas_seguradas"] = static_cast<double>(conexoesNoServidor);
    estado.counters["s_para_abrir_todas"] = segAbrir;
    estado.counters["vazias_e_de_novo"] = static_cast<double>(vazias.load());
    estado.counters["erros"] = static_cast<double>(erros.load() + falhas.load());
    estado.counters["s_total_esperas"] = segTotal;
    estado.counters["rss_inicio_MB"] = rssInicio / 1024.0;
    estado.counters["rss_registros_MB"] = rssRegistros / 1024.0;
    estado.counters["rss_esperas_MB"] = rssEsperas / 1024.0;
    // Growth since the registrations ended, so stored machines are not charged to the polls: from
    // 30000 to 180000 KiB with 10000 connections gives 15.
    estado.counters["KiB_por_espera"] =
        conexoesNoServidor ? double(rssEsperas - rssRegistros) / conexoesNoServidor : 0;
  }
}

// One iteration, since each starts a server and a whole crowd. Real time, because most of the span
// is spent waiting, which CPU time would not show.
BENCHMARK(EsperasOciosas)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
