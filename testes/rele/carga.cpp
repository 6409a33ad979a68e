// telvo-rele-carga: load on the real relay (a telvo-rele child process on
// loopback). Measures, in order:
//   1. connections that have not finished TLS: silent ones, then the same
//      with half a TLS hello sent (the relay's memory per connection);
//   2. N technician/agent pairs opened 16 at a time: time to pair, the
//      relay's memory per held pair (RSS growth / pairs);
//   3. every pair exchanging signals back and forth for a bounded time;
//   4. all pairs closed: the relay's memory afterwards.
//
//   telvo-rele-carga [--pares 1000] [--segundos 10] [--tamanho 300] [--mudas 1000]
//
// Each pair takes two descriptors here and two in the relay: for many pairs
// raise the limit in the shell first (ulimit -n). What cannot be run is said,
// never cut down. Loopback only.
#include <utility>  // before asio: its awaitable needs std::exchange

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "emissor.h"
#include "processo.h"
#include "tls_leve.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using Fluxo = ws::stream<servidor_rele::TLSLeve>;
using Relogio = std::chrono::steady_clock;

struct Par {
  std::unique_ptr<Fluxo> tecnico;
  std::unique_ptr<Fluxo> agente;
};

struct Carga {
  asio::io_context ioc{1};
  SSL_CTX* ctx = nullptr;
  int porta = 0;
  std::vector<Par> pares;
  std::vector<double> msParear;
  int pareados = 0;
  int falhas = 0;
  std::string primeiraFalha;
  long mensagens = 0;
  Relogio::time_point fim;
  std::string sinal;

  void falhou(const std::string& o) {
    if (falhas++ == 0) primeiraFalha = o;
  }

  asio::awaitable<std::unique_ptr<Fluxo>> abrir(std::string caminho, std::string cred) {
    tcp::socket s(ioc);
    co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), porta), asio::use_awaitable);
    auto f = std::make_unique<Fluxo>(std::move(s), ctx, true);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(f->next_layer().native_handle()), "127.0.0.1");
    co_await f->next_layer().async_handshake(asio::use_awaitable);
    f->write_buffer_bytes(512);
    co_await f->async_handshake("127.0.0.1:" + std::to_string(porta), "/v1" + caminho, asio::use_awaitable);
    co_await f->async_write(asio::buffer(cred), asio::use_awaitable);
    co_return f;
  }

  static asio::awaitable<std::string> ler(Fluxo& f) {
    beast::flat_buffer b;
    co_await f.async_read(b, asio::use_awaitable);
    co_return beast::buffers_to_string(b.cdata());
  }

  // Opens pairs [de, ate) one after the other.
  asio::awaitable<void> abrirPares(int de, int ate) {
    for (int i = de; i < ate; i++) {
      std::string sessao = "carga-" + std::to_string(i);
      // Credentials made outside the co_await expressions: GCC 12 destroys
      // temporaries of an awaited full-expression twice.
      emissor::Bilhete dadosBilhete;
      dadosBilhete.sessao = sessao;
      emissor::Ola dadosOla;
      dadosOla.sessao = sessao;
      const std::string bilhete = emissor::BilheteDev(dadosBilhete);
      const std::string ola = emissor::OlaDev(dadosOla);
      auto t0 = Relogio::now();
      try {
        auto t = co_await abrir("/rele/tecnico", bilhete);
        std::string m = co_await ler(*t);
        if (m.find("aguardando") == std::string::npos) throw std::runtime_error(m);
        auto a = co_await abrir("/rele/agente", ola);
        std::string mt = co_await ler(*t);
        std::string ma = co_await ler(*a);
        if (mt.find("pareado") == std::string::npos || ma.find("pareado") == std::string::npos) {
          throw std::runtime_error(mt + " / " + ma);
        }
        msParear.push_back(std::chrono::duration<double, std::milli>(Relogio::now() - t0).count());
        pares[i] = Par{std::move(t), std::move(a)};
        pareados++;
      } catch (const std::exception& e) {
        falhou(e.what());
      }
    }
  }

  // Technician sends, agent answers, until the end of the run.
  asio::awaitable<void> trocar(Par& p) {
    try {
      p.tecnico->text(true);
      p.agente->text(true);
      while (Relogio::now() < fim) {
        co_await p.tecnico->async_write(asio::buffer(sinal), asio::use_awaitable);
        std::string m = co_await ler(*p.agente);
        co_await p.agente->async_write(asio::buffer(m), asio::use_awaitable);
        std::string r = co_await ler(*p.tecnico);
        if (r != sinal) throw std::runtime_error("sinal mudou no caminho");
        mensagens += 2;
      }
    } catch (const std::exception& e) {
      falhou(e.what());
    }
  }
};

