/*
 * Tests the settings service on real files in a folder of its own for each test: what the page
 * asks through atender, what lands in the settings file, and what a LeitorAgente on the same
 * service then allows. The fixture sets TELVO_PASTA_BASE before the path is asked for and replaces
 * only the two start-with-session hooks with members that a test can flip. Besides the normal
 * round trip, the tests cover refused changes, a torn write, a seal that does not open and a
 * damaged file.
 */
#include "principal/servico_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "ajustes/aplicar.h"
#include "comum/arquivos.h"
#include "principal/agente.h"

namespace principal {
namespace {

namespace fs = std::filesystem;
using comum::Json;

// The user's own files in a private base folder (TELVO_PASTA_BASE): the real
// settings file, data protection and autostart entry.
class Config : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs apart; leftovers under the same name are removed
    // before the start.
    base_ = fs::temp_directory_path() / ("telvo-principal-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    fs::create_directories(base_);
    ::setenv("TELVO_PASTA_BASE", base_.c_str(), 1);
    // Asked for only after the variable is set, so that the path lies under base_.
    arquivo_ = *ajustes::CaminhoDoArquivo();
  }
  void TearDown() override {
    ::unsetenv("TELVO_PASTA_BASE");
    fs::remove_all(base_);
  }
  // The service of an edition, start-with-session switched in memory.
  servicoConfig servico(bool distribuivel) {
    DepsConfig d = DepsDoSistema();
    // The hooks hold this, so flipping falharInicio_ or instalado_ also acts on a service already
    // built. A failure leaves inicio_ as it was.
    d.inicio = [this](bool sim) {
      if (falharInicio_) return comum::Erro("sem permissão");
      inicio_ = sim;
      return comum::Erro();
    };
    d.podeIniciar = [this] { return instalado_; };
    return servicoConfig(distribuivel, d);
  }
  // For actions that must succeed. A failure is recorded with the action and its error, and an
  // empty object comes back so that the test can go on.
  comum::JsonOrdenado atender(servicoConfig& s, const std::string& acao, const char* dados = "{}",
                              const std::string& senha = "") {
    auto r = s.atender(acao, Json::parse(dados), senha);
    EXPECT_TRUE(r.Ok()) << acao << " " << dados << ": " << (r.Ok() ? "" : r.Falha().Texto());
    return r.Ok() ? *r : comum::JsonOrdenado();
  }
  // Returns the error text; "" means that the action went through.
  std::string erro(servicoConfig& s, const std::string& acao, const char* dados = "{}", const std::string& senha = "") {
    auto r = s.atender(acao, Json::parse(dados), senha);
    return r.Ok() ? "" : r.Falha().Texto();
  }
  // Writes past the service, which is how a test plants a damaged file.
  void escrever(std::string_view texto) {
    fs::create_directories(arquivo_.parent_path());
    std::ofstream(arquivo_, std::ios::binary | std::ios::trunc) << texto;
  }
  // A file that cannot be read gives "", just like an empty one.
  std::string conteudo(const fs::path& p) {
    auto b = comum::LerArquivo(p);
    return b.Ok() ? std::string(comum::Texto(*b)) : "";
  }
  fs::path base_, arquivo_;
  bool inicio_ = false, instalado_ = true, falharInicio_ = false;
};

TEST_F(Config, IdaEVoltaPelaPaginaEPeloArquivo) {
  auto s = servico(true);
  auto e = atender(s, "estado");
  EXPECT_EQ(e["edicao"], "distribuivel");
  EXPECT_EQ(e["aceite"], "aceite");
  EXPECT_EQ(e["so_ver"], false);
  EXPECT_FALSE(e.contains("lista_ids"));
  EXPECT_TRUE(ajustes::EhSenhaUnica(e["senha_unica"].get<std::string>()));

  // The ID is given twice but stored once, as both the file and the next "estado" show.
  atender(s, "gravar", R"({"tema":"escuro","so_ver":true,"lista_ids":["123456789","123456789"],"so_da_lista":true})");
  auto lido = ajustes::lerConfigDe(arquivo_);
  ASSERT_FALSE(lido.erro);
  EXPECT_EQ(lido.valor.tema, "escuro");
  EXPECT_TRUE(lido.valor.so_ver);
  EXPECT_EQ(lido.valor.lista_ids, std::vector<std::string>{"123456789"});
  e = atender(s, "estado");
  EXPECT_EQ(e["tema"], "escuro");
  EXPECT_EQ(e["lista_ids"], Json::parse(R"(["123456789"])"));

  // The agent reads the same file afresh.
  LeitorAgente leitor{s};
  EXPECT_FALSE(leitor.podeMexer());
  // so_ver takes away input only; the permission for files stays.
  EXPECT_FALSE(leitor.permissoesLocais().Entrada);
  EXPECT_TRUE(leitor.permissoesLocais().Arquivos);
  EXPECT_TRUE(leitor.listaPermitida("123456789"));
  EXPECT_FALSE(leitor.listaPermitida("987654321"));

  // A write cut mid-way (the process died while writing ".novo") leaves the
  // file whole; the next write goes through.
  const std::string antes = conteudo(arquivo_);
  std::ofstream(arquivo_.string() + ".novo", std::ios::binary) << antes.substr(0, antes.size() / 2);
  EXPECT_FALSE(ajustes::lerConfigDe(arquivo_).erro);
  EXPECT_TRUE(leitor.listaPermitida("123456789"));
  // Saving a value that is already there gives the same bytes, so the comparison below also shows
  // that nothing of the half-written file was taken over.
  atender(s, "gravar", R"({"tema":"escuro"})");
  EXPECT_EQ(conteudo(arquivo_), antes);
  EXPECT_FALSE(fs::exists(arquivo_.string() + ".novo"));

  // A refused change writes nothing.
  EXPECT_EQ(erro(s, "gravar", R"({"so_ver":"sim"})"), "so_ver: valor torto");
  EXPECT_EQ(erro(s, "pular"), "ação desconhecida: \"pular\"");
  EXPECT_EQ(conteudo(arquivo_), antes);
}

TEST_F(Config, EdicaoDoFabricante) {
  auto s = servico(false);
  auto e = atender(s, "estado");
  EXPECT_EQ(e["edicao"], "zav");
  // This edition leaves the password and access fields out of the reply, and refuses each attempt
  // to change them with its own message.
  EXPECT_FALSE(e.contains("senha_unica"));
  EXPECT_FALSE(e.contains("so_ver"));
  EXPECT_EQ(erro(s, "gravar", R"({"so_ver":true})"), "nesta edição quem pode entrar é decidido pelo painel");
  EXPECT_EQ(erro(s, "nova_senha_unica"), "nesta edição não há senha de uso único");
  EXPECT_EQ(erro(s, "senha_permanente", "{}", "boa-senha-1"), "nesta edição não há senha permanente");
  // False means no error: here the change does nothing instead of failing, and the password stays
  // empty.
  EXPECT_FALSE(s.trocarSenhaUnica());
  EXPECT_EQ(s.senhaUnicaAtual(), "");
}

TEST_F(Config, SenhaPermanenteSeladaEUnicaTrocada) {
  auto s = servico(true);
  // The policy "senha" needs a stored password first, as without one there would be nothing to
  // enter with.
  EXPECT_EQ(erro(s, "gravar", R"({"aceite":"senha"})"), "defina a senha permanente antes de escolher \"só com senha\"");
  auto e = atender(s, "senha_permanente", "{}", "minha senha boa");
  EXPECT_EQ(e["tem_senha_permanente"], true);
  EXPECT_EQ(conteudo(arquivo_).find("minha senha boa"), std::string::npos);  // sealed, never in clear
  EXPECT_EQ(s.abrirSenhaPermanente(), "minha senha boa");
  atender(s, "gravar", R"({"aceite":"senha"})");
  EXPECT_EQ(LeitorAgente{s}.politica(), "senha");

  // Removing it while "só com senha" is on falls back to consent.
  e = atender(s, "senha_permanente", "{}", "");
  EXPECT_EQ(e["tem_senha_permanente"], false);
  EXPECT_EQ(e["aceite"], "aceite");
  EXPECT_EQ(s.abrirSenhaPermanente(), "");

  // A stored password that does not open (another user's seal) is no password.
  ajustes::configuracao c;
  c.aceite = "senha";
  c.senha_permanente = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34};
  // Written past the service, so that the file holds the policy "senha" beside bytes that do not
  // open.
  ASSERT_FALSE(ajustes::gravarConfigEm(arquivo_, c));
  EXPECT_EQ(s.abrirSenhaPermanente(), "");
  e = atender(s, "estado");
  // The reply tells what can be used, not what is stored: the field has bytes, yet no password is
  // reported and the policy shows as "aceite".
  EXPECT_EQ(e["tem_senha_permanente"], false);
  EXPECT_EQ(e["aceite"], "aceite");

