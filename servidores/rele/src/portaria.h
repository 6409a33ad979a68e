// The relay's door: the listening socket, the connection limits (per remote
// address and in all), the pause when file descriptors run out, and the wait
// for a new connection's first bytes. Runs on the server's I/O thread.
//
//   accept ──> limits ──> wait for the whole first TLS record (a socket and
//   a timer, no TLS state) ──> AoChegar(socket, slot, deadline)
//   accept fails for want of descriptors ──> one log line per episode, no
//   accepting for a growing pause (10 ms doubling to 1 s), cut short as soon
//   as a connection closes; the open connections are served meanwhile.
#pragma once
#include <utility>  // before asio: its awaitable needs std::exchange

#include <boost/asio.hpp>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "comum/erro.h"
#include "ponta.h"

namespace servidor_rele {

class Portaria {
 public:
  using Relogio = std::chrono::steady_clock;
  using AoChegar = std::function<void(boost::asio::ip::tcp::socket, Vaga, Relogio::time_point)>;

  Portaria(boost::asio::io_context& ioc, Central& central, const Ajustes& aj, AoChegar aoChegar);
  // Closes the listening socket and the timers (before the io_context goes).
  void Fechar();

  comum::Erro Ouvir(const boost::asio::ip::tcp::endpoint& ponto);
  uint16_t Porta() const;
  // Starts accepting (a coroutine on the io_context).
  void Comecar();
  // A connection slot is given back (its descriptor is closed).
  void Soltar(const std::string& ip);
  int Conexoes() const { return conexoes_; }

 private:
  boost::asio::awaitable<void> aceitar();
  struct Chegada;
  // Waits until `prazo` for the whole first TLS record of `s`, then hands it
  // over (TLS state is made only then).
  void esperarBytes(boost::asio::ip::tcp::socket s, Vaga vaga, Relogio::time_point prazo);
  void esperarRegistro(std::shared_ptr<Chegada> c);
  // Whether `ec` says the process or the system is out of descriptors (or
  // of the memory a socket needs).
  static bool faltaRecurso(const boost::system::error_code& ec);

  boost::asio::io_context& ioc_;
  Central& central_;
  const Ajustes& aj_;
  AoChegar aoChegar_;
  std::optional<boost::asio::ip::tcp::acceptor> aceitador_;
  std::optional<boost::asio::steady_timer> pausa_;
  bool pausado_ = false;
  Relogio::time_point ultimaFalta_{};
  int conexoes_ = 0;
  std::unordered_map<std::string, int> porEndereco_;
};

}  // namespace servidor_rele
