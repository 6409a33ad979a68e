#include "ajustes/configuracao.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "comum/arquivos.h"

namespace ajustes {
namespace {

namespace fs = std::filesystem;

class ArquivoDeConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    pasta_ = fs::temp_directory_path() / ("telvo-ajustes-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(pasta_);
    fs::create_directories(pasta_);
  }
  void TearDown() override { fs::remove_all(pasta_); }
  fs::path escrever(std::string_view texto) {
    fs::path p = pasta_ / kNomeDoArquivo;
    std::ofstream(p, std::ios::binary) << texto;
    return p;
  }
  fs::path pasta_;
};

TEST_F(ArquivoDeConfig, SemArquivoDaOPadraoSemErro) {
  auto semArquivo = lerConfigDe(pasta_ / kNomeDoArquivo);
  EXPECT_FALSE(semArquivo.erro);
  EXPECT_EQ(semArquivo.valor, configuracao{});
}

// A damaged file is reported (never silently the defaults) and keeps every
// key that read right: the permanent password and the ID list survive a bad
// value elsewhere; a file cut mid-way saves nothing.
TEST_F(ArquivoDeConfig, ArquivoDanificadoEhErroEGuardaOQueLeu) {
  const configuracao padrao;
  for (std::string_view cortado : {"{", "", "[1,2]", "null", R"({"aceite":"senha","lista_ids":["12345)"}) {
    SCOPED_TRACE(cortado);
    auto lido = lerConfigDe(escrever(cortado));
    EXPECT_TRUE(lido.erro.Eh(ErrConfigRuim));
    EXPECT_EQ(lido.valor, padrao);
  }
  auto lido = lerConfigDe(escrever(
      R"({"cursor":"sim","tema":"claro","senha_permanente":"AAEC","so_da_lista":true,"lista_ids":["123456789"]})"));
  EXPECT_TRUE(lido.erro.Eh(ErrConfigRuim));
  EXPECT_TRUE(lido.valor.cursor);  // the bad value keeps its default
  EXPECT_EQ(lido.valor.tema, "claro");
  EXPECT_EQ(lido.valor.senha_permanente, (comum::Bytes{0, 1, 2}));
  EXPECT_TRUE(lido.valor.so_da_lista);
  EXPECT_EQ(lido.valor.lista_ids, std::vector<std::string>{"123456789"});

  for (std::string_view torto : {R"({"lista_ids":["123456789",5]})", R"({"senha_permanente":"@@"})"}) {
    SCOPED_TRACE(torto);
    EXPECT_TRUE(lerConfigDe(escrever(torto)).erro.Eh(ErrConfigRuim));
    EXPECT_EQ(configDeJSON(torto), padrao);
  }
}

TEST_F(ArquivoDeConfig, OutraFalhaDaOPadraoEOErro) {
  fs::create_directories(pasta_ / kNomeDoArquivo);  // a folder where the file should be
  auto lido = lerConfigDe(pasta_ / kNomeDoArquivo);
  EXPECT_TRUE(lido.erro);
  EXPECT_EQ(lido.valor, configuracao{});
}

TEST_F(ArquivoDeConfig, LeituraLeniente) {
  auto lido = lerConfigDe(escrever(R"({"Qualidade":"otima","CURSOR":false,"idioma":"en","desconhecida":{"x":1},
      "caminho":null,"lista_ids":["123456789"],"senha_permanente":"AAEC"})"));
  ASSERT_FALSE(lido.erro);
  EXPECT_EQ(lido.valor.qualidade, "otima");
  EXPECT_FALSE(lido.valor.cursor);
  EXPECT_EQ(lido.valor.idioma, "en");
  EXPECT_EQ(lido.valor.caminho, "auto");
  EXPECT_EQ(lido.valor.tema, "sistema");
  EXPECT_EQ(lido.valor.lista_ids, std::vector<std::string>{"123456789"});
  EXPECT_EQ(lido.valor.senha_permanente, (comum::Bytes{0, 1, 2}));
}

TEST(Normalizar, ValoresForaDoConjunto) {
  configuracao c;
  c.aceite = "senha";  // no permanent password stored
  c.caminho = "RELE";
  c.qualidade = "";
  c.tema = "azul";
  c.idioma = "fr";
  c.atualizacao = "";
  c.normalizar();
  EXPECT_EQ(c.aceite, "aceite");
  EXPECT_EQ(c.caminho, "auto");
  EXPECT_EQ(c.qualidade, "equilibrada");
  EXPECT_EQ(c.tema, "sistema");
  EXPECT_EQ(c.idioma, "sistema");
  EXPECT_EQ(c.atualizacao, "auto");

  configuracao comSenha;
  comSenha.aceite = "senha";
  comSenha.senha_permanente = {1};
  comSenha.caminho = "rele";
  comSenha.atualizacao = "manual";
  comSenha.normalizar();
  EXPECT_EQ(comSenha.aceite, "senha");
  EXPECT_EQ(comSenha.caminho, "rele");
  EXPECT_EQ(comSenha.atualizacao, "manual");
}

TEST(Normalizar, ListaDeIDs) {
  configuracao c;
  c.lista_ids = {"123456789", "012345678", "123456789", "98765432", "987654321", "1234567890"};
  c.normalizar();
  EXPECT_EQ(c.lista_ids, (std::vector<std::string>{"123456789", "987654321"}));

  std::vector<std::string> muitos;
  for (int i = 0; i < 250; i++) muitos.push_back(std::to_string(100000000 + i));
  auto limpa = limparListaIDs(muitos);
  ASSERT_EQ(limpa.size(), 200u);
  EXPECT_EQ(limpa.back(), "100000199");
}

TEST_F(ArquivoDeConfig, GravaELeDeVolta) {
  fs::path arquivo = pasta_ / "sub" / kNomeDoArquivo;
  configuracao c;
  c.qualidade = "velocidade";
  c.cursor = false;
  c.so_ver = true;
  c.lista_ids = {"123456789"};
  c.senha_permanente = {9, 8, 7};
  ASSERT_FALSE(gravarConfigEm(arquivo, c));
  auto lido = lerConfigDe(arquivo);
  ASSERT_FALSE(lido.erro);
  EXPECT_EQ(lido.valor, c);
  struct stat st {};
  ASSERT_EQ(::stat(arquivo.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(arquivo.string() + ".novo"));

  // Members that are false or empty are left out.
  std::string json = paraJSON(configuracao{});
  EXPECT_EQ(json.find("so_ver"), std::string::npos);
  EXPECT_EQ(json.find("lista_ids"), std::string::npos);
  EXPECT_EQ(json.find("atualizacao"), std::string::npos);
  EXPECT_NE(json.find("\n  \"caminho\": \"auto\""), std::string::npos);
}

}  // namespace
}  // namespace ajustes
