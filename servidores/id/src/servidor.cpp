// HTTPS transport of the ID server (Boost.Beast; the only Beast file here).
#include "servidor_id/servidor.h"

#include <malloc.h>
#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <thread>
#include <vector>

#include "comum/formatar.h"
#include "comum/log.h"
#include "servidores_comum/tls_leve.h"

namespace servidor_id {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

constexpr auto kPrazoPedido = std::chrono::seconds(15);
constexpr auto kPrazoOcioso = std::chrono::seconds(30);
constexpr auto kPrazoEscrita = std::chrono::seconds(15);
constexpr size_t kLimiteCabecalho = 8 * 1024;
constexpr size_t kLimiteCorpo = 64 * 1024;
// The read buffer holds a whole header at most; a body passes through it.
constexpr size_t kLimiteBuffer = 2 * kLimiteCabecalho;

using servidores_comum::TLSLeve;

// One client connection. What an idle held poll keeps: this object (the TLS
// stream, one timer, an empty read buffer), OpenSSL's SSL object with its
// record buffers released, and the service's small record of the poll.
// Parser and answer exist only while a request is read or written.
class Conexao : public std::enable_shared_from_this<Conexao> {
 public:
  Conexao(tcp::socket s, SSL_CTX* ctx, std::shared_ptr<Manipulador> m,
          std::atomic<int64_t>& contador)
      : stream_(std::move(s), ctx), timer_(stream_.get_executor()), m_(std::move(m)),
        contador_(contador) {
    contador_++;
  }
  ~Conexao() { contador_--; }

  void Comecar() {
    prazo(kPrazoPedido);
    stream_.async_handshake([self = shared_from_this()](beast::error_code ec) {
      if (!ec) return self->ler(true);
      self->semPrazo();
      self->stream_.fechar();
    });
  }

 private:
  // The one timer either bounds the I/O under way (the connection is closed
  // when it runs out) or, while a poll is held, ends the hold. Each arming
  // gets a number, so a wait that was replaced does nothing.
  void prazo(std::chrono::seconds d) {
    uint64_t n = ++geracao_;
    timer_.expires_after(d);
    timer_.async_wait([self = shared_from_this(), n](beast::error_code ec) {
      if (!ec && n == self->geracao_) self->stream_.fechar();
    });
  }
  void segurar(std::chrono::seconds d, std::shared_ptr<Espera> espera) {
    uint64_t n = ++geracao_;
    timer_.expires_after(d);
    timer_.async_wait([self = shared_from_this(), n, espera](beast::error_code ec) {
      if (!ec && n == self->geracao_) self->m_->Vencer(espera);
    });
  }
  void semPrazo() {
    ++geracao_;
    timer_.cancel();
  }

  void ler(bool primeiro) {
    parser_ = std::make_unique<http::request_parser<http::string_body>>();
    parser_->header_limit(kLimiteCabecalho);
    parser_->body_limit(kLimiteCorpo);
    prazo(primeiro ? kPrazoPedido : kPrazoOcioso);
    http::async_read(stream_, buf_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       self->lido(ec);
                     });
  }

