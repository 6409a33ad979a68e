// The real relay (a telvo-rele process on loopback) with the agent's relay
// connection at one end and the same client on the technician's path at the
// other.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <future>
#include <thread>

#include "comum/formatar.h"
#include "comum/json.h"
#include "emissor.h"
#include "processo.h"
#include "rele/rele.h"
#include "tls_leve.h"

namespace {

using namespace std::chrono_literals;
using Con = std::unique_ptr<rele::Conexao>;
using Relogio = std::chrono::steady_clock;

std::string pasta() { return ::testing::TempDir(); }

rele::OpcoesDiscar opcoes(const ReleFilho& r, std::string caminho = "/rele/agente") {
  rele::OpcoesDiscar o;
  o.lista = std::vector<std::string>{r.Base()};
  o.caminho = std::move(caminho);
  o.prazoLeitura = 10s;
  return o;
}

Con agente(const ReleFilho& r, const std::string& ola, rele::OpcoesDiscar o) {
  auto c = rele::Discar(r.Base(), ola, std::move(o));
  EXPECT_TRUE(c.Ok()) << c.Falha().Texto();
  return c.Ok() ? std::move(c.Valor()) : nullptr;
}
Con agente(const ReleFilho& r, const std::string& ola) { return agente(r, ola, opcoes(r)); }

Con tecnico(const ReleFilho& r, const std::string& bilhete) {
  auto c = rele::Discar(r.Base(), bilhete, opcoes(r, "/rele/tecnico"));
  EXPECT_TRUE(c.Ok()) << c.Falha().Texto();
  return c.Ok() ? std::move(c.Valor()) : nullptr;
}

// The next message must be the control `nome`; gives it.
rele::Mensagem esperarControle(rele::Conexao& c, const std::string& nome) {
  auto m = c.Receber();
  EXPECT_TRUE(m.Ok()) << "esperava " << nome << ": " << m.Falha().Texto();
  if (!m.Ok()) return {};
  EXPECT_EQ(m->Controle, nome) << "motivo: " << m->Motivo << " sinal: " << m->Sinal;
  return *m;
}

std::string bilhete(const std::string& sessao, const std::string& modo = "mexer") {
  return emissor::BilheteDev({.sessao = sessao, .modo = modo});
}
std::string ola(const std::string& sessao, const std::string& modo = "mexer") {
  return emissor::OlaDev({.sessao = sessao, .modo = modo});
}

TEST(Rele, PareiaPorSessaoEPassaSinaisEBinarios) {
  ReleFilho r(pasta());
  // Two sessions whose ends arrive crossed.
  auto tA = tecnico(r, bilhete("sessao-a"));
  esperarControle(*tA, "aguardando");
  auto aB = agente(r, ola("sessao-b"));
  auto aA = agente(r, ola("sessao-a"));
  EXPECT_EQ(esperarControle(*tA, "pareado").Modo, "mexer");
  EXPECT_EQ(esperarControle(*aA, "pareado").Modo, "mexer");
  auto tB = tecnico(r, bilhete("sessao-b"));
  esperarControle(*tB, "pareado");
  esperarControle(*aB, "pareado");

  const std::string oferta = R"({"sinal":"oferta","sdp":"v=0 a","nonce":"00ff"})";
  ASSERT_FALSE(tA->MandarSinal(oferta));
  ASSERT_FALSE(tB->MandarSinal(R"({"sinal":"oferta","sdp":"b"})"));
  auto m = aA->Receber();
  ASSERT_TRUE(m.Ok()) << m.Falha().Texto();
  EXPECT_EQ(m->Sinal, oferta);  // byte for byte
  auto mb = aB->Receber();
  ASSERT_TRUE(mb.Ok());
  EXPECT_EQ(mb->Sinal, R"({"sinal":"oferta","sdp":"b"})");

  const std::string resposta = R"({"sinal":"resposta","sdp":"x","nonce":"aa","r":"cg=="})";
  ASSERT_FALSE(aA->MandarSinal(resposta));
  const uint8_t quadro[] = {1, 2, 0, 255};
  ASSERT_FALSE(aA->MandarQuadro(quadro));
  auto s = tA->Receber();
  ASSERT_TRUE(s.Ok());
  EXPECT_EQ(s->Sinal, resposta);
  auto b = tA->Receber();
  ASSERT_TRUE(b.Ok());
  EXPECT_EQ(b->Kind, 'Q');
  EXPECT_EQ(b->Dados, comum::Bytes(std::begin(quadro), std::end(quadro)));

  // One end leaving ends the session for the other.
  tA->Fechar();
  EXPECT_FALSE(aA->Receber().Ok());
  // The other session goes on.
  ASSERT_FALSE(aB->MandarSinal(R"({"sinal":"candidato"})"));
  EXPECT_EQ(tB->Receber()->Sinal, R"({"sinal":"candidato"})");

  std::string log = r.Log();
  EXPECT_NE(log.find("pareado: sessão \"sessao-a\", modo mexer"), std::string::npos) << log;
  EXPECT_NE(log.find("pareado: sessão \"sessao-b\""), std::string::npos) << log;
}

TEST(Rele, ModoVerDeQualquerLadoVaiParaOsDois) {
  ReleFilho r(pasta());
  struct {
    const char* bilhete;
    const char* ola;
    const char* esperado;
  } casos[] = {{"ver", "mexer", "ver"}, {"mexer", "ver", "ver"}, {"mexer", "mexer", "mexer"}};
  int i = 0;
  for (const auto& c : casos) {
    std::string sessao = "modo-" + std::to_string(i++);
    auto a = agente(r, ola(sessao, c.ola));
    auto t = tecnico(r, bilhete(sessao, c.bilhete));
    EXPECT_EQ(esperarControle(*t, "pareado").Modo, c.esperado) << sessao;
    EXPECT_EQ(esperarControle(*a, "pareado").Modo, c.esperado) << sessao;
  }
}

TEST(Rele, RecusasComMotivo) {
  ReleFilho r(pasta(), R"("espera_par_ms":400)");
  std::string usado = bilhete("sessao-1");
  {
    auto t = tecnico(r, usado);
    esperarControle(*t, "aguardando");
  }
  auto outraChave = comum::Ed25519DeSemente(comum::Sha256("não é a chave da edição")).Valor();
  auto a1 = agente(r, ola("sessao-2"));
  struct {
    std::string nome;
    std::string caminho;
    std::string credencial;
    std::string motivo;
  } casos[] = {
      {"bilhete usado de novo", "/rele/tecnico", usado, "bilhete já usado"},
      {"olá de outra chave", "/rele/agente", emissor::OlaAssinado({.sessao = "s"}, outraChave),
       "olá recusado: assinatura do olá v2 não confere"},
      {"olá vencido", "/rele/agente", emissor::OlaDev({.sessao = "s", .validade = 0}),
       "olá recusado: olá vencido (exp)"},
      {"bilhete adulterado", "/rele/tecnico", "eyJ2IjoyfQ.AAAA", "bilhete recusado: assinatura com 3 bytes (esperado 64)"},
      {"segundo agente da sessão", "/rele/agente", ola("sessao-2"), "a sessão já tem um agente"},
  };
  for (const auto& c : casos) {
    auto con = rele::Discar(r.Base(), c.credencial, opcoes(r, c.caminho));
    ASSERT_TRUE(con.Ok()) << c.nome << ": " << con.Falha().Texto();
    auto m = esperarControle(**con, "erro");
    EXPECT_EQ(m.Motivo, c.motivo) << c.nome;
    EXPECT_FALSE((*con)->Receber().Ok()) << c.nome << ": the relay closes after a refusal";
  }
  // Nobody came for sessao-2 within the wait.
  EXPECT_EQ(esperarControle(*a1, "erro").Motivo, "o técnico não chegou a tempo");

  std::string log = r.Log();
  EXPECT_NE(log.find("recusado: técnico de 127.0.0.1: bilhete já usado"), std::string::npos) << log;
  EXPECT_NE(log.find("recusado: agente de 127.0.0.1: olá recusado: assinatura do olá v2 não confere"),
            std::string::npos);
  // Never a token: no credential text (nor its signature part) in the log.
  EXPECT_EQ(log.find(usado.substr(0, 20)), std::string::npos);
  EXPECT_EQ(log.find(usado.substr(usado.find('.') + 1, 20)), std::string::npos);
}

// Whether an agent of this address gets a connection within about a second
// (a freed slot comes back once the relay has seen the close).
bool vagaVolta(const ReleFilho& r, const std::string& sessao) {
  for (int i = 0; i < 50; i++) {
    if (rele::Discar(r.Base(), ola(sessao), opcoes(r)).Ok()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(Rele, TecnicoSemAgenteEsperaEDesiste) {
  ReleFilho r(pasta(), R"("espera_par_ms":300)");
  auto t = tecnico(r, bilhete("ninguem"));
  esperarControle(*t, "aguardando");
  EXPECT_EQ(esperarControle(*t, "erro").Motivo, "o agente não chegou a tempo");
}

TEST(Rele, ConexoesDemaisDoMesmoEndereco) {
  ReleFilho r(pasta(), R"("max_por_endereco":2)");
  auto a1 = agente(r, ola("c1"));
  auto a2 = agente(r, ola("c2"));
  EXPECT_FALSE(rele::Discar(r.Base(), ola("c3"), opcoes(r)).Ok());
  a1->Fechar();
  a1.reset();
  // The slot comes back once the relay has seen the close.
  EXPECT_TRUE(vagaVolta(r, "c4"));
  EXPECT_NE(r.Log().find("conexões demais deste endereço"), std::string::npos);
}

TEST(Rele, CaminhoDesconhecidoNaoAbre) {
  ReleFilho r(pasta());
  auto c = rele::Discar(r.Base(), ola("x"), opcoes(r, "/rele/outro"));
  ASSERT_FALSE(c.Ok());
  EXPECT_NE(c.Falha().Texto().find("WebSocket do relé"), std::string::npos) << c.Falha().Texto();
}

// A plain TCP connection to the relay (reads time out after 5 s).
int abrirCru(const ReleFilho& r) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(r.Porta()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval t{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  return fd;
}

// A connection that never finishes TLS, or never sends its HTTP request, is
// dropped at the credential's time and gives its address's slot back.
TEST(Rele, QuemNaoFalaNoPrazoEhDerrubado) {
  ReleFilho r(pasta(), R"("espera_credencial_ms":300,"max_por_endereco":1)");
  // Silent from the start: no TLS at all.
  int mudo = abrirCru(r);
  auto t0 = std::chrono::steady_clock::now();
  char b[64];
  EXPECT_EQ(::read(mudo, b, sizeof b), 0) << "o relé não fechou a conexão muda";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  ::close(mudo);
  // Half a TLS hello: the handshake never ends.
  int meio = abrirCru(r);
  const unsigned char metade[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03};
  ASSERT_EQ(::write(meio, metade, sizeof metade), static_cast<ssize_t>(sizeof metade));
  ssize_t n;
  while ((n = ::read(meio, b, sizeof b)) > 0) {
  }
  // Closed with the half hello unread: a reset rather than an end of file.
  EXPECT_TRUE(n == 0 || errno == ECONNRESET) << "o relé não fechou o aperto de mão pela metade";
  ::close(meio);
  // The single slot of this address is free again.
  EXPECT_TRUE(vagaVolta(r, "depois"));
}

// A client hello that comes in pieces (its record header split too) is
// waited for and the handshake then goes through.
TEST(Rele, OlaTLSEmPedacos) {
  ReleFilho r(pasta());
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(ctx, TELVO_CA_DEV_DIR "/ca.pem", nullptr);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(ctx);
  BIO *dentro = nullptr, *fora = nullptr;
  ASSERT_EQ(BIO_new_bio_pair(&dentro, 0, &fora, 0), 1);
  SSL_set_bio(ssl, dentro, dentro);
  SSL_set_connect_state(ssl);
  int fd = abrirCru(r);
  auto passar = [&] {  // what OpenSSL wrote goes to the relay
    char b[4096];
    int n;
    while ((n = BIO_read(fora, b, sizeof b)) > 0) ASSERT_EQ(::write(fd, b, n), n);
  };
  ASSERT_EQ(SSL_do_handshake(ssl), -1);
  std::string ola(BIO_ctrl_pending(fora), '\0');
  ASSERT_EQ(BIO_read(fora, ola.data(), static_cast<int>(ola.size())), static_cast<int>(ola.size()));
  for (auto [de, ate] : {std::pair<size_t, size_t>{0, 3}, {3, 100}, {100, ola.size()}}) {
    ASSERT_EQ(::write(fd, ola.data() + de, ate - de), static_cast<ssize_t>(ate - de));
    std::this_thread::sleep_for(150ms);
  }
  while (SSL_do_handshake(ssl) != 1) {
    ASSERT_EQ(SSL_get_error(ssl, -1), SSL_ERROR_WANT_READ);
    passar();
    char b[4096];
    ssize_t n = ::read(fd, b, sizeof b);
    ASSERT_GT(n, 0) << "o relé fechou o aperto de mão";
    ASSERT_EQ(BIO_write(fora, b, static_cast<int>(n)), n);
  }
  EXPECT_TRUE(SSL_is_init_finished(ssl));
  ::close(fd);
  SSL_free(ssl);
  BIO_free(fora);
  SSL_CTX_free(ctx);
}

// Whether `texto` shows in the relay's log within a second.
bool noLog(const ReleFilho& r, const std::string& texto) {
  for (int i = 0; i < 50; i++) {
    if (r.Log().find(texto) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Connects by TCP at once and, only after `atraso`, does TLS and the
// WebSocket upgrade on the agent path, then sends nothing. Gives the time from
// the TCP connect until the relay closed the connection, and whether the
// upgrade went through.
std::pair<std::chrono::milliseconds, bool> fechadaApos(const ReleFilho& r, std::chrono::milliseconds atraso) {
  namespace asio = boost::asio;
  asio::io_context ioc;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(ctx, TELVO_CA_DEV_DIR "/ca.pem", nullptr);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  asio::ip::tcp::socket s(ioc);
  s.connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(r.Porta())});
  auto t0 = Relogio::now();
  std::this_thread::sleep_for(atraso);
  boost::beast::websocket::stream<servidor_rele::TLSLeve> f(std::move(s), ctx, true);
  bool abriu = false;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        boost::system::error_code ec;
        co_await f.next_layer().async_handshake(asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) co_await f.async_handshake("127.0.0.1", "/v1/rele/agente", asio::redirect_error(asio::use_awaitable, ec));
        abriu = !ec;
        boost::beast::flat_buffer b;
        while (!ec) co_await f.async_read(b, asio::redirect_error(asio::use_awaitable, ec));
      },
      asio::detached);
  ioc.run();
  auto passou = std::chrono::duration_cast<std::chrono::milliseconds>(Relogio::now() - t0);
  SSL_CTX_free(ctx);
  return {passou, abriu};
}

// TLS, upgrade and the first message share one deadline, counted from the
// TCP accept: a late upgrade gets only what is left of it.
TEST(Rele, UmPrazoSoDoAceiteAPrimeiraMensagem) {
  ReleFilho r(pasta(), R"("espera_credencial_ms":1500)");
  auto [passou, abriu] = fechadaApos(r, 1000ms);
  EXPECT_TRUE(abriu) << "the upgrade came before the deadline";
  EXPECT_GE(passou, 1400ms);
  EXPECT_LT(passou, 2200ms) << "the deadline started again after the upgrade";
  EXPECT_TRUE(noLog(r, "recusado: agente de 127.0.0.1: a credencial não chegou a tempo")) << r.Log();
}

// A ticket is good only at a relay that serves the address it names, byte
// for byte; elsewhere it is refused (and logged) without being used up.
TEST(Rele, BilheteSoNoReleQueEleNomeia) {
  ReleFilho r(pasta(), R"("enderecos":["wss://127.0.0.1:47443/v1","wss://rele.exemplo/v1"])");
  struct {
    std::string rele;
    bool aceito;
  } casos[] = {
      {"wss://127.0.0.1:47443/v1", true},
      {"wss://rele.exemplo/v1", true},
      {"wss://127.0.0.1:47443/v1/", false},
      {"wss://127.0.0.1:47444/v1", false},
      {"wss://rele.exemplo:443/v1", false},
      {"wss://RELE.exemplo/v1", false},
      {"ws://rele.exemplo/v1", false},
  };
  int i = 0;
  for (const auto& c : casos) {
    std::string sessao = "vinculo-" + std::to_string(i++);
    auto t = tecnico(r, emissor::BilheteDev({.sessao = sessao, .rele = c.rele}));
    auto m = t->Receber();
    ASSERT_TRUE(m.Ok()) << c.rele << ": " << m.Falha().Texto();
    if (c.aceito) {
      EXPECT_EQ(m->Controle, "aguardando") << c.rele << ": " << m->Motivo;
      continue;
    }
    EXPECT_EQ(m->Controle, "erro") << c.rele;
    EXPECT_EQ(m->Motivo, "bilhete recusado: o bilhete é de outro relé (" + comum::Formatar("%q", c.rele) + ")");
    EXPECT_FALSE(t->Receber().Ok()) << c.rele << ": the relay closes after a refusal";
  }
  EXPECT_NE(r.Log().find("recusado: técnico de 127.0.0.1: bilhete recusado: o bilhete é de outro relé "
                         "(\"wss://127.0.0.1:47443/v1/\")"),
            std::string::npos)
      << r.Log();

  // Without the setting a relay serves its own listening address only.
  ReleFilho proprio(pasta(), R"("enderecos":[])");
  auto t = tecnico(proprio, emissor::BilheteDev({.sessao = "proprio", .rele = proprio.Base()}));
  EXPECT_EQ(esperarControle(*t, "aguardando").Motivo, "");
  auto outro = tecnico(proprio, emissor::BilheteDev({.sessao = "outro"}));
  EXPECT_EQ(esperarControle(*outro, "erro").Motivo,
            "bilhete recusado: o bilhete é de outro relé (\"wss://127.0.0.1:47443/v1\")");
  EXPECT_NE(proprio.Log().find("bilhetes aceitos para: " + proprio.Base()), std::string::npos) << proprio.Log();
}

// Out of descriptors the relay stops accepting for a while instead of
// retrying at once: little CPU, one log line, the open pair goes on, and new
// ends are served once descriptors are free again.
TEST(Rele, SemDescritoresPausaOAceiteSemGirar) {
  ReleFilho r(pasta(), R"("espera_credencial_ms":60000,"max_por_endereco":1000)",
              {.arquivos = 24, .arquivosMax = 40});
  // The soft limit is raised to the hard one at start.
  EXPECT_NE(r.Log().find("limite de arquivos abertos: 40"), std::string::npos) << r.Log();
  auto a = agente(r, ola("antes"));
  auto t = tecnico(r, bilhete("antes"));
  esperarControle(*a, "pareado");
  esperarControle(*t, "pareado");

  std::vector<int> crus;
  for (int i = 0; i < 60; i++) crus.push_back(abrirCru(r));
  std::this_thread::sleep_for(300ms);
  const double cpu0 = r.CpuSeg();
  std::this_thread::sleep_for(2000ms);
  const double cpu = r.CpuSeg() - cpu0;
  EXPECT_LT(cpu, 0.3) << "the relay spins on accept";
  std::string log = r.Log();
  size_t primeira = log.find("sem descritores livres");
  ASSERT_NE(primeira, std::string::npos) << log;
  EXPECT_EQ(log.find("sem descritores livres", primeira + 1), std::string::npos) << "one line per episode: " << log;

  // The open pair is served meanwhile.
  ASSERT_FALSE(t->MandarSinal(R"({"sinal":"durante"})"));
  auto m = a->Receber();
  ASSERT_TRUE(m.Ok()) << m.Falha().Texto();
  EXPECT_EQ(m->Sinal, R"({"sinal":"durante"})");

  for (int fd : crus) ::close(fd);
  auto a2 = agente(r, ola("depois"));
  auto t2 = tecnico(r, bilhete("depois"));
  ASSERT_TRUE(a2 && t2);
  esperarControle(*a2, "pareado");
  esperarControle(*t2, "pareado");
}

// Scaled times: the relay pings every 200 ms, the agent gives up after 500 ms
// without a message or ping (60 s in the program).
TEST(Rele, PingMantemOAgenteVivo) {
  ReleFilho comPing(pasta(), R"("intervalo_ping_ms":200,"espera_par_ms":10000)");
  auto o = opcoes(comPing);
  o.prazoLeitura = 500ms;
  auto a = agente(comPing, ola("ping"), o);
  auto recebido = std::async(std::launch::async, [&] { return a->Receber(); });
  // Three read deadlines pass with nothing but pings.
  ASSERT_EQ(recebido.wait_for(1500ms), std::future_status::timeout);
  auto t = tecnico(comPing, bilhete("ping"));
  auto m = recebido.get();
  ASSERT_TRUE(m.Ok()) << m.Falha().Texto();
  EXPECT_EQ(m->Controle, "pareado");
}

TEST(Rele, SemPingOAgenteDesisteNoPrazo) {
  ReleFilho semPing(pasta(), R"("intervalo_ping_ms":20000)");
  auto o = opcoes(semPing);
  o.prazoLeitura = 500ms;
  auto a = agente(semPing, ola("mudo"), o);
  auto inicio = std::chrono::steady_clock::now();
  auto m = a->Receber();
  auto passou = std::chrono::steady_clock::now() - inicio;
  ASSERT_FALSE(m.Ok());
  EXPECT_EQ(m.Falha().Texto(), "o relé passou 500 ms sem mensagem nem ping");
  EXPECT_GE(passou, 450ms);
  EXPECT_FALSE(a->MandarSinal(R"({"sinal":"x"})").Ok());
}

std::string sinalDeTamanho(size_t n) {
  std::string s = R"({"sinal":"candidato","c":")";
  std::string fim = R"("})";
  s.append(n - s.size() - fim.size(), 'x');
  return s + fim;
}

TEST(Rele, LimiteDe4MiB) {
  constexpr size_t k4MiB = 4 * 1024 * 1024;
  {
    // Exactly 4 MiB passes both the relay and the agent; one more byte is
    // refused by the relay, which ends the session.
    ReleFilho r(pasta());
    auto a = agente(r, ola("grande"));
    auto t = tecnico(r, bilhete("grande"));
    esperarControle(*a, "pareado");
    esperarControle(*t, "pareado");
    ASSERT_FALSE(t->MandarSinal(sinalDeTamanho(k4MiB)));
    auto m = a->Receber();
    ASSERT_TRUE(m.Ok()) << m.Falha().Texto();
    EXPECT_EQ(m->Sinal.size(), k4MiB);
    (void)t->MandarSinal(sinalDeTamanho(k4MiB + 1));
    EXPECT_FALSE(a->Receber().Ok());
    EXPECT_FALSE(t->Receber().Ok());
    EXPECT_NE(r.Log().find("recusado: técnico de 127.0.0.1: mensagem acima de 4194304 bytes"),
              std::string::npos);
  }
  {
    // A relay that lets more through: the agent itself refuses 4 MiB + 1.
    ReleFilho r(pasta(), R"("max_mensagem":8388608)");
    auto a = agente(r, ola("grande2"));
    auto t = tecnico(r, bilhete("grande2"));
    esperarControle(*a, "pareado");
    esperarControle(*t, "pareado");
    ASSERT_FALSE(t->MandarSinal(sinalDeTamanho(k4MiB + 1)));
    auto m = a->Receber();
    ASSERT_FALSE(m.Ok());
    EXPECT_EQ(m.Falha().Texto(), "mensagem do relé maior que 4194304 bytes");
  }
}

TEST(Rele, BinarioVazioETextoLongoDemaisParaAPagina) {
  ReleFilho r(pasta());
  auto a = agente(r, ola("vazio"));
  auto t = tecnico(r, bilhete("vazio"));
  esperarControle(*a, "pareado");
  esperarControle(*t, "pareado");
  // The page drops text above 65,536 characters: the relay does not carry
  // it; 65,536 characters (here 2-byte ones) still pass.
  std::string acentos;
  for (int i = 0; i < 65'536 - 20; i++) acentos += "é";
  std::string noLimite = R"({"sinal":"x","c":")" + acentos + R"("})";
  ASSERT_FALSE(a->MandarSinal(sinalDeTamanho(65'537)));
  ASSERT_FALSE(a->MandarSinal(noLimite));
  auto m = t->Receber();
  ASSERT_TRUE(m.Ok());
  EXPECT_EQ(m->Sinal, noLimite);

  ASSERT_FALSE(t->MandarBytes({}));
  auto vazio = a->Receber();
  ASSERT_FALSE(vazio.Ok());
  EXPECT_EQ(vazio.Falha().Texto(), "binário vazio do relé");
}

TEST(Rele, MandarSinalEmParaleloNaoEmbaralha) {
  ReleFilho r(pasta());
  auto a = agente(r, ola("paralelo"));
  auto t = tecnico(r, bilhete("paralelo"));
  esperarControle(*a, "pareado");
  esperarControle(*t, "pareado");
  constexpr int kFios = 6, kPorFio = 150;
  std::vector<std::thread> fios;
  std::atomic<int> falhas{0};
  for (int f = 0; f < kFios; f++) {
    fios.emplace_back([&, f] {
      for (int i = 0; i < kPorFio; i++) {
        // Sizes from a few bytes to ~40 KB, so writes take several frames.
        std::string corpo(static_cast<size_t>((i * 2654435761u + f * 40503u) % 40000), static_cast<char>('a' + f));
        comum::JsonOrdenado j;
        j["sinal"] = "candidato";
        j["fio"] = f;
        j["i"] = i;
        j["c"] = corpo;
        if (a->MandarSinal(comum::EscreverJSON(j))) falhas++;
      }
    });
  }
  std::vector<int> proximo(kFios, 0);
  for (int n = 0; n < kFios * kPorFio; n++) {
    auto m = t->Receber();
    ASSERT_TRUE(m.Ok()) << m.Falha().Texto();
    auto j = comum::LerJSON(m->Sinal);
    ASSERT_TRUE(j.Ok()) << "mensagem embaralhada";
    int f = (*j)["fio"].get<int>(), i = (*j)["i"].get<int>();
    EXPECT_EQ(i, proximo[f]++) << "ordem de um fio";
    const std::string& c = (*j)["c"].get_ref<const std::string&>();
    EXPECT_EQ(c.find_first_not_of(static_cast<char>('a' + f)), std::string::npos);
  }
  for (auto& f : fios) f.join();
  EXPECT_EQ(falhas.load(), 0);
}

TEST(Rele, DiscarCanceladoPeloChamador) {
  // A listener that never answers the TLS handshake.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in e{};
  e.sin_family = AF_INET;
  e.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&e), sizeof e), 0);
  ASSERT_EQ(::listen(s, 4), 0);
  socklen_t tam = sizeof e;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&e), &tam);
  std::string base = "wss://127.0.0.1:" + std::to_string(ntohs(e.sin_port)) + "/v1";
  std::stop_source parar;
  rele::OpcoesDiscar o;
  o.lista = std::vector<std::string>{base};
  o.parar = parar.get_token();
  auto inicio = std::chrono::steady_clock::now();
  std::thread cancelar([&] {
    std::this_thread::sleep_for(200ms);
    parar.request_stop();
  });
  auto c = rele::Discar(base, "x.y", o);
  cancelar.join();
  ::close(s);
  ASSERT_FALSE(c.Ok());
  EXPECT_EQ(c.Falha().Texto(), "discagem do relé cancelada");
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, 5s);
}

}  // namespace
