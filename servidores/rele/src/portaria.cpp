#include "portaria.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "comum/log.h"

namespace servidor_rele {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::string_view kLog = "relé: ";
// Failures for want of descriptors closer together than this are one episode
// (one log line).
constexpr auto kEpisodio = 5s;
constexpr auto kPausaMinima = 10ms;
constexpr auto kPausaMaxima = 1000ms;

// Sets how many bytes must be queued before the socket reads as ready.
void minimoParaLer(tcp::socket& s, int bytes) {
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes);
}

// Whether the first TLS record is all in the socket's receive queue (looked
// at, not read: OpenSSL reads it from there). A connection that is closed or
// that does not speak TLS is handed over too: the TLS handshake ends it.
// Otherwise the socket is told to wake its waiter only once the rest is
// there, so that a slow sender costs nothing meanwhile.
bool registroCompleto(tcp::socket& s) {
  unsigned char cabeca[5];
  ssize_t n = ::recv(s.native_handle(), cabeca, sizeof cabeca, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  if (n == 0 || cabeca[0] != 0x16) return true;  // closed, or not a TLS handshake record
  // The peer has stopped sending: the record will never be whole.
  pollfd p{s.native_handle(), POLLRDHUP, 0};
  if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return true;
  size_t tamanho = sizeof cabeca;
  if (n == static_cast<ssize_t>(sizeof cabeca)) tamanho += size_t{cabeca[3]} << 8 | cabeca[4];
  int guardados = 0;
  if (::ioctl(s.native_handle(), FIONREAD, &guardados) != 0) return true;
  if (n == static_cast<ssize_t>(sizeof cabeca) && static_cast<size_t>(guardados) >= tamanho) return true;
  minimoParaLer(s, static_cast<int>(tamanho));
  return false;
}

}  // namespace

// A connection whose first TLS record has not all come yet: its socket, the
// timer of its deadline and its slot. Nothing else is spent on it.
struct Portaria::Chegada {
  Chegada(tcp::socket s, Vaga v, Relogio::time_point f)
      : sock(std::move(s)), prazo(sock.get_executor()), vaga(std::move(v)), fim(f) {}
  tcp::socket sock;
  asio::steady_timer prazo;
  Vaga vaga;
  Relogio::time_point fim;
};

Portaria::Portaria(asio::io_context& ioc, Central& central, const Ajustes& aj, AoChegar aoChegar)
    : ioc_(ioc), central_(central), aj_(aj), aoChegar_(std::move(aoChegar)) {
  aceitador_.emplace(ioc_);
  pausa_.emplace(ioc_);
}

void Portaria::Fechar() {
  aceitador_.reset();
  pausa_.reset();
}

comum::Erro Portaria::Ouvir(const tcp::endpoint& ponto) {
  boost::system::error_code ec;
  aceitador_->open(ponto.protocol(), ec);
  if (!ec) aceitador_->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) aceitador_->bind(ponto, ec);
  if (!ec) aceitador_->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return comum::Errof("não consegui ouvir em %s:%d: %s", ponto.address().to_string(),
                              static_cast<int>(ponto.port()), ec.message());
  return {};
}

uint16_t Portaria::Porta() const { return aceitador_->local_endpoint().port(); }

void Portaria::Comecar() { asio::co_spawn(ioc_, aceitar(), asio::detached); }

bool Portaria::faltaRecurso(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  int e = ec.value();
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

void Portaria::Soltar(const std::string& ip) {
  conexoes_--;
  auto it = porEndereco_.find(ip);
  if (it != porEndereco_.end() && --it->second <= 0) porEndereco_.erase(it);
  // A descriptor is free: accepting need not wait for the pause to end.
  if (pausado_ && pausa_) pausa_->cancel();
}

asio::awaitable<void> Portaria::aceitar() {
  auto pausa = Relogio::duration::zero();
  for (;;) {
    boost::system::error_code ec;
    tcp::socket s = co_await aceitador_->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (!aceitador_ || !aceitador_->is_open()) co_return;
    if (ec && faltaRecurso(ec)) {
      // Out of descriptors: the connection stays in the listen queue. Trying
      // again at once would spin; the open connections go on meanwhile.
      auto agora = Relogio::now();
      if (agora - ultimaFalta_ > kEpisodio) {
        comum::Logf(kLog, "sem descritores livres (%s) com %d conexões abertas: aceite em pausa até que alguma se feche",
                    ec.message(), conexoes_);
      }
      ultimaFalta_ = agora;
      pausa = std::clamp<Relogio::duration>(pausa * 2, kPausaMinima, kPausaMaxima);
      pausado_ = true;
      pausa_->expires_after(pausa);
      co_await pausa_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      pausado_ = false;
      continue;
    }
    if (ec) continue;  // a connection reset before it was accepted, and the like
    pausa = Relogio::duration::zero();
    auto remoto = s.remote_endpoint(ec);
    if (ec) continue;
    std::string ip = remoto.address().to_string();
    int& doEndereco = porEndereco_[ip];
    if (doEndereco >= aj_.maxPorEndereco || conexoes_ >= aj_.maxConexoes) {
      if (doEndereco == 0) porEndereco_.erase(ip);
      central_.Recusado("conexão", ip, conexoes_ >= aj_.maxConexoes ? "conexões demais no relé"
                                                                     : "conexões demais deste endereço");
      s.close(ec);
      continue;
    }
    doEndereco++;
    conexoes_++;
    esperarBytes(std::move(s), Vaga(central_, std::move(ip)), Relogio::now() + aj_.esperaCredencial);
  }
}

void Portaria::esperarRegistro(std::shared_ptr<Chegada> c) {
  // Single thread: bytes that come after the look below wake this wait.
  c->sock.async_wait(tcp::socket::wait_read, [this, c](boost::system::error_code ec) {
    if (ec || !c->sock.is_open()) return;
    if (!registroCompleto(c->sock)) return esperarRegistro(c);
    minimoParaLer(c->sock, 1);
    c->prazo.cancel();
    aoChegar_(std::move(c->sock), std::move(c->vaga), c->fim);
  });
}

void Portaria::esperarBytes(tcp::socket s, Vaga vaga, Relogio::time_point prazo) {
  auto c = std::make_shared<Chegada>(std::move(s), std::move(vaga), prazo);
  c->prazo.expires_at(prazo);
  c->prazo.async_wait([c](boost::system::error_code ec) {
    if (ec) return;
    c->sock.close(ec);  // silent until the deadline
  });
  esperarRegistro(std::move(c));
}

long ElevarLimiteDeArquivos() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return -1;
  if (r.rlim_cur < r.rlim_max) {
    rlimit novo = r;
    novo.rlim_cur = r.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &novo) == 0) r = novo;
  }
  return r.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long>(r.rlim_cur);
}

}  // namespace servidor_rele
