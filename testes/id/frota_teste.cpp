// Several ID servers on one PostgreSQL (a private cluster started for this
// binary): the shared state itself, then real telvo-id nodes with the real
// agent and our relay.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "comum/assinador_memoria.h"
#include "comum/codificacao.h"
#include "comum/cripto.h"
#include "comum/json.h"
#include "https/cliente.h"
#include "idfixo/idfixo.h"
#include "nahora/nahora.h"
#include "postgres.h"
#include "processo_id.h"
#include "rele/rele.h"
#include "servidor_id/armazem.h"
#include "servidor_id/estado.h"

namespace {

using comum::Json;
using namespace std::chrono_literals;
using servidor_id::PedidoNaFila;

// The private cluster, started by the first test that needs it (ctest runs
// each test case in a process of its own) and stopped at the end.
teste_id::PostgresPrivado* pg = nullptr;
std::string erroPg;

bool pgPronto() {
  if (!pg) {
    pg = new teste_id::PostgresPrivado();
    erroPg = pg->Iniciar();
  }
  return erroPg.empty();
}

class Ambiente : public ::testing::Environment {
 public:
  void TearDown() override {
    delete pg;
    pg = nullptr;
  }
};
const auto* ambiente = ::testing::AddGlobalTestEnvironment(new Ambiente);

// A database of its own for each test.
std::string novoBanco() {
  static int n = 0;
  std::string nome = "frota" + std::to_string(++n);
  EXPECT_TRUE(pg->CriarBanco(nome));
  return pg->Conexao(nome);
}

#define PRECISA_DO_POSTGRES() \
  if (!pgPronto()) GTEST_SKIP() << erroPg

// What a server hears from the state: the machines it was told about.
struct Ouvido {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> ids;
  int geral = 0;
  bool esperar(const std::string& id, std::chrono::milliseconds ms = 5s) {
    std::unique_lock t(mu);
    return cv.wait_for(t, ms, [&] { return std::count(ids.begin(), ids.end(), id) > 0; });
  }
};
void escutar(servidor_id::Estado& e, Ouvido& o) {
  e.AoAviso(
      [&o](const std::string& id) {
        std::lock_guard t(o.mu);
        o.ids.push_back(id);
        o.cv.notify_all();
      },
      [&o] {
        std::lock_guard t(o.mu);
        o.geral++;
      });
}

// Two servers' views of one state (the same object for the memory one).
void filaEntreServidores(servidor_id::Estado& ea, servidor_id::Estado& eb) {
  Ouvido ouveB;
  escutar(eb, ouveB);

  const int64_t t = 1'700'000'000;
  PedidoNaFila p{0, "123456789", "ola-1", "Ana", t + 60, "", ""};
  ASSERT_FALSE(ea.Enfileirar(p));
  ASSERT_TRUE(ouveB.esperar("123456789")) << "o outro servidor não ouviu o pedido";

  auto tomado = eb.Tomar("123456789", t);
  ASSERT_TRUE(tomado && *tomado);
  EXPECT_EQ((*tomado)->ola, "ola-1");
  EXPECT_EQ((*tomado)->quem, "Ana");
  // Reserved: nobody else takes it while the answer is under way...
  EXPECT_FALSE(*ea.Tomar("123456789", t + 1));
  // ...given back, it is the next poll's on any server.
  ASSERT_FALSE(eb.Devolver(**tomado));
  auto deNovo = ea.Tomar("123456789", t + 1);
  ASSERT_TRUE(deNovo && *deNovo);
  EXPECT_EQ((*deNovo)->n, (*tomado)->n);

  // The server holding it dies (no answer, no give-back): when the
  // reservation runs out, the clean-up offers it again and tells everyone.
  EXPECT_FALSE(*eb.Tomar("123456789", t + 2));
  {
    std::lock_guard l(ouveB.mu);
    ouveB.ids.clear();
  }
  ASSERT_FALSE(ea.Limpar(t + 1 + servidor_id::kReserva, 60));
  ASSERT_TRUE(ouveB.esperar("123456789"));
  auto depois = eb.Tomar("123456789", t + 1 + servidor_id::kReserva);
  ASSERT_TRUE(depois && *depois);
  ASSERT_FALSE(eb.Entregue(**depois));
  EXPECT_FALSE(*ea.Tomar("123456789", t + 100));

  // Expired requests are never handed out; the queue keeps the newest 16.
  for (int i = 0; i < 20; i++)
    ASSERT_FALSE(ea.Enfileirar({0, "987654321", "o" + std::to_string(i), "", t + 5 + i, "", ""}));
  auto primeiro = ea.Tomar("987654321", t + 6);
  ASSERT_TRUE(primeiro && *primeiro);
  EXPECT_EQ((*primeiro)->ola, "o4");  // o0-o3 went for the cap; o4 still good at t+6

  eb.AoAviso({}, {});
}

TEST(EstadoEmMemoria, FilaReservaDevolveEOfereceDeNovo) {
  auto e = servidor_id::NovoEstadoEmMemoria();
  filaEntreServidores(*e, *e);
}

TEST(EstadoPostgres, PedidoDeUmServidorChegaAoOutroEVoltaSeNaoForEntregue) {
  PRECISA_DO_POSTGRES();
  std::string c = novoBanco();
  auto a = servidor_id::AbrirPostgres(c, 2);
  ASSERT_TRUE(a) << a.Falha().Texto();
  auto b = servidor_id::AbrirPostgres(c, 2);  // the schema is there already
  ASSERT_TRUE(b) << b.Falha().Texto();
  filaEntreServidores(*a->estado, *b->estado);
}

void discagemEntreServidores(servidor_id::Estado& ea, servidor_id::Estado& eb) {
  const int64_t t = 1'700'000'000;

  EXPECT_EQ(*eb.Presenca("111111111"), 0);
  ASSERT_FALSE(ea.MarcarPresenca("111111111", t + 25));
  ASSERT_FALSE(eb.MarcarPresenca("111111111", t));  // an older mark keeps the later one
  EXPECT_EQ(*eb.Presenca("111111111"), t + 25);

  ASSERT_FALSE(ea.GravarDiscagem("222222222", "111111111", {"s1", "bilhete-1", t + 60, false}, t));
  auto d = eb.LerDiscagem("222222222", "111111111");
  ASSERT_TRUE(d && *d);
  EXPECT_EQ((*d)->sessao, "s1");
  EXPECT_FALSE((*d)->entregue);
  EXPECT_EQ(eb.DiscagensDesde("222222222", t - 60)->size(), 1u);

  // The hello delivered on server B marks the dial open for server A.
  ASSERT_FALSE(ea.Enfileirar({0, "111111111", "ola", "222222222", t + 60, "222222222", "s1"}));
  auto p = eb.Tomar("111111111", t);
  ASSERT_TRUE(p && *p);
  ASSERT_FALSE(eb.Entregue(**p));
  d = ea.LerDiscagem("222222222", "111111111");
  ASSERT_TRUE(d && *d);
  EXPECT_TRUE((*d)->entregue);
  EXPECT_EQ((*d)->bilhete, "bilhete-1");

  // Clean-up: presence beyond its validity, dials a minute after expiry.
  ASSERT_FALSE(eb.Limpar(t + 200, 60));
  EXPECT_EQ(*ea.Presenca("111111111"), 0);
  EXPECT_FALSE(*ea.LerDiscagem("222222222", "111111111"));
  EXPECT_TRUE(ea.DiscagensDesde("222222222", 0)->empty());
}

TEST(EstadoEmMemoria, DiscagemPresencaERitmo) {
  auto e = servidor_id::NovoEstadoEmMemoria();
  discagemEntreServidores(*e, *e);
}

TEST(EstadoPostgres, DiscagemPresencaERitmoSaoOsMesmosEmTodosOsServidores) {
  PRECISA_DO_POSTGRES();
  std::string c = novoBanco();
  auto a = servidor_id::AbrirPostgres(c, 1);
  auto b = servidor_id::AbrirPostgres(c, 1);
  ASSERT_TRUE(a && b);
  discagemEntreServidores(*a->estado, *b->estado);
}

TEST(EstadoPostgres, EsquemaMaisNovoQueOServidorEhRecusado) {
  PRECISA_DO_POSTGRES();
  std::string c = novoBanco();
  ASSERT_TRUE(servidor_id::AbrirPostgres(c, 1));
  ASSERT_EQ(std::system(("psql -q -d '" + c + "' -c 'UPDATE telvo_esquema SET versao = 99' >/dev/null").c_str()), 0);
  auto r = servidor_id::AbrirPostgres(c, 1);
  ASSERT_FALSE(r);
  EXPECT_NE(r.Falha().Texto().find("mais nova"), std::string::npos) << r.Falha().Texto();
}

// --- real servers ------------------------------------------------------------

// A child process whose standard output lines are kept (JSON per line).
class Filho {
 public:
  Filho(const std::string& bin, const std::vector<std::string>& args) {
    int tubo[2];
    if (pipe(tubo) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(tubo[1], 1);
      close(tubo[0]);
      close(tubo[1]);
      std::vector<char*> v{const_cast<char*>(bin.c_str())};
      for (const auto& a : args) v.push_back(const_cast<char*>(a.c_str()));
      v.push_back(nullptr);
      execv(bin.c_str(), v.data());
      _exit(127);
    }
    close(tubo[1]);
    leitor_ = std::thread([this, fd = tubo[0]] {
      std::string buf;
      char b[4096];
      ssize_t n;
      while ((n = read(fd, b, sizeof b)) > 0) {
        buf.append(b, static_cast<size_t>(n));
        size_t q;
        while ((q = buf.find('\n')) != std::string::npos) {
          std::lock_guard t(mu_);
          linhas_.push_back(buf.substr(0, q));
          buf.erase(0, q + 1);
          cv_.notify_all();
        }
      }
      close(fd);
    });
  }
  ~Filho() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (leitor_.joinable()) leitor_.join();
  }
  // The first line from `desde` on for which `pred` holds (its index in *i).
  std::optional<std::string> Esperar(const std::function<bool(const std::string&)>& pred,
                                     std::chrono::milliseconds ms, size_t desde = 0, size_t* i = nullptr) {
    std::unique_lock t(mu_);
    std::optional<std::string> achada;
    cv_.wait_for(t, ms, [&] {
      for (size_t k = desde; k < linhas_.size(); k++)
        if (pred(linhas_[k])) {
          achada = linhas_[k];
          if (i) *i = k;
          return true;
        }
      return false;
    });
    return achada;
  }
  size_t Linhas() {
    std::lock_guard t(mu_);
    return linhas_.size();
  }