  // The one-time password: every change gives a new one, each in its format.
  std::set<std::string> vistas{s.senhaUnicaAtual()};
  for (int i = 0; i < 5; ++i) {
    ASSERT_FALSE(s.trocarSenhaUnica());
    EXPECT_TRUE(vistas.insert(s.senhaUnicaAtual()).second);
  }
  auto nova = atender(s, "nova_senha_unica")["senha_unica"].get<std::string>();
  EXPECT_TRUE(vistas.insert(nova).second);
}

TEST_F(Config, InicioComASessao) {
  auto s = servico(true);
  instalado_ = false;
  EXPECT_EQ(erro(s, "gravar", R"({"iniciar_com_windows":true})"), "instale o Telvo para abrir com o Windows");
  // The refusal comes before any write, so the settings file was not even created.
  EXPECT_FALSE(fs::exists(arquivo_));
  instalado_ = true;
  falharInicio_ = true;
  // The error of the hook is appended to the message, so the user sees the cause.
  EXPECT_EQ(erro(s, "gravar", R"({"iniciar_com_windows":true})"), "não consegui mudar o início do Windows: sem permissão");
  falharInicio_ = false;
  EXPECT_EQ(atender(s, "gravar", R"({"iniciar_com_windows":true})")["iniciar_com_windows"], true);
  EXPECT_TRUE(inicio_);
  // The write fails (a folder where the file goes): the switch goes back.
  fs::remove(arquivo_);
  // A save goes through ".novo" first, so a folder of that name makes the write fail.
  fs::create_directories(arquivo_.string() + ".novo");
  EXPECT_NE(erro(s, "gravar", R"({"iniciar_com_windows":false})"), "");
  EXPECT_TRUE(inicio_);

  // The XDG entry itself.
  ASSERT_FALSE(ligarInicioAutomatico("/opt/telvo dev/telvo2", true));
  const fs::path entrada = base_ / ".config" / "autostart" / "telvo2.desktop";
  const std::string texto = conteudo(entrada);
  // The path has a space, so the Exec value has to be in quotes to stay one argument.
  EXPECT_NE(texto.find("Exec=\"/opt/telvo dev/telvo2\"\n"), std::string::npos) << texto;
  EXPECT_NE(texto.find("[Desktop Entry]"), std::string::npos);
  ASSERT_FALSE(ligarInicioAutomatico("/opt/telvo dev/telvo2", false));
  EXPECT_FALSE(fs::exists(entrada));
  // True means an error here: a relative program path is refused.
  EXPECT_TRUE(ligarInicioAutomatico("relativo/telvo2", true));
}

