// The servers' lean TLS stream: OpenSSL straight over the socket (relay and
// ID server).
//
// Most connections of our servers sit idle (relay pairs between signals, ID
// server long polls). Asio's TLS stream keeps two 17 KiB record buffers per
// connection and OpenSSL's BIO pair two more; this stream has none of its
// own, and with SSL_MODE_RELEASE_BUFFERS OpenSSL gives its record buffers
// back whenever a connection is idle.
//
// It meets Beast's AsyncStream needs: one read and one write may be pending
// at once, both on the thread or strand that runs the connection (the
// socket's executor). Each step tries OpenSSL on the non-blocking socket
// and, when OpenSSL wants the socket, waits for it to become readable or
// writable and tries again.
#pragma once
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/role.hpp>
#include <cerrno>
#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

namespace servidores_comum {

class TLSLeve {
 public:
  using socket_type = boost::asio::ip::tcp::socket;
  using executor_type = socket_type::executor_type;
  using next_layer_type = socket_type;
  static constexpr std::size_t kRegistro = 16 * 1024;

  // `cliente`: the connecting side (the load tool's); the relay accepts.
  TLSLeve(socket_type s, SSL_CTX* ctx, bool cliente = false) : s_(std::move(s)), ssl_(SSL_new(ctx)) {
    boost::system::error_code ec;
    s_.non_blocking(true, ec);
    // OpenSSL writes record by record; Nagle would hold the later ones.
    s_.set_option(boost::asio::ip::tcp::no_delay(true), ec);
    if (ssl_) {
      SSL_set_fd(ssl_, static_cast<int>(s_.native_handle()));
      if (cliente) SSL_set_connect_state(ssl_);
      else SSL_set_accept_state(ssl_);
      SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    }
  }
  ~TLSLeve() {
    if (ssl_) SSL_free(ssl_);
  }
  TLSLeve(const TLSLeve&) = delete;
  TLSLeve& operator=(const TLSLeve&) = delete;

  executor_type get_executor() { return s_.get_executor(); }
  socket_type& next_layer() { return s_; }
  socket_type& lowest_layer() { return s_; }
  SSL* native_handle() { return ssl_; }

  // The TLS handshake, on the side given at construction.
  template <class Token>
  auto async_handshake(Token&& token) {
    return passos<void(boost::system::error_code)>(
        [this](std::size_t&) { return SSL_do_handshake(ssl_); }, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    boost::asio::mutable_buffer b = primeiro(buffers);
    return passos<void(boost::system::error_code, std::size_t)>(
        [this, b](std::size_t& n) {
          if (b.size() == 0) return 1;
          return SSL_read_ex(ssl_, b.data(), b.size(), &n);
        },
        std::forward<Token>(token));
  }

  // A WebSocket frame comes as header and payload: up to one TLS record of
  // it is gathered and written as one record.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    std::shared_ptr<std::vector<unsigned char>> junto;
    boost::asio::const_buffer b = primeiro(buffers);
    if (boost::asio::buffer_size(buffers) > b.size()) {
      junto = std::make_shared<std::vector<unsigned char>>(
          std::min<std::size_t>(boost::asio::buffer_size(buffers), kRegistro));
      boost::asio::buffer_copy(boost::asio::buffer(*junto), buffers);
      b = boost::asio::buffer(*junto);
    }
    return passos<void(boost::system::error_code, std::size_t)>(
        [this, b, junto](std::size_t& n) {
          if (b.size() == 0) return 1;
          return SSL_write_ex(ssl_, b.data(), b.size(), &n);
        },
        std::forward<Token>(token));
  }

  // Sends our close_notify (without waiting for the other side's) and closes
  // the socket; the WebSocket close ends here.
  template <class Token>
  auto async_shutdown(Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code)>(
        [this, postado = false](auto& self) mutable {
          if (!postado) {
            postado = true;
            return boost::asio::post(s_.get_executor(), std::move(self));
          }
          fechar();
          self.complete({});
        },
        token, s_);
  }

  void fechar() {
    if (ssl_ && SSL_is_init_finished(ssl_)) {
      ERR_clear_error();
      SSL_shutdown(ssl_);
    }
    boost::system::error_code ec;
    s_.shutdown(socket_type::shutdown_both, ec);
    s_.close(ec);
  }

 private:
  template <class Buffers>
  static auto primeiro(const Buffers& buffers) {
    auto it = boost::asio::buffer_sequence_begin(buffers);
    auto fim = boost::asio::buffer_sequence_end(buffers);
    for (; it != fim; ++it)
      if (boost::asio::buffer_size(*it) > 0) return *it;
    using B = std::decay_t<decltype(*it)>;
    return B();
  }

  // The error for OpenSSL's verdict `e` (SSL_get_error) on a failed call.
  static boost::system::error_code erroDe(int e) {
    if (e == SSL_ERROR_ZERO_RETURN) return boost::asio::error::eof;
    unsigned long fila = ERR_get_error();
    if (e == SSL_ERROR_SYSCALL && fila == 0) {
      return errno ? boost::system::error_code(errno, boost::system::system_category())
                   : boost::system::error_code(boost::asio::error::eof);
    }
    if (fila == 0) return boost::asio::ssl::error::stream_truncated;
    return boost::system::error_code(static_cast<int>(fila), boost::asio::error::get_ssl_category());
  }

  // Runs `passo` (an OpenSSL call giving 1 on success, writing the byte count
  // to its argument) until it succeeds or fails for good. An outcome reached
  // within the initiating call is posted, so the handler never runs inside it.
  template <class Assinatura, class Passo, class Token>
  auto passos(Passo passo, Token&& token) {
    return boost::asio::async_compose<Token, Assinatura>(
        [this, passo, primeira = true](auto& self, boost::system::error_code ec = {}) mutable {
          const bool agora = primeira;
          primeira = false;
          auto terminar = [&](boost::system::error_code e, std::size_t n) {
            auto fim = [e, n](auto& op) {
              if constexpr (std::is_same_v<Assinatura, void(boost::system::error_code)>) {
                (void)n;
                op.complete(e);
              } else {
                op.complete(e, n);
              }
            };
            if (!agora) return fim(self);
            boost::asio::post(s_.get_executor(),
                              [op = std::move(self), fim]() mutable { fim(op); });
          };
          if (ec) return terminar(ec, 0);
          if (!ssl_ || !s_.is_open()) return terminar(boost::asio::error::bad_descriptor, 0);
          ERR_clear_error();
          errno = 0;
          std::size_t n = 0;
          int r = passo(n);
          if (r == 1) return terminar({}, n);
          int e = SSL_get_error(ssl_, r);
          if (e == SSL_ERROR_WANT_READ) return s_.async_wait(socket_type::wait_read, std::move(self));
          if (e == SSL_ERROR_WANT_WRITE) return s_.async_wait(socket_type::wait_write, std::move(self));
          terminar(erroDe(e), 0);
        },
        token, s_);
  }

  socket_type s_;
  SSL* ssl_;
};

// How Beast ends a WebSocket over this stream.
inline void teardown(boost::beast::role_type, TLSLeve& s, boost::system::error_code& ec) {
  s.fechar();
  ec = {};
}
template <class Handler>
void async_teardown(boost::beast::role_type, TLSLeve& s, Handler&& h) {
  s.async_shutdown(std::forward<Handler>(h));
}

}  // namespace servidores_comum