 private:
  pid_t pid_ = -1;
  std::thread leitor_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> linhas_;
};

bool evento(const std::string& linha, const std::string& nome) {
  auto j = comum::LerJSON(linha);
  return j && j->is_object() && comum::CampoTexto(*j, "evento").value_or("") == nome;
}

// The fleet's one address: a TCP forwarder to the node chosen now (what a
// load balancer does). Connections of a node that dies are cut.
class Balanceador {
 public:
  Balanceador() {
    ouvinte_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(ouvinte_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(ouvinte_, 64);
    socklen_t n = sizeof a;
    getsockname(ouvinte_, reinterpret_cast<sockaddr*>(&a), &n);
    porta_ = ntohs(a.sin_port);
    aceitar_ = std::thread([this] {
      for (;;) {
        int c = accept4(ouvinte_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::thread([this, c] { repassar(c, destino_.load()); }).detach();
      }
    });
  }
  ~Balanceador() {
    shutdown(ouvinte_, SHUT_RDWR);
    close(ouvinte_);
    aceitar_.join();
  }
  void Para(int porta) { destino_ = porta; }
  std::string Base() const { return "https://127.0.0.1:" + std::to_string(porta_); }

 private:
  static void repassar(int c, int porta) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(porta));
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      pollfd f[2] = {{c, POLLIN, 0}, {s, POLLIN, 0}};
      char b[16384];
      for (bool vivo = true; vivo;) {
        if (poll(f, 2, 60000) <= 0) break;
        for (int k = 0; k < 2 && vivo; k++) {
          if (!(f[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          ssize_t n = read(f[k].fd, b, sizeof b);
          if (n <= 0 || write(f[1 - k].fd, b, static_cast<size_t>(n)) != n) vivo = false;
        }
      }
    }
    close(s);
    close(c);
  }
  int ouvinte_ = -1;
  int porta_ = 0;
  std::atomic<int> destino_{0};
  std::thread aceitar_;
};

class Frota : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pgPronto()) GTEST_SKIP() << erroPg;
    pasta_ = teste_id::PastaTemporaria();
    std::string segredos = (pasta_ / "segredos.chave").string();  // one for the whole fleet
    conexao_ = novoBanco();
    for (const char* no : {"a", "b"}) {
      nos_.push_back(std::make_unique<teste_id::ProcessoID>(pasta_ / no));
    }
    extras_ = {{"armazem", "postgres"}, {"postgres", conexao_}, {"arquivo_segredos", segredos},
               {"espera_maxima", 25}, {"conexoes_banco", 2}};
  }
  void TearDown() override {
    nos_.clear();
    if (!pasta_.empty()) std::filesystem::remove_all(pasta_);
  }
  bool subir(Json extras = Json::object()) {
    for (auto& [k, v] : extras.items()) extras_[k] = v;
    for (auto& n : nos_)
      if (!n->Iniciar(extras_)) return false;
    return true;
  }

  std::filesystem::path pasta_;
  std::string conexao_;
  Json extras_;
  std::vector<std::unique_ptr<teste_id::ProcessoID>> nos_;
};