// A damaged file: the agent applies safe values, the page is told, the file
// stays untouched until the user saves; then it is kept as config.json.ruim
// and the new file keeps what could be read (password, ID list).
TEST_F(Config, ArquivoDanificado) {
  auto s = servico(true);
  atender(s, "senha_permanente", "{}", "minha senha boa");
  atender(s, "gravar", R"({"so_da_lista":true,"lista_ids":["123456789"],"aceite":"os_dois"})");
  std::string bom = conteudo(arquivo_);
  // Replaces everything from "cursor" up to "tema" with one field of an unusable value. This
  // relies on cursor standing before tema in the saved text; the rest stays readable.
  const std::string danificado = bom.substr(0, bom.find("\"cursor\"")) + "\"cursor\": \"talvez\",\n" +
                                 bom.substr(bom.find("\"tema\""));
  escrever(danificado);

  LeitorAgente leitor{s};
  EXPECT_FALSE(leitor.podeMexer());
  EXPECT_EQ(leitor.permissoesLocais(), agente::Permissoes{});
  // The ID is on the saved list, but while the file is damaged the list lets nobody in.
  EXPECT_FALSE(leitor.listaPermitida("123456789"));
  EXPECT_EQ(leitor.politica(), "aceite");
  EXPECT_EQ(s.abrirSenhaPermanente(), "");

  auto e = atender(s, "estado");
  ASSERT_TRUE(e.contains("aviso_config"));
  EXPECT_NE(e["aviso_config"].get<std::string>().find("config.json.ruim"), std::string::npos);
  // The page is told that a password could be read, although abrirSenhaPermanente hands out none
  // until the file is saved again.
  EXPECT_EQ(e["tem_senha_permanente"], true);
  // Asking for the state must not repair or rewrite anything.
  EXPECT_EQ(conteudo(arquivo_), danificado);

  e = atender(s, "gravar", R"({"tema":"claro"})");
  EXPECT_FALSE(e.contains("aviso_config"));
  EXPECT_EQ(conteudo(arquivo_.string() + ".ruim"), danificado);
  EXPECT_EQ(s.abrirSenhaPermanente(), "minha senha boa");
  // The reader built before the repair sees the new file, and the list, password and policy are
  // those saved before the damage.
  EXPECT_TRUE(leitor.listaPermitida("123456789"));
  EXPECT_FALSE(leitor.listaPermitida("987654321"));
  EXPECT_EQ(leitor.politica(), "os_dois");

  // A file cut mid-way saves nothing, and is kept the same way.
  escrever(bom.substr(0, bom.size() / 2));
  EXPECT_EQ(leitor.politica(), "aceite");
  EXPECT_FALSE(leitor.listaPermitida("123456789"));
  e = atender(s, "estado");
  EXPECT_TRUE(e.contains("aviso_config"));
  // Unlike the case above, nothing could be read from the cut file, so the password is gone as
  // well.
  EXPECT_EQ(e["tem_senha_permanente"], false);
}

}  // namespace
}  // namespace principal