// Reads "--nome N": a number in [minimo, maximo], or says why not and ends.
int numero(int argc, char** argv, const char* nome, int padrao, int minimo, int maximo, const char* porque) {
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], nome) != 0) continue;
    char* fim = nullptr;
    long v = i + 1 < argc ? std::strtol(argv[i + 1], &fim, 10) : 0;
    if (i + 1 >= argc || *fim != '\0' || v < minimo || v > maximo) {
      std::fprintf(stderr, "telvo-rele-carga: %s quer um número de %d a %d (%s)\n", nome, minimo, maximo, porque);
      std::exit(2);
    }
    return static_cast<int>(v);
  }
  return padrao;
}

// Raises the soft limit of open files to the hard one (the relay, a child,
// inherits it); gives it.
long limiteDeArquivos() {
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &r);
  ::getrlimit(RLIMIT_NOFILE, &r);
  return r.rlim_cur == RLIM_INFINITY ? 1L << 30 : static_cast<long>(r.rlim_cur);
}

long portasLocais() {
  std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
  long de = 0, ate = 0;
  if (!(f >> de >> ate)) return 1L << 30;
  return ate - de + 1;
}

int sair(const char* formato, long a, long b) {
  std::fprintf(stderr, "telvo-rele-carga: ");
  std::fprintf(stderr, formato, a, b);
  std::fprintf(stderr, "\n");
  return 2;
}

void esperar(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Connects `n` raw TCP sockets to the relay.
std::vector<int> conectarCrus(int porta, int n) {
  std::vector<int> fds;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(porta));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < n; i++) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (fd >= 0) ::close(fd);
      break;
    }
    fds.push_back(fd);
  }
  return fds;
}

}  // namespace