std::shared_ptr<comum::AssinadorMemoria> novaChave() { return std::make_shared<comum::AssinadorMemoria>(); }

TEST_F(Frota, DiscagemFeitaNumNoEhVistaNoOutro) {
  ASSERT_TRUE(subir({{"espera_maxima", 1}, {"discagens_por_minuto", 2}}));
  const std::string a = nos_[0]->Base(), b = nos_[1]->Base();
  auto alvo = idfixo::Cliente::Novo({}, a, novaChave());
  ASSERT_TRUE(alvo) << alvo.Falha().Texto();
  // One technician computer reaching both nodes: same key, same ID.
  auto chaveTec = novaChave();
  auto tecB = idfixo::Cliente::Novo({}, b, chaveTec);
  ASSERT_TRUE(tecB) << tecB.Falha().Texto();
  auto tecA = idfixo::Cliente::Novo({}, a, chaveTec);
  ASSERT_TRUE(tecA) << tecA.Falha().Texto();
  ASSERT_EQ((*tecA)->ID(), (*tecB)->ID());
  ASSERT_FALSE((*alvo)->Vivo({}));  // online, as node B sees it

  auto d = (*tecB)->DiscarComEspera({}, (*alvo)->ID(), true);
  ASSERT_TRUE(d) << d.Falha().Texto();
  EXPECT_EQ(d->estado, "enfileirado");
  auto b1 = (*tecA)->Bilhete({}, (*alvo)->ID());
  ASSERT_TRUE(b1) << b1.Falha().Texto();
  EXPECT_EQ(b1->estado, "aguarde");  // node A knows the dial node B made
  // Dialling again through A while it waits issues nothing new.
  ASSERT_EQ((*tecA)->DiscarComEspera({}, (*alvo)->ID(), true)->estado, "enfileirado");
  auto p = (*alvo)->Pedido({});  // the target polls node A
  ASSERT_TRUE(p) << p.Falha().Texto();
  EXPECT_EQ(p->quem, (*tecB)->ID());
  EXPECT_FALSE(p->ola.empty());
  auto vazio = (*alvo)->Pedido({});  // one hello for the one dial
  ASSERT_TRUE(vazio);
  EXPECT_EQ(vazio->ola, "");
  auto bil = (*tecB)->Bilhete({}, (*alvo)->ID());
  ASSERT_TRUE(bil) << bil.Falha().Texto();
  EXPECT_EQ(bil->estado, "aberta");
  EXPECT_FALSE(bil->bilhete.empty());

  // The pace is the fleet's: the second dial through A, the third waits on B.
  ASSERT_EQ((*tecA)->DiscarComEspera({}, (*alvo)->ID(), false)->estado, "enfileirado");
  ASSERT_TRUE((*alvo)->Pedido({}));
  auto terceira = (*tecB)->DiscarComEspera({}, (*alvo)->ID(), false);
  ASSERT_TRUE(terceira);
  EXPECT_EQ(terceira->estado, "espera");
  EXPECT_GT(terceira->segundos, 0);
}

