// The relay server: the registry of sessions, the door (portaria.h) and the
// ends (ponta.h) on one io_context and one thread, so nothing here takes a
// lock except Parar.
//
// Memory: most of a relay's connections sit idle, so an end keeps no buffer
// between messages, TLS gives its record buffers back when idle (tls_leve.h),
// and a connection holds no TLS state until its whole first record has come
// (portaria.h). After a burst of handshakes or closes the freed heap is given
// back to the system (malloc_trim): glibc keeps it otherwise, and the relay
// would stay at its peak.
#include <utility>  // before asio: its awaitable needs std::exchange

#include <malloc.h>
#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <algorithm>
#include <unordered_map>

#include "bilhetes.h"
#include "comum/codificacao.h"
#include "comum/formatar.h"
#include "comum/log.h"
#include "ponta.h"
#include "portaria.h"
#include "servidor_rele/servidor.h"

namespace servidor_rele {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using comum::Erro;
using namespace std::chrono_literals;

constexpr std::string_view kLog = "relé: ";
// Heap is given back after a burst of connections opened or closed: once
// kCalma passed without any (or kRajadaMaxima into the burst), when at least
// kMovimentosParaAparar happened (or none is left open).
using Relogio = std::chrono::steady_clock;
constexpr auto kCalma = std::chrono::duration_cast<Relogio::duration>(1s);
constexpr auto kRajadaMaxima = std::chrono::duration_cast<Relogio::duration>(10s);
constexpr int kMovimentosParaAparar = 32;

class ServidorImpl final : public Servidor, public Central {
 public:
  ServidorImpl(Ajustes a, std::shared_ptr<const Conferidor> c)
      : aj_(std::move(a)),
        conferidor_(std::move(c)),
        ctx_(ssl::context::tls_server),
        portaria_(ioc_, *this, aj_,
                  [this](tcp::socket s, Vaga v, Portaria::Relogio::time_point prazo) {
                    auto p = std::make_shared<Ponta>(*this, std::move(v), std::move(s), prazo);
                    asio::co_spawn(ioc_, [p]() { return p->Atender(); }, asio::detached);
                    movimento();  // a TLS handshake leaves freed memory behind
                  }) {
    aparar_.emplace(ioc_);
  }
  // The door and the timer close first; then the io_context (declared after
  // the registry) takes the pending ends with it: they find the registry
  // still there but leave it alone.
  ~ServidorImpl() override {
    parando_ = true;
    portaria_.Fechar();
    aparar_.reset();
  }

  Erro Iniciar() {
    SSL_CTX* ctx = ctx_.native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // Idle connections give their TLS buffers back: most ends are quiet.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    // Nobody resumes: the ends connect once per session.
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    boost::system::error_code ec;
    ctx_.use_certificate_chain_file(aj_.cert, ec);
    if (ec) return comum::Errof("certificado %q: %s", aj_.cert, ec.message());
    ctx_.use_private_key_file(aj_.chave, ssl::context::pem, ec);
    if (ec) return comum::Errof("chave %q: %s", aj_.chave, ec.message());

    size_t dois = aj_.ouvir.rfind(':');
    if (dois == std::string::npos) return comum::Errof("--ouvir quer endereço:porta, não %q", aj_.ouvir);
    std::string host = aj_.ouvir.substr(0, dois);
    std::string semColchetes = host;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') semColchetes = host.substr(1, host.size() - 2);
    auto endereco = asio::ip::make_address(semColchetes, ec);
    if (ec) return comum::Errof("endereço %q: %s", semColchetes, ec.message());
    unsigned long porta = 0;
    try {
      porta = std::stoul(aj_.ouvir.substr(dois + 1));
    } catch (...) {
      porta = 70000;
    }
    if (porta > 65535) return comum::Errof("porta inválida em %q", aj_.ouvir);
    if (auto e = portaria_.Ouvir(tcp::endpoint(endereco, static_cast<uint16_t>(porta)))) return e;
    porta_ = portaria_.Porta();

    enderecos_ = aj_.enderecos;
    if (enderecos_.empty()) {
      if (endereco.is_v6() && host.front() != '[') host = "[" + host + "]";
      enderecos_.push_back("wss://" + host + ":" + std::to_string(porta_) + aj_.prefixo);
    }
    std::string lista;
    for (const auto& e : enderecos_) {
      if (auto erro = ConferirEndereco(e, aj_.prefixo)) return erro;
      lista += (lista.empty() ? "" : " ") + e;
    }
    comum::Logf(kLog, "bilhetes aceitos para: %s", lista);
    return {};
  }

  uint16_t Porta() const override { return porta_; }

  void Rodar() override {
    portaria_.Comecar();
    ioc_.run();
  }

  void Parar() override {
    asio::post(ioc_, [this] {
      portaria_.Fechar();
      ioc_.stop();
    });
  }