int main(int argc, char** argv) {
  const int nPares = numero(argc, argv, "--pares", 1000, 1, 100'000, "até 100000 por execução");
  const int segundos = numero(argc, argv, "--segundos", 10, 0, 120, "a troca dura no máximo 2 minutos");
  const int tamanho = numero(argc, argv, "--tamanho", 300, 40, 60'000, "um sinal cabe numa mensagem da página");
  const int nMudas = numero(argc, argv, "--mudas", 1000, 0, 100'000, "até 100000 por execução");
  ::signal(SIGPIPE, SIG_IGN);

  // What the run needs: two descriptors per pair here and in the relay, and
  // a local port per connection (all come from 127.0.0.1).
  const long conexoes = std::max<long>(2L * nPares, nMudas);
  const long arquivos = limiteDeArquivos();
  // Descriptors the relay and this tool hold besides the connections.
  constexpr long kProprios = 16;
  if (conexoes + kProprios > arquivos) {
    return sair("%ld conexões pedem mais descritores que o limite de arquivos abertos (%ld, "
                "para o relé e para esta ferramenta): suba o limite no shell da medida (ulimit -n) "
                "ou peça menos pares",
                conexoes, arquivos);
  }
  if (conexoes > portasLocais()) {
    return sair("%ld conexões de 127.0.0.1 pedem mais portas locais do que ip_local_port_range dá (%ld)",
                conexoes, portasLocais());
  }

  const std::string ajustes = "\"max_por_endereco\":" + std::to_string(conexoes + 10) +
                              ",\"max_conexoes\":" + std::to_string(conexoes + 10) +
                              ",\"espera_par_ms\":600000,\"espera_credencial_ms\":600000"
                              // The pairs opened first wait, not reading, while the rest are opened.
                              ",\"intervalo_ping_ms\":600000";

  // 1. Connections that have not finished TLS, on a relay of their own.
  long rssInicioMudas = 0, rssMudas = 0, rssMeioTLS = 0, rssMudasFechadas = 0;
  double cpuParado = 0;
  size_t mudas = 0;
  if (nMudas > 0) {
    ReleFilho rele("/tmp", ajustes);
    esperar(300);
    rssInicioMudas = rele.RssKiB();
    auto fds = conectarCrus(rele.Porta(), nMudas);
    mudas = fds.size();
    esperar(500);
    rssMudas = rele.RssKiB();
    // Half a client hello: a handshake record of 512 bytes of which 6 come.
    const unsigned char metade[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03};
    for (int fd : fds) (void)!::write(fd, metade, sizeof metade);
    esperar(500);
    rssMeioTLS = rele.RssKiB();
    // The relay must sit idle while they wait.
    double cpu0 = rele.CpuSeg();
    esperar(1000);
    cpuParado = rele.CpuSeg() - cpu0;
    for (int fd : fds) ::close(fd);
    esperar(2500);  // the relay sees the closes and gives the memory back
    rssMudasFechadas = rele.RssKiB();
  }

  ReleFilho rele("/tmp", ajustes);
  Carga c;
  c.porta = rele.Porta();
  c.ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(c.ctx, TLS1_2_VERSION);
  SSL_CTX_set_mode(c.ctx, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_verify(c.ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_load_verify_locations(c.ctx, TELVO_CA_DEV_DIR "/ca.pem", nullptr);
  c.pares.resize(nPares);
  c.sinal = R"({"sinal":"candidato","c":")" + std::string(std::max(0, tamanho - 30), 'c') + R"("})";
  esperar(300);

  // 2. Pairs.
  const long rssAntes = rele.RssKiB();
  auto t0 = Relogio::now();
  constexpr int kEmParalelo = 16;
  for (int w = 0; w < kEmParalelo; w++) {
    int de = nPares * w / kEmParalelo, ate = nPares * (w + 1) / kEmParalelo;
    asio::co_spawn(c.ioc, c.abrirPares(de, ate), asio::detached);
  }
  c.ioc.run();
  double segParear = std::chrono::duration<double>(Relogio::now() - t0).count();
  // Let the relay settle: a second after a burst it gives back what the
  // handshakes left freed.
  esperar(1500);
  const long rssPareado = rele.RssKiB();

  // 3. Exchange.
  double segTroca = 0;
  long rssTroca = rssPareado;
  if (segundos > 0) {
    c.ioc.restart();
    c.fim = Relogio::now() + std::chrono::seconds(segundos);
    auto t1 = Relogio::now();
    for (auto& p : c.pares) {
      if (p.tecnico) asio::co_spawn(c.ioc, c.trocar(p), asio::detached);
    }
    c.ioc.run();
    segTroca = std::chrono::duration<double>(Relogio::now() - t1).count();
    rssTroca = rele.RssKiB();
  }

  // 4. All closed.
  // The relay gives its memory back a second after the last close it saw
  // (on a busy machine it may take it a while to see them all).
  c.pares.clear();
  esperar(3000);
  const long rssFechado = rele.RssKiB();
  esperar(7000);
  const long rssFechado10 = rele.RssKiB();

  std::sort(c.msParear.begin(), c.msParear.end());
  auto quantil = [&](double q) {
    return c.msParear.empty() ? 0.0 : c.msParear[std::min(c.msParear.size() - 1, size_t(q * c.msParear.size()))];
  };
  std::printf("limite de arquivos abertos: %ld\n", arquivos);
  if (mudas > 0) {
    std::printf("conexões sem TLS completo:  %zu (relé à parte: %ld KiB no início)\n", mudas, rssInicioMudas);
    std::printf("  mudas:                    %.2f KiB cada\n", double(rssMudas - rssInicioMudas) / mudas);
    std::printf("  com meio olá TLS:         %.2f KiB cada; CPU do relé parado com elas: %.3f s em 1 s\n",
                double(rssMeioTLS - rssInicioMudas) / mudas, cpuParado);
    std::printf("  RSS depois de fechadas:   %ld KiB\n", rssMudasFechadas);
  }
  std::printf("pares pedidos:              %d\n", nPares);
  std::printf("pares mantidos:             %d (em %.1f s; por par: mediana %.0f ms, p99 %.0f ms)\n",
              c.pareados, segParear, quantil(0.5), quantil(0.99));
  std::printf("falhas:                     %d%s%s\n", c.falhas, c.falhas ? " - primeira: " : "",
              c.primeiraFalha.c_str());
  if (segundos > 0) {
    std::printf("mensagens repassadas:       %ld em %.1f s (%d bytes cada), %.0f por segundo\n", c.mensagens,
                segTroca, static_cast<int>(c.sinal.size()), c.mensagens / segTroca);
  }
  std::printf("memória do relé (RSS):      %ld KiB antes, %ld KiB pareado, %ld KiB depois da troca, "
              "com todos fechados %ld KiB 3 s depois, %ld KiB 10 s depois\n", rssAntes, rssPareado, rssTroca,
              rssFechado, rssFechado10);
  if (c.pareados > 0) {
    std::printf("memória por par mantido:    %.1f KiB pareado, %.1f KiB depois da troca\n",
                double(rssPareado - rssAntes) / c.pareados, double(rssTroca - rssAntes) / c.pareados);
  }
  if (c.falhas > 0) {
    // What the relay said about it.
    std::istringstream log(rele.Log());
    int n = 0;
    for (std::string linha; std::getline(log, linha) && n < 5;) {
      if (linha.find("recusado") != std::string::npos || linha.find("descritores") != std::string::npos) {
        std::printf("relé: %s\n", linha.c_str());
        n++;
      }
    }
  }
  rele.Parar();
  SSL_CTX_free(c.ctx);
  return c.falhas == 0 && c.pareados == nPares ? 0 : 1;
}