// The panel's request for a maker's-edition session, through `base`.
std::optional<std::string> pedirSessao(const std::string& base, const std::string& maquina,
                                       const comum::Bytes& tecSPKI, std::string* erro) {
  auto http = https::Cliente::Novo(*nahora::TLSDoServidorDoID()).Valor();
  Json corpo{{"maquina", maquina},
             {"modo", "ver"},
             {"quem", "técnico de teste"},
             {"tec_disps", Json::array({{{"chave", comum::Base64(tecSPKI)}}})}};
  auto r = http->Fazer({}, "POST", base + "/v1/admin/sessao",
                       {{"Authorization", std::string("Bearer ") + teste_id::kTokenAdmin},
                        {"Content-Type", "application/json"}},
                       corpo.dump());
  if (!r) {
    *erro = r.Falha().Texto();
    return std::nullopt;
  }
  auto j = comum::LerJSON(r->corpo);
  if (!j) return std::nullopt;
  std::string link = comum::CampoTexto(*j, "link").value_or("");
  const std::string prefixo = "zav://sessao/";
  if (link.rfind(prefixo, 0) != 0) {
    *erro = r->corpo;
    return std::nullopt;
  }
  return link.substr(prefixo.size());
}

// The technician's end at the relay: true once the relay pairs it with the
// agent of the ticket's session.
bool pareado(const std::string& rele, const std::string& bilhete, std::string* erro) {
  rele::OpcoesDiscar o;
  o.lista = std::vector<std::string>{rele};
  o.caminho = "/rele/tecnico";
  o.prazoLeitura = 20s;
  auto c = rele::Discar(rele, bilhete, o);
  if (!c) {
    *erro = c.Falha().Texto();
    return false;
  }
  for (;;) {
    auto m = (*c)->Receber();
    if (!m) {
      *erro = m.Falha().Texto();
      return false;
    }
    if (m->Controle == "pareado") {
      (*c)->Fechar();
      return true;
    }
    if (m->Controle == "erro") {
      *erro = m->Motivo;
      return false;
    }
  }
}