  // --- Central -------------------------------------------------------------

  const Ajustes& Aj() const override { return aj_; }
  const Conferidor& Credenciais() const override { return *conferidor_; }
  SSL_CTX* ContextoTLS() override { return ctx_.native_handle(); }

  bool Serve(std::string_view rele) const override {
    for (const auto& e : enderecos_) {
      if (e == rele) return true;
    }
    return false;
  }

  // Registers an end whose credential passed: a ticket is used up here; a
  // session holds one agent and one technician; when both are present they
  // are paired. Gives the refusal, if any.
  std::string Entrar(const std::shared_ptr<Ponta>& p) override {
    if (!p->cred.unico.empty()) {
      BilhetesUsados::Resumo r{};
      auto b = comum::DeHex(std::string_view(p->cred.unico).substr(0, 2 * r.size()));
      if (!b || b->size() != r.size()) return "bilhete sem resumo";
      std::copy(b->begin(), b->end(), r.begin());
      if (!bilhetesUsados_.Usar(r)) return "bilhete já usado";
    }
    Sala& sala = salas_[chave(p->cred)];
    auto& meu = p->agente ? sala.agente : sala.tecnico;
    auto& dele = p->agente ? sala.tecnico : sala.agente;
    if (meu.lock()) {
      return p->agente ? "a sessão já tem um agente" : "a sessão já tem um técnico";
    }
    meu = p;
    if (auto outro = dele.lock()) {
      // The relay can only lower the mode.
      std::string modo = p->cred.modo == "mexer" && outro->cred.modo == "mexer" ? "mexer" : "ver";
      p->Parear(outro, modo);
      outro->Parear(p, modo);
      comum::Logf(kLog, "pareado: sessão %q, modo %s, agente %s, técnico %s", p->cred.sessao, modo,
                  p->agente ? p->Ip() : outro->Ip(), p->agente ? outro->Ip() : p->Ip());
    } else {
      p->EsperarPar();
    }
    return {};
  }

  void Sair(const Ponta* p) override {
    if (parando_) return;
    auto it = salas_.find(chave(p->cred));
    if (it == salas_.end()) return;
    auto& meu = p->agente ? it->second.agente : it->second.tecnico;
    auto atual = meu.lock();
    if (!atual || atual.get() == p) meu.reset();
    if (it->second.agente.expired() && it->second.tecnico.expired()) salas_.erase(it);
  }

  void Soltar(const std::string& ip) override {
    if (parando_) return;
    portaria_.Soltar(ip);
    movimento();
  }

 private:
  struct Sala {
    std::weak_ptr<Ponta> agente;
    std::weak_ptr<Ponta> tecnico;
  };
  static std::string chave(const Credencial& c) { return c.edicao + "\n" + c.sessao; }

  // Counts a connection opened or closed. Once a burst of them is over (a
  // second without any, or 10 s into a steady stream), the freed heap goes
  // back to the system if enough happened.
  void movimento() {
    ultimoMovimento_ = Relogio::now();
    if (movimentos_++ > 0) return;
    inicioMovimento_ = ultimoMovimento_;
    esperarCalma(kCalma);
  }
  void esperarCalma(Relogio::duration d) {
    aparar_->expires_after(d);
    aparar_->async_wait([this](boost::system::error_code ec) {
      if (ec) return;
      auto agora = Relogio::now();
      if (agora - ultimoMovimento_ < kCalma && agora - inicioMovimento_ < kRajadaMaxima) {
        return esperarCalma(kCalma - (agora - ultimoMovimento_));
      }
      if (movimentos_ >= kMovimentosParaAparar || portaria_.Conexoes() == 0) ::malloc_trim(0);
      movimentos_ = 0;
    });
  }

  const Ajustes aj_;
  const std::shared_ptr<const Conferidor> conferidor_;
  ssl::context ctx_;
  std::vector<std::string> enderecos_;
  bool parando_ = false;
  uint16_t porta_ = 0;
  int movimentos_ = 0;
  Relogio::time_point inicioMovimento_{}, ultimoMovimento_{};
  std::unordered_map<std::string, Sala> salas_;
  BilhetesUsados bilhetesUsados_{aj_.maxBilhetesLembrados};
  asio::io_context ioc_{1};  // before the members that use it, after the registry
  Portaria portaria_;
  std::optional<asio::steady_timer> aparar_;
};

}  // namespace

comum::Resultado<std::unique_ptr<Servidor>> NovoServidor(Ajustes ajustes,
                                                         std::shared_ptr<const Conferidor> conferidor) {
  auto s = std::make_unique<ServidorImpl>(std::move(ajustes), std::move(conferidor));
  if (auto e = s->Iniciar()) return e;
  return std::unique_ptr<Servidor>(std::move(s));
}

}  // namespace servidor_rele
