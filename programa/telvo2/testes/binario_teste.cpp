// The telvo2 executable itself: bad links end with exit code 1 and the exact
// text on standard error (no display in these runs, so no message box); a
// valid link reaches the page script under TELVO_MOSTRAR_SCRIPT=1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include "config/config.h"
#include "fabrica.h"
#include "link/emitir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace tl = telvo::link;

struct Resultado {
  int codigo = -1;
  std::string saida, erro;
};

std::string lerTudo(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class Telvo2Binario : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tl::teste::ChavesDeDesenvolvimento()) GTEST_SKIP() << "esta compilação não tem as chaves de desenvolvimento";
    base_ = fs::temp_directory_path() / ("telvo2-bin-teste-" + std::to_string(::getpid()));
    fs::remove_all(base_);
    fs::create_directories(base_);
  }
  void TearDown() override { fs::remove_all(base_); }

  // Runs telvo2 with `args`, no display, a private home; `mostrar` sets
  // TELVO_MOSTRAR_SCRIPT=1.
  // `comTela` keeps DISPLAY and calls `enquanto` while the program runs.
  Resultado rodar(const std::vector<std::string>& args, bool mostrar = false, bool comTela = false,
                  const std::function<void(pid_t)>& enquanto = nullptr) {
    std::vector<std::string> env;
    for (char** e = environ; *e; e++) {
      std::string_view v = *e;
      if ((!comTela && v.starts_with("DISPLAY=")) || v.starts_with("WAYLAND_DISPLAY=") ||
          v.starts_with("TELVO_PASTA_BASE=") || v.starts_with("TELVO_MOSTRAR_SCRIPT=") || v.starts_with("XDG_"))
        continue;
      env.emplace_back(v);
    }
    env.push_back("TELVO_PASTA_BASE=" + base_.string());
    if (mostrar) env.push_back("TELVO_MOSTRAR_SCRIPT=1");
    std::vector<char*> envp, argv;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string programa = TELVO2_BINARIO;
    argv.push_back(programa.data());
    std::vector<std::string> copia = args;
    for (auto& a : copia) argv.push_back(a.data());
    argv.push_back(nullptr);

    fs::path saida = base_ / "saida", erro = base_ / "erro";
    pid_t pid = ::fork();
    if (pid == 0) {
      int o = ::open(saida.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(erro.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(o, 1);
      ::dup2(e, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    if (enquanto) enquanto(pid);
    Resultado r;
    int status = 0;
    // Bounded: a box nobody closes must not hang the test run.
    for (int i = 0; i < 200 && ::waitpid(pid, &status, WNOHANG) == 0; i++) ::usleep(50'000);
    if (::waitpid(pid, &status, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    r.codigo = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.saida = lerTudo(saida);
    r.erro = lerTudo(erro);
    return r;
  }

  fs::path base_;
};

TEST_F(Telvo2Binario, LinksRuinsTerminamComOTexto) {
  auto d = tl::teste::DadosValidos(1);
  const std::string bom = tl::teste::LinkDe(d);
  auto comRele = d;
  comRele.Rele += "/";
  auto outra = tl::ParDeDesenvolvimento(config::EhDistribuivel() ? "zav" : "distribuivel");
  // The body changed after signing: modo "mexer" -> "ver".
  auto mudado = d;
  mudado.Modo = "ver";
  const std::string assinatura = bom.substr(bom.find('.'));
  const std::string adulterado =
      std::string(tl::kPrefixoDoLink) + comum::Base64Url(comum::Vista(tl::CorpoDoBilhete(mudado))) + assinatura;
  std::string grande = bom;
  grande.append(5000 - grande.size(), 'A');

  struct {
    const char* nome;
    std::vector<std::string> args;
    std::string texto;
  } casos[] = {
      {"adulterado", {adulterado}, "Bilhete recusado: o bilhete não foi assinado pela Zav"},
      {"grande demais", {grande}, "Link inválido: link grande demais (5000 > 4096)"},
      {"sintaxe", {"zav://sessao/abc"}, "Link inválido: o link deve ser exatamente zav://sessao/<token>"},
      {"rele alheio", {tl::teste::LinkDe(comRele)},
       "Este link aponta para um servidor que não é da Zav. Conexão recusada."},
      {"assinado por outro", {tl::LinkDaSessao(tl::EmitirBilhete(tl::CorpoDoBilhete(d), outra).Valor())},
       "Bilhete recusado: o bilhete não foi assinado pela Zav"},
      {"modo dono ainda ausente", {"zav://dono"}, "Esta versão do Telvo ainda não sabe abrir o modo dono."},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    for (bool mostrar : {false, true}) {
      Resultado r = rodar(c.args, mostrar);
      EXPECT_EQ(r.codigo, 1);
      EXPECT_EQ(r.erro, c.texto + "\n");
      EXPECT_EQ(r.saida, "");
    }
  }
}

TEST_F(Telvo2Binario, LinkValidoMostraOScript) {
  auto d = tl::teste::DadosValidos(1);
  const std::string link = tl::teste::LinkDe(d);
  Resultado r = rodar({link, "--abrir-arquivos"}, true);
  EXPECT_EQ(r.codigo, 0) << r.erro;
  EXPECT_TRUE(r.saida.starts_with("if (location.origin === \"" + config::OrigemPaginas() +
                                  "\" && location.pathname === \"/index.html\") { window.__zav = {\"rele\":\"" +
                                  d.Rele + "\",\"token\":\"" + link.substr(tl::kPrefixoDoLink.size()) + "\","))
      << r.saida;
  EXPECT_NE(r.saida.find("\"abrir_arquivos\":\"sim\"}; }\n"), std::string::npos) << r.saida;

  // Without the debug flag and without a display this run cannot show a
  // window: it must fail, never end as a silent success.
  Resultado semFlag = rodar({link});
  EXPECT_NE(semFlag.codigo, 0);
  EXPECT_NE(semFlag.erro, "");
  EXPECT_EQ(semFlag.saida, "");
}

// With a display the text is shown in a box titled "Telvo"; closing it ends
// the program with exit code 1.
TEST_F(Telvo2Binario, AvisoNumaCaixaComTela) {
  const char* tela = std::getenv("DISPLAY");
  if (!tela || !*tela) GTEST_SKIP() << "sem DISPLAY";
  if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "sem xdotool";
  bool viu = false, fechou = false;
  Resultado r = rodar({"zav://sessao/abc"}, false, true, [&](pid_t pid) {
    // Up to 30 s: Qt starts slowly on a busy machine.
    for (int i = 0; i < 300 && !fechou; i++) {
      // Only this process's box (other tests may show windows on the same display).
      std::string procurar = "xdotool search --pid " + std::to_string(pid) + " --name '^Telvo$' 2>/dev/null";
      FILE* p = ::popen(procurar.c_str(), "r");
      char linha[64] = {};
      while (p && !fechou && std::fgets(linha, sizeof linha, p)) {
        if (linha[0] < '0' || linha[0] > '9') continue;
        viu = true;
        // The box may still be coming up: try each of its windows until a
        // key reaches one.
        std::string fechar =
            "xdotool key --window " + std::string(linha, std::strcspn(linha, "\n")) + " Return 2>/dev/null";
        fechou = std::system(fechar.c_str()) == 0;
      }
      if (p) ::pclose(p);
      if (!fechou) ::usleep(100'000);
    }
  });
  EXPECT_TRUE(viu);
  // Closed by the key: the program ends with 1 (when the key could not be
  // delivered the run was stopped, and only the text is checked).
  if (fechou) {
    EXPECT_EQ(r.codigo, 1);
  }
  EXPECT_TRUE(r.erro.starts_with("Link inválido: o link deve ser exatamente zav://sessao/<token>\n")) << r.erro;
}

}  // namespace