  void lido(beast::error_code ec) {
    if (ec) {
      if (ec == http::error::body_limit || ec == http::error::header_limit) {
        responderAgora({413, R"({"erro":"pedido grande demais"})", ""}, false);
        return;
      }
      semPrazo();
      stream_.fechar();
      return;  // closed, timed out or malformed: drop the connection
    }
    auto req = parser_->release();
    parser_.reset();
    // The read buffer grew to the request's size: give it back, so a held
    // poll keeps no buffer at all.
    buf_.shrink_to_fit();
    manterViva_ = req.keep_alive();
    versao_ = req.version();
    PedidoHTTP p;
    p.metodo = std::string(req.method_string());
    std::string alvo(req.target());
    size_t q = alvo.find('?');
    p.caminho = alvo.substr(0, q);
    if (q != std::string::npos) p.consulta = alvo.substr(q + 1);
    if (auto it = req.find("X-Zav-Segredo"); it != req.end()) p.segredo = std::string(it->value());
    if (auto it = req.find(http::field::authorization); it != req.end())
      p.autorizacao = std::string(it->value());
    if (auto it = req.find("X-Zav-Ts"); it != req.end()) p.ts = std::string(it->value());
    if (auto it = req.find("X-Zav-Assin"); it != req.end()) p.assinatura = std::string(it->value());
    if (auto it = req.find("X-Requested-With"); it != req.end())
      p.requisitante = std::string(it->value());
    beast::error_code ecOrigem;
    auto remoto = stream_.lowest_layer().remote_endpoint(ecOrigem);
    if (!ecOrigem) p.origem = remoto.address().to_string();
    p.corpo = std::move(req.body());
    req = {};

    semPrazo();
    auto self = shared_from_this();
    // The responder may run on any thread; the write happens on this strand.
    // It holds the connection weakly: a held poll is kept alive by its timer,
    // and a connection already gone reports the answer as not delivered.
    std::weak_ptr<Conexao> fraco = self;
    Responder resp = [fraco](RespostaHTTP r, std::function<void(bool)> entregue) {
      auto c = fraco.lock();
      if (!c) {
        entregue(false);
        return;
      }
      asio::post(c->stream_.get_executor(),
                 [c, r = std::move(r), entregue = std::move(entregue)]() mutable {
                   c->escrever(std::move(r), std::move(entregue));
                 });
    };
    auto seg = m_->Atender(p, std::move(resp));
    if (seg) segurar(seg->prazo, seg->espera);
  }

  void responderAgora(RespostaHTTP r, bool manter) {
    manterViva_ = manter;
    escrever(std::move(r), [](bool) {});
  }

  void escrever(RespostaHTTP r, std::function<void(bool)> entregue) {
    if (escrevendo_) {  // one answer per request; a second one is a fault upstream
      entregue(false);
      return;
    }
    escrevendo_ = true;
    res_ = std::make_unique<http::response<http::string_body>>();
    res_->version(versao_ ? versao_ : 11);
    res_->result(static_cast<http::status>(r.status));
    res_->set(http::field::content_type, "application/json");
    res_->set(http::field::cache_control, "no-store");
    if (!r.localizacao.empty()) res_->set(http::field::location, r.localizacao);
    res_->keep_alive(manterViva_);
    if (r.status == 204 || r.status == 304) r.corpo.clear();  // no body allowed
    res_->body() = std::move(r.corpo);
    res_->prepare_payload();
    prazo(kPrazoEscrita);
    http::async_write(stream_, *res_,
                      [self = shared_from_this(), entregue = std::move(entregue)](
                          beast::error_code ec, size_t) {
                        entregue(!ec);
                        self->res_.reset();
                        self->escrevendo_ = false;
                        if (!ec && self->manterViva_) return self->ler(false);
                        self->semPrazo();
                        self->stream_.fechar();
                      });
  }

  TLSLeve stream_;
  asio::steady_timer timer_;
  uint64_t geracao_ = 0;
  beast::flat_buffer buf_{kLimiteBuffer};
  // On the heap, and only while in use: 420 bytes less per idle connection.
  std::unique_ptr<http::request_parser<http::string_body>> parser_;
  std::unique_ptr<http::response<http::string_body>> res_;
  std::shared_ptr<Manipulador> m_;
  std::atomic<int64_t>& contador_;
  bool manterViva_ = false;
  bool escrevendo_ = false;
  unsigned versao_ = 11;
};

class ServidorAsio : public Servidor {
 public:
  ServidorAsio(OpcoesServidor o, std::shared_ptr<Manipulador> m)
      : o_(std::move(o)), m_(std::move(m)), ctx_(ssl::context::tls_server), io_(),
        aceitador_(asio::make_strand(io_)), limpeza_(io_) {}

  ~ServidorAsio() override { Parar(); }

