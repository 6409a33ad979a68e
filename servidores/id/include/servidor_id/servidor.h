// The ID server's network layer: HTTPS (TLS 1.2 or later) on one address,
// HTTP/1.1 with keep-alive, requests handed to a `Manipulador`.
//
// Limits per connection: TLS handshake and each request must arrive within
// 15 s; headers up to 8 KiB and bodies up to 64 KiB; an idle keep-alive
// connection is closed after 30 s. Connections beyond `maxConexoes` are
// closed at once.
//
// Memory per held long poll: OpenSSL straight over the socket (the servers'
// lean TLS stream: no record buffers of our own, OpenSSL's released while
// idle), one timer, no read buffer, no parser; no thread or stack of its own.
//
// Threads: `linhas` network threads; each connection runs on its own strand.
// `Parar` closes the listener and every connection and joins the threads.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "comum/erro.h"
#include "servidor_id/servico.h"

namespace servidor_id {

// What answers requests: the ID service, or a canned handler in tests.
class Manipulador {
 public:
  virtual ~Manipulador() = default;
  virtual std::optional<Segurado> Atender(const PedidoHTTP& p, Responder responder) = 0;
  virtual void Vencer(const std::shared_ptr<Espera>& e) = 0;
  // Called every few seconds from a network thread.
  virtual void Limpar() {}
};

struct OpcoesServidor {
  std::string endereco = "127.0.0.1";
  uint16_t porta = 0;  // 0: any free port (see Porta())
  std::filesystem::path certificado;
  std::filesystem::path chaveTLS;
  int64_t maxConexoes = 15000;
  int linhas = 2;
};

class Servidor {
 public:
  static comum::Resultado<std::unique_ptr<Servidor>> Iniciar(OpcoesServidor opcoes,
                                                             std::shared_ptr<Manipulador> m);
  virtual ~Servidor() = default;
  virtual uint16_t Porta() const = 0;
  virtual size_t Conexoes() const = 0;
  virtual void Parar() = 0;
};

// The service as a handler.
std::shared_ptr<Manipulador> ManipuladorDoServico(std::shared_ptr<Servico> s);

}  // namespace servidor_id
