// The session actions against a stand-in logind on a private dbus-daemon:
// each action calls the right method with the right arguments, and a refusal
// comes back with logind's own words.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "plataforma/acoes_sessao.h"
#include "plataforma/tela.h"

extern char** environ;

namespace {

// A child with its standard output read line by line.
struct Filho {
  pid_t pid = 0;
  int entrada = -1, saida = -1;
  std::string lido;
  explicit Filho(std::vector<std::string> args) {
    int in[2], out[2];
    if (pipe(in) || pipe(out)) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // Without this the child would hold a writer to its own standard input and never see it close.
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawnp may leave pid unspecified on failure; 0 marks that there is no child.
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = 0;
    posix_spawn_file_actions_destroy(&fa);
    // The parent drops the child's ends; while it kept out[1] open, linha would never see end of
    // file.
    close(in[0]);
    close(out[1]);
    entrada = in[1];
    saida = out[0];
  }
  ~Filho() {
    if (entrada >= 0) close(entrada);
    // With pid 0, kill would signal the test's own process group.
    if (pid) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (saida >= 0) close(saida);
  }
  // The next line, or "" after `ms` of silence.
  std::string linha(int ms = 5000) {
    // One read may bring several lines: after "a\nb\n" the first call returns "a" and the next
    // returns "b" from lido without polling. The limit restarts at each poll, and end of file also
    // gives "".
    for (;;) {
      if (auto n = lido.find('\n'); n != std::string::npos) {
        std::string l = lido.substr(0, n);
        lido.erase(0, n + 1);
        return l;
      }
      pollfd p{saida, POLLIN, 0};
      if (poll(&p, 1, ms) <= 0) return "";
      char buf[512];
      ssize_t n = read(saida, buf, sizeof buf);
      if (n <= 0) return "";
      lido.append(buf, n);
    }
  }
};

class Logind : public ::testing::Test {
 protected:
  void subir(std::vector<std::string> extras = {}) {
    barramento_ = std::make_unique<Filho>(std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address"});
    std::string endereco = barramento_->linha();
    ASSERT_FALSE(endereco.empty()) << "dbus-daemon não subiu";
    setenv("DBUS_SYSTEM_BUS_ADDRESS", endereco.c_str(), 1);
    // With no session id in the environment, the lock action has to look its session up by
    // process, which the Travar test expects to see.
    unsetenv("XDG_SESSION_ID");
    unsetenv("XDG_SEAT_PATH");
    std::vector<std::string> args{TELVO_LOGIND_FALSO};
    args.insert(args.end(), extras.begin(), extras.end());
    falso_ = std::make_unique<Filho>(args);
    ASSERT_EQ(falso_->linha(), R"({"evento":"pronto"})");
  }
  std::string chamada() { return falso_->linha(); }
  static std::string metodo(const std::string& m, const std::string& args) {
    return R"({"evento":"chamada","metodo":")" + m + R"(","args":")" + args + R"("})";
  }
  std::unique_ptr<Filho> barramento_, falso_;
  std::unique_ptr<plataforma::AcoesSessao> acoes_ = plataforma::NovasAcoesSessao();
};

TEST_F(Logind, ReiniciarAvisaEAgendaParaDaquiACincoSegundos) {
  subir();
  const long antes = static_cast<long>(std::time(nullptr));
  ASSERT_FALSE(acoes_->Reiniciar());
  EXPECT_EQ(chamada(), metodo("SetWallMessage", "('Telvo: reiniciando a pedido do suporte remoto.', true)"));
  std::string l = chamada();
  ASSERT_NE(l.find(R"("metodo":"ScheduleShutdown","args":"('reboot', uint64 )"), std::string::npos) << l;
  // Skips the 7 characters of "uint64 " to reach the number, which is in microseconds. With antes
  // = 1000, a value of 1005300000 gives 1005, inside the accepted 1005 to 1007; the upper bound
  // leaves two seconds for a slow run.
  long usec = std::stol(l.substr(l.find("uint64 ") + 7));
  EXPECT_GE(usec / 1000000, antes + 5);
  EXPECT_LE(usec / 1000000, antes + 7);
}

TEST_F(Logind, DesligarRecusadoTrazAsPalavrasDoLogind) {
  subir({"--recusar", "poweroff"});
  auto e = acoes_->Desligar();
  EXPECT_EQ(e.Texto(), "o logind recusou desligar: Interactive authentication required.");
  EXPECT_EQ(chamada(), metodo("SetWallMessage", "('Telvo: desligando a pedido do suporte remoto.', true)"));
  EXPECT_NE(chamada().find(R"(('poweroff', uint64 )"), std::string::npos);
}

TEST_F(Logind, TrocarUsuarioAtivaOGreeterDoAssento) {
  subir();
  ASSERT_FALSE(acoes_->TrocarUsuario());
  std::vector<std::string> ms;
  // Collects calls until 300 ms pass in silence. Each line is cut before the quote that closes the
  // method name, which is why the text expected below has no closing quote.
  for (std::string l; !(l = falso_->linha(300)).empty();) ms.push_back(l.substr(0, l.find(R"(","args")")));
  ASSERT_FALSE(ms.empty());
  EXPECT_EQ(ms.back(), R"({"evento":"chamada","metodo":"ActivateSession)");
}

TEST_F(Logind, SemGreeterNemGerenteDeTelaATrocaFalha) {
  subir({"--sem-greeter"});
  EXPECT_EQ(acoes_->TrocarUsuario().Texto(), "esta máquina não tem tela de escolha de usuário disponível");
}

TEST_F(Logind, TravarPedeLockDaSessaoDesteProcesso) {
  subir();
  ASSERT_FALSE(acoes_->Travar());
  EXPECT_NE(chamada().find("GetSessionByPID"), std::string::npos);
  EXPECT_EQ(chamada(), metodo("Lock", "()"));
}

TEST_F(Logind, TravarRecusadoNaoCaiNosBloqueadores) {
  subir({"--recusar", "lock"});
  EXPECT_EQ(acoes_->Travar().Texto(), "o logind recusou travar: Interactive authentication required.");
}

TEST(LogindAusente, SemBarramentoOErroDiz) {
  // No daemon is started here: the socket path does not exist, so connecting itself fails. Only
  // the start of the message is compared, as the rest depends on the bus library.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nao/existe/telvo-bus", 1);
  auto e = plataforma::NovasAcoesSessao()->Reiniciar();
  EXPECT_EQ(e.Texto().rfind("sem barramento do sistema: ", 0), 0u) << e.Texto();
}

}  // namespace
