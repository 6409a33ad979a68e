#include "gravacao/gravador.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "comum/codificacao.h"
#include "comum/json.h"

namespace gravacao {
namespace {

namespace fs = std::filesystem;

std::chrono::system_clock::time_point quando() {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 9;
  t.tm_mday = 2;
  t.tm_hour = 15;
  t.tm_min = 48;
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

TEST(NomeSugerido, SoLetrasDigitosPontoSublinhadoEHifen) {
  struct Caso {
    std::string maquina, esperado;
  };
  const Caso casos[] = {
      {"PC da Recepção", "sessao-PC-da-Recep-o-2026-10-02_15-48.webm"},
      {"123 456 789", "sessao-123-456-789-2026-10-02_15-48.webm"},
      {"..--caixa_2.--", "sessao-caixa_2-2026-10-02_15-48.webm"},
      {"", "sessao-maquina-2026-10-02_15-48.webm"},
      {"ããã", "sessao-maquina-2026-10-02_15-48.webm"},
      {"../../etc/passwd", "sessao-etc-passwd-2026-10-02_15-48.webm"},
      {std::string(60, 'a'), "sessao-" + std::string(40, 'a') + "-2026-10-02_15-48.webm"},
  };
  for (const auto& c : casos) EXPECT_EQ(nomeSugeridoDaGravacao(c.maquina, quando()), c.esperado) << c.maquina;
}

TEST(NomeSugerido, ExtensaoWebm) {
  EXPECT_EQ(comExtensaoWebm("/v/sessao"), "/v/sessao.webm");
  EXPECT_EQ(comExtensaoWebm("/v/sessao.WEBM"), "/v/sessao.WEBM");
  EXPECT_EQ(comExtensaoWebm("/v/sessao.mp4"), "/v/sessao.mp4.webm");
  EXPECT_EQ(comExtensaoWebm("/v.d/sessao"), "/v.d/sessao.webm");
}

class GravadorTeste : public ::testing::Test {
 protected:
  void SetUp() override {
    pasta = fs::temp_directory_path() / ("telvo-gravador-" + std::to_string(::getpid()));
    fs::create_directories(pasta);
  }
  void TearDown() override { fs::remove_all(pasta); }

  Gravador novo(std::string escolhido) {
    return Gravador([this, escolhido](const std::string& sugestao) -> comum::Resultado<std::string> {
      sugerido = sugestao;
      return escolhido.empty() ? std::string() : (pasta / escolhido).string();
    }, {}, {}, quando);
  }
  static comum::Json json(const comum::Resultado<std::string>& r) {
    EXPECT_TRUE(r.Ok()) << (r.Ok() ? "" : r.Falha().Texto());
    return r.Ok() ? *comum::LerJSON(*r) : comum::Json();
  }
  static std::string erro(const comum::Resultado<std::string>& r) { return r.Ok() ? "" : r.Falha().Texto(); }
  static PedidoGravacao pedaco(int64_t n, std::string_view bytes) {
    return {"pedaco", "", n, comum::Base64(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))};
  }
  std::string conteudo(const std::string& nome) {
    std::ifstream f(pasta / nome, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  fs::path pasta;
  std::string sugerido;
};

TEST_F(GravadorTeste, AbreEscrevePedacosEmOrdemEFecha) {
  auto g = novo("gravacao");
  auto a = json(g.atender({"abrir", "Caixa 2"}));
  EXPECT_EQ(sugerido, "sessao-Caixa-2-2026-10-02_15-48.webm");
  EXPECT_EQ(a["nome"], "gravacao.webm");
  struct stat st{};
  ASSERT_EQ(::stat((pasta / "gravacao.webm").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(erro(g.atender({"abrir", "x"})), "já há uma gravação em curso");
  EXPECT_EQ(json(g.atender(pedaco(1, "abc")))["bytes"], 3);
  EXPECT_EQ(erro(g.atender(pedaco(3, "x"))), "pedaço fora de ordem (veio 3, esperava 2)");
  EXPECT_EQ(json(g.atender(pedaco(2, "defg")))["bytes"], 7);
  auto f = json(g.atender({"fechar"}));
  EXPECT_EQ(f["nome"], "gravacao.webm");
  EXPECT_EQ(f["bytes"], 7);
  EXPECT_EQ(conteudo("gravacao.webm"), "abcdefg");
  EXPECT_EQ(json(g.atender({"fechar"})), comum::Json::object());
  EXPECT_EQ(erro(g.atender(pedaco(1, "a"))), "não há gravação aberta");
}

TEST_F(GravadorTeste, PedacosTortosSaoRecusados) {
  auto g = novo("g.webm");
  json(g.atender({"abrir", "m"}));
  const std::string grande(kMaximoPedaco + 1, 'x');
  for (const auto& p : {PedidoGravacao{"pedaco", "", 1, ""}, PedidoGravacao{"pedaco", "", 1, "não é base64!"},
                        pedaco(1, grande)}) {
    EXPECT_EQ(erro(g.atender(p)), "pedaço da gravação torto");
  }
  EXPECT_EQ(json(g.atender(pedaco(1, std::string(kMaximoPedaco, 'y'))))["bytes"], static_cast<int64_t>(kMaximoPedaco));
}

TEST_F(GravadorTeste, CancelarDescartarEFalhas) {
  auto cancelado = novo("");
  EXPECT_EQ(json(cancelado.atender({"abrir", "m"})), comum::Json({{"cancelado", true}}));
  EXPECT_EQ(erro(cancelado.atender(pedaco(1, "a"))), "não há gravação aberta");

  auto g = novo("descartada.webm");
  json(g.atender({"abrir", "m"}));
  json(g.atender(pedaco(1, "abc")));
  EXPECT_EQ(json(g.atender({"descartar"})), comum::Json::object());
  EXPECT_FALSE(fs::exists(pasta / "descartada.webm"));
  EXPECT_EQ(erro(g.atender({"dançar"})), "ação da gravação desconhecida: \"dançar\"");

  auto semPasta = novo("nao/existe.webm");
  EXPECT_EQ(erro(semPasta.atender({"abrir", "m"})).rfind("não consegui criar o arquivo: ", 0), 0u);
  Gravador dialogoFalhou([](const std::string&) -> comum::Resultado<std::string> { return comum::Erro("sem janela"); });
  EXPECT_EQ(erro(dialogoFalhou.atender({"abrir", "m"})), "sem janela");
}

}  // namespace
}  // namespace gravacao
