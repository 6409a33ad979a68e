// One end of the relay over Boost.Beast: one reading coroutine (opening,
// credential, then the forwarding loop) and a write queue drained by a
// callback chain, so at most one write is outstanding; Beast's own keep-alive
// pings share its write lock.
#include "ponta.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "comum/cripto.h"
#include "comum/formatar.h"
#include "comum/json.h"
#include "comum/log.h"

namespace servidor_rele {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;

// Length of a UTF-8 text in UTF-16 units (what a page counts as characters).
size_t unidadesUtf16(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) n++;       // a lead byte starts a code point
    if ((c & 0xF8) == 0xF0) n++;       // 4-byte sequences are surrogate pairs
  }
  return n;
}

std::string controle(std::string_view nome, std::string_view chave = {}, std::string_view valor = {}) {
  comum::JsonOrdenado j;
  j["controle"] = nome;
  if (!chave.empty()) j[std::string(chave)] = valor;
  return comum::EscreverJSON(j);
}

// Frees a text's memory (assigning an empty one may keep it).
void soltarTexto(std::string& s) { std::string().swap(s); }

}  // namespace

void Central::Recusado(const char* papel, const std::string& ip, const std::string& motivo) {
  comum::Logf("relé: ", "recusado: %s de %s: %s", papel, ip, motivo);
}

Ponta::Ponta(Central& c, Vaga vaga, asio::ip::tcp::socket s, Relogio::time_point prazo)
    : c_(c),
      vaga_(std::move(vaga)),
      ws_(std::move(s), c.ContextoTLS()),
      espera_(ws_.get_executor()),
      prazo_(prazo) {}

Ponta::~Ponta() { c_.Sair(this); }