  comum::Erro iniciar() {
    try {
      ctx_.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
      SSL_CTX_set_min_proto_version(ctx_.native_handle(), TLS1_2_VERSION);
      // Idle connections give their record buffers back (about 34 KiB each).
      SSL_CTX_set_mode(ctx_.native_handle(), SSL_MODE_RELEASE_BUFFERS);
      // Agents keep one connection open, so resumption buys nothing; without
      // it no session is cached per client and no tickets are made.
      SSL_CTX_set_session_cache_mode(ctx_.native_handle(), SSL_SESS_CACHE_OFF);
      SSL_CTX_set_num_tickets(ctx_.native_handle(), 0);
      SSL_CTX_set_options(ctx_.native_handle(), SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
      ctx_.use_certificate_chain_file(o_.certificado.string());
      ctx_.use_private_key_file(o_.chaveTLS.string(), ssl::context::pem);
    } catch (const std::exception& e) {
      return comum::Errof("certificado do servidor do ID: %s", e.what());
    }
    beast::error_code ec;
    auto end = asio::ip::make_address(o_.endereco, ec);
    if (ec) return comum::Errof("endereço %q inválido", o_.endereco);
    tcp::endpoint ep(end, o_.porta);
    aceitador_.open(ep.protocol(), ec);
    if (!ec) aceitador_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) aceitador_.bind(ep, ec);
    if (!ec) aceitador_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return comum::Errof("não consegui escutar em %s:%d: %s", o_.endereco, o_.porta, ec.message());
    porta_ = aceitador_.local_endpoint().port();
    aceitar();
    agendarLimpeza();
    int n = std::max(1, o_.linhas);
    for (int i = 0; i < n; i++) linhas_.emplace_back([this] { io_.run(); });
    return {};
  }

  uint16_t Porta() const override { return porta_; }
  size_t Conexoes() const override { return static_cast<size_t>(contador_.load()); }

  void Parar() override {
    if (parado_.exchange(true)) return;
    asio::post(aceitador_.get_executor(), [this] {
      beast::error_code ec;
      aceitador_.close(ec);
    });
    io_.stop();
    for (auto& t : linhas_)
      if (t.joinable()) t.join();
    linhas_.clear();
  }

 private:
  void aceitar() {
    aceitador_.async_accept(asio::make_strand(io_), [this](beast::error_code ec, tcp::socket s) {
      if (ec) {
        if (ec == asio::error::operation_aborted || !aceitador_.is_open()) return;
        // Out of descriptors and the like: wait a little and go on.
        auto t = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(50));
        t->async_wait([this, t](beast::error_code) { aceitar(); });
        return;
      }
      if (contador_.load() >= o_.maxConexoes) {
        beast::error_code ig;
        s.close(ig);
      } else {
        beast::error_code ig;
        s.set_option(tcp::no_delay(true), ig);
        std::make_shared<Conexao>(std::move(s), ctx_.native_handle(), m_, contador_)->Comecar();
      }
      aceitar();
    });
  }

  void agendarLimpeza() {
    limpeza_.expires_after(std::chrono::seconds(5));
    limpeza_.async_wait([this](beast::error_code ec) {
      if (ec) return;
      m_->Limpar();
      // Each TLS handshake leaves freed temporaries between the connections
      // that stay; give those pages back (about 1 KiB per held poll).
      malloc_trim(0);
      agendarLimpeza();
    });
  }

  OpcoesServidor o_;
  std::shared_ptr<Manipulador> m_;
  ssl::context ctx_;  // before io_: handlers still pending at the end use it
  asio::io_context io_;
  tcp::acceptor aceitador_;
  asio::steady_timer limpeza_;
  std::vector<std::thread> linhas_;
  std::atomic<int64_t> contador_{0};
  std::atomic<bool> parado_{false};
  uint16_t porta_ = 0;
};

class DoServico : public Manipulador {
 public:
  explicit DoServico(std::shared_ptr<Servico> s) : s_(std::move(s)) {}
  std::optional<Segurado> Atender(const PedidoHTTP& p, Responder r) override {
    return s_->Atender(p, std::move(r));
  }
  void Vencer(const std::shared_ptr<Espera>& e) override { s_->Vencer(e); }
  void Limpar() override { s_->Limpar(); }

 private:
  std::shared_ptr<Servico> s_;
};

}  // namespace

comum::Resultado<std::unique_ptr<Servidor>> Servidor::Iniciar(OpcoesServidor opcoes,
                                                              std::shared_ptr<Manipulador> m) {
  auto s = std::make_unique<ServidorAsio>(std::move(opcoes), std::move(m));
  if (comum::Erro e = s->iniciar()) return e;
  return std::unique_ptr<Servidor>(std::move(s));
}

std::shared_ptr<Manipulador> ManipuladorDoServico(std::shared_ptr<Servico> s) {
  return std::make_shared<DoServico>(std::move(s));
}

}  // namespace servidor_id