TEST_F(Frota, AgenteNoNoAEhAlcancadoPeloNoBESobreviveAQuedaDeA) {
  // Our relay, on a free port; its address goes into every hello and ticket.
  std::string ca = TELVO_CA_DEV_DIR;
  Filho rele(TELVO_RELE_BINARIO, {"--ouvir", "127.0.0.1:0", "--cert", ca + "/servidor.pem", "--chave",
                                  ca + "/servidor.key"});
  auto ouvindo = rele.Esperar([](const std::string& l) { return l.rfind("ouvindo em", 0) == 0; }, 10s);
  ASSERT_TRUE(ouvindo) << "telvo-rele não subiu";
  std::string url = "wss://" + ouvindo->substr(std::string("ouvindo em ").size()) + "/v1";
  ASSERT_TRUE(subir({{"rele", url}}));
  const std::string b = nos_[1]->Base();

  Balanceador lb;
  lb.Para(nos_[0]->Porta());
  Filho agente(TELVO_AGENTE_BINARIO, {"--base", lb.Base(), "--sem-mesa", "--reles", url});
  auto id = agente.Esperar([](const std::string& l) { return evento(l, "id"); }, 15s);
  ASSERT_TRUE(id) << "o agente não registrou";
  std::string maquina = comum::CampoTexto(*comum::LerJSON(*id), "id").value_or("");
  std::this_thread::sleep_for(1s);  // its long poll is held by node A now

  // 1. A session asked through node B reaches the poll held by node A
  // (through the database's notice: well before that poll's 25 s are over,
  // when the agent would poll again anyway).
  auto tec = comum::ChaveP256::Gerar();
  std::string erro;
  auto inicio = std::chrono::steady_clock::now();
  auto bilhete = pedirSessao(b, maquina, tec.PublicaSPKI(), &erro);
  ASSERT_TRUE(bilhete) << erro;
  ASSERT_TRUE(pareado(url, *bilhete, &erro)) << "o agente não chegou ao relé: " << erro;
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, 15s) << "o pedido esperou a próxima espera do agente";
  size_t fim = 0;
  ASSERT_TRUE(agente.Esperar([](const std::string& l) { return evento(l, "fim"); }, 20s, 0, &fim))
      << "a sessão não terminou";
  std::this_thread::sleep_for(1500ms);  // polling node A again

  // 2. Node A dies mid-poll; the request asked through B meanwhile waits in
  // the database and reaches the agent's next poll, now on node B.
  kill(nos_[0]->Pid(), SIGKILL);
  lb.Para(nos_[1]->Porta());
  bilhete = pedirSessao(b, maquina, tec.PublicaSPKI(), &erro);
  ASSERT_TRUE(bilhete) << erro;
  ASSERT_TRUE(pareado(url, *bilhete, &erro)) << "o pedido pendente se perdeu: " << erro;
  EXPECT_TRUE(agente.Esperar([](const std::string& l) { return evento(l, "fim"); }, 20s, fim + 1));
}

}  // namespace