// TLS, the HTTP upgrade on one of the two paths, the WebSocket accept.
asio::awaitable<bool> Ponta::abrir() {
  const Ajustes& aj = c_.Aj();
  boost::system::error_code ec;
  co_await ws_.next_layer().async_handshake(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  beast::flat_buffer buf;
  http::request_parser<http::empty_body> leitor;
  leitor.header_limit(8 * 1024);
  leitor.body_limit(0);
  co_await http::async_read(ws_.next_layer(), buf, leitor,
                            asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  auto pedido = leitor.release();
  std::string_view alvo(pedido.target().data(), pedido.target().size());
  bool ehAgente = alvo == aj.prefixo + "/rele/agente";
  bool ehTecnico = alvo == aj.prefixo + "/rele/tecnico";
  if ((!ehAgente && !ehTecnico) || !ws::is_upgrade(pedido)) {
    http::response<http::string_body> r{http::status::not_found, pedido.version()};
    r.set(http::field::content_type, "text/plain; charset=utf-8");
    r.keep_alive(false);
    r.body() = "não achei\n";
    r.prepare_payload();
    co_await http::async_write(ws_.next_layer(), r, asio::redirect_error(asio::use_awaitable, ec));
    co_return false;
  }
  agente = ehAgente;
  ws::stream_base::timeout t{};
  // The opening is bounded by the end's own deadline; this one bounds the
  // closing handshake.
  t.handshake_timeout = aj.esperaCredencial;
  t.idle_timeout = aj.intervaloPing * 2;  // Beast pings at half of it
  t.keep_alive_pings = true;
  ws_.set_option(t);
  ws_.set_option(ws::stream_base::decorator(
      [](ws::response_type& r) { r.set(http::field::server, "telvo-rele"); }));
  ws_.auto_fragment(false);
  // Message limits are the read buffer's (a clear buffer_overflow error).
  ws_.read_message_max(0);
  co_await ws_.async_accept(pedido, asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

// The credential: the first message, text, checked and registered. Gives
// whether the end entered (waiting or paired).
asio::awaitable<bool> Ponta::lerCredencial() {
  const Ajustes& aj = c_.Aj();
  beast::flat_buffer buf;
  buf.max_size(aj.maxCredencial);
  boost::system::error_code ec;
  co_await ws_.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
  credencialLida_ = true;
  espera_.cancel();
  if (ec) {
    if (semCredencial_) c_.Recusado(Papel(), Ip(), "a credencial não chegou a tempo");
    else if (ec == ws::error::buffer_overflow) c_.Recusado(Papel(), Ip(), "credencial grande demais");
    co_return false;
  }
  if (!ws_.got_text()) {
    Recusar("a primeira mensagem deve ser a credencial, em texto");
    co_return false;
  }
  std::string token = beast::buffers_to_string(buf.cdata());
  auto agora = std::chrono::system_clock::now();
  auto lida = agente ? c_.Credenciais().ConferirOla(token, agora)
                     : c_.Credenciais().ConferirBilhete(token, agora);
  comum::Apagar(std::span<uint8_t>(reinterpret_cast<uint8_t*>(token.data()), token.size()));
  if (!lida) {
    Recusar((agente ? "olá recusado: " : "bilhete recusado: ") + lida.Falha().Texto());
    co_return false;
  }
  // A ticket is good at the relay it names only: elsewhere it could be used
  // once more at each relay.
  if (!agente && !c_.Serve(lida->rele)) {
    Recusar(comum::Formatar("bilhete recusado: o bilhete é de outro relé (%q)", lida->rele));
    co_return false;
  }
  cred = std::move(*lida);
  if (auto recusa = c_.Entrar(shared_from_this()); !recusa.empty()) {
    cred = Credencial{};  // not registered: leave nothing to remove
    Recusar(recusa);
    co_return false;
  }
  // Only the session's key is needed from here on.
  soltarTexto(cred.unico);
  soltarTexto(cred.rele);
  co_return true;
}

asio::awaitable<void> Ponta::Atender() {
  auto eu = shared_from_this();
  const Ajustes& aj = c_.Aj();
  // One deadline from TCP accept to the credential.
  espera_.expires_at(prazo_);
  espera_.async_wait([this, eu](boost::system::error_code ec) {
    if (ec || credencialLida_) return;
    semCredencial_ = true;
    Derrubar();
  });
  if (!co_await abrir() || !co_await lerCredencial()) {
    if (!encerrando_) Derrubar();
    co_return;
  }

  // Forwarding. Most ends are idle: the wait for a message holds a one-byte
  // buffer (a whole-message read would hold a frame's worth), the rest of the
  // message is read at the size its frames give, and the buffer is let go
  // after each message.
  beast::flat_buffer buf;
  buf.max_size(aj.maxMensagem);
  boost::system::error_code ec;
  for (;;) {
    co_await ws_.async_read_some(buf, 1, asio::redirect_error(asio::use_awaitable, ec));
    while (!ec && !ws_.is_message_done()) {
      co_await ws_.async_read_some(buf, 0, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) break;
    auto par = par_.lock();
    if (par && pareada_) {
      bool texto = ws_.got_text();
      auto dados = std::make_shared<const std::string>(beast::buffers_to_string(buf.cdata()));
      // The page drops longer text: not worth carrying.
      if (!(texto && agente && unidadesUtf16(*dados) > aj.maxTextoTecnico)) {
        par->Enviar(std::move(dados), texto);
      }
    }
    buf.consume(buf.size());
    buf.shrink_to_fit();
  }
  if (ec == ws::error::buffer_overflow) {
    c_.Recusado(Papel(), Ip(), comum::Formatar("mensagem acima de %d bytes", aj.maxMensagem));
  }
  // The session is over for both ends.
  if (auto par = par_.lock()) par->Encerrar();
  Derrubar();
}

void Ponta::Enviar(std::shared_ptr<const std::string> dados, bool texto) {
  if (encerrando_ || derrubada_) return;
  bytesFila_ += dados->size();
  if (bytesFila_ > c_.Aj().maxFila) {
    c_.Recusado(Papel(), Ip(), "não leu a tempo (fila cheia)");
    Derrubar();
    if (auto par = par_.lock()) par->Encerrar();
    return;
  }
  fila_.push_back(Saida{std::move(dados), texto, false});
  if (!escrevendo_) escreverProxima();
}

void Ponta::Recusar(const std::string& motivo) {
  c_.Recusado(Papel(), Ip(), motivo);
  Enviar(std::make_shared<const std::string>(controle("erro", "motivo", motivo)), true);
  Encerrar();
}

void Ponta::Encerrar() {
  if (encerrando_ || derrubada_) return;
  encerrando_ = true;
  espera_.cancel();
  fila_.push_back(Saida{nullptr, true, true});
  if (!escrevendo_) escreverProxima();
}

void Ponta::Derrubar() {
  if (derrubada_) return;
  derrubada_ = true;
  espera_.cancel();
  fila_.clear();
  boost::system::error_code ec;
  beast::get_lowest_layer(ws_).shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(ws_).close(ec);
}

void Ponta::escreverProxima() {
  if (fila_.empty() || derrubada_) {
    escrevendo_ = false;
    return;
  }
  escrevendo_ = true;
  Saida s = std::move(fila_.front());
  fila_.pop_front();
  auto eu = shared_from_this();
  if (s.fechar) {
    ws_.async_close(ws::close_code::normal, [this, eu](boost::system::error_code) { Derrubar(); });
    return;
  }
  ws_.text(s.texto);
  auto dados = s.dados;
  ws_.async_write(asio::buffer(*dados), [this, eu, dados](boost::system::error_code ec, size_t) {
    bytesFila_ -= dados->size();
    if (ec) {
      Derrubar();
      if (auto par = par_.lock()) par->Encerrar();
      escrevendo_ = false;
      return;
    }
    escreverProxima();
  });
}

void Ponta::Parear(const std::shared_ptr<Ponta>& outro, const std::string& modo) {
  par_ = outro;
  pareada_ = true;
  espera_.cancel();
  Enviar(std::make_shared<const std::string>(controle("pareado", "modo", modo)), true);
}

void Ponta::EsperarPar() {
  if (!agente) Enviar(std::make_shared<const std::string>(controle("aguardando")), true);
  espera_.expires_after(c_.Aj().esperaPar);
  std::weak_ptr<Ponta> fraco = weak_from_this();
  espera_.async_wait([fraco](boost::system::error_code ec) {
    auto eu = fraco.lock();
    if (ec || !eu || eu->pareada_) return;
    eu->Recusar(eu->agente ? "o técnico não chegou a tempo" : "o agente não chegou a tempo");
  });
}

}  // namespace servidor_rele
