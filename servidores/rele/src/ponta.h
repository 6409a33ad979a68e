// One WebSocket end of the relay (an agent or a technician) and what it needs
// of its server. Everything here runs on the server's one I/O thread.
//
// An end is made only once its first bytes have arrived (see portaria.h):
// until then a connection holds no TLS or WebSocket state at all.
//
//   first bytes ──> TLS ──> HTTP upgrade ──> first message (credential)
//   └──────────── one deadline, from TCP accept (`prazo`) ────────────┘
//   ──> Central::Entrar (waiting or paired) ──> forwarding ──> closed
#pragma once
#include <utility>  // before asio: its awaitable needs std::exchange

#include <boost/asio.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/websocket.hpp>
#include <list>
#include <memory>
#include <string>

#include "servidor_rele/ajustes.h"
#include "servidor_rele/conferidor.h"
#include "tls_leve.h"

namespace servidor_rele {

class Ponta;

// The server as an end sees it.
class Central {
 public:
  virtual ~Central() = default;
  virtual const Ajustes& Aj() const = 0;
  virtual const Conferidor& Credenciais() const = 0;
  virtual SSL_CTX* ContextoTLS() = 0;
  // Registers an end whose credential passed; gives the refusal, if any.
  virtual std::string Entrar(const std::shared_ptr<Ponta>& p) = 0;
  // Unregisters an end (it may never have entered).
  virtual void Sair(const Ponta* p) = 0;
  // Whether `rele` is one of the base addresses this relay serves.
  virtual bool Serve(std::string_view rele) const = 0;
  // Gives back the connection slot of the address `ip`.
  virtual void Soltar(const std::string& ip) = 0;
  // One log line per refusal.
  void Recusado(const char* papel, const std::string& ip, const std::string& motivo);
};

// A connection slot counted against its address and the total; given back
// when the last holder goes.
class Vaga {
 public:
  Vaga(Central& c, std::string ip) : c_(&c), ip_(std::move(ip)) {}
  Vaga(Vaga&& o) noexcept : c_(std::exchange(o.c_, nullptr)), ip_(std::move(o.ip_)) {}
  Vaga& operator=(Vaga&&) = delete;
  ~Vaga() {
    if (c_) c_->Soltar(ip_);
  }
  const std::string& Ip() const { return ip_; }

 private:
  Central* c_;
  std::string ip_;
};

class Ponta : public std::enable_shared_from_this<Ponta> {
 public:
  using Relogio = std::chrono::steady_clock;
  Ponta(Central& c, Vaga vaga, boost::asio::ip::tcp::socket s, Relogio::time_point prazo);
  ~Ponta();

  // The end's whole life; run as a coroutine of its own.
  boost::asio::awaitable<void> Atender();
  // Queues a message towards this end.
  void Enviar(std::shared_ptr<const std::string> dados, bool texto);
  // Sends an "erro" control, then closes.
  void Recusar(const std::string& motivo);
  // Closes after what is queued (the WebSocket closing handshake).
  void Encerrar();
  // Closes the socket now.
  void Derrubar();
  void Parear(const std::shared_ptr<Ponta>& outro, const std::string& modo);
  void EsperarPar();

  bool agente = false;
  Credencial cred;
  const std::string& Ip() const { return vaga_.Ip(); }
  const char* Papel() const { return agente ? "agente" : "técnico"; }

 private:
  using Fluxo = boost::beast::websocket::stream<TLSLeve>;
  struct Saida {
    std::shared_ptr<const std::string> dados;
    bool texto = true;
    bool fechar = false;
  };
  void escreverProxima();
  boost::asio::awaitable<bool> abrir();
  boost::asio::awaitable<bool> lerCredencial();

  Central& c_;
  Vaga vaga_;
  Fluxo ws_;
  boost::asio::steady_timer espera_;
  Relogio::time_point prazo_;
  std::weak_ptr<Ponta> par_;
  bool pareada_ = false;
  bool credencialLida_ = false;
  bool semCredencial_ = false;
  std::list<Saida> fila_;  // no memory while empty (most of the time)
  size_t bytesFila_ = 0;
  bool escrevendo_ = false;
  bool encerrando_ = false;
  bool derrubada_ = false;
};

}  // namespace servidor_rele
