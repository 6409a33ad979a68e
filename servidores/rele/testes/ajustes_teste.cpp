#include "servidor_rele/ajustes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace {

TEST(Ajustes, ArquivoJSON) {
  auto a = servidor_rele::LerAjustesJSON(
      R"({"ouvir":"0.0.0.0:443","max_por_endereco":4,"espera_par_ms":500,
          "intervalo_ping_ms":100,"aceitar_bilhete_v1":true,"max_mensagem":2048})");
  ASSERT_TRUE(a.Ok()) << a.Falha().Texto();
  EXPECT_EQ(a->ouvir, "0.0.0.0:443");
  EXPECT_EQ(a->maxPorEndereco, 4);
  EXPECT_EQ(a->esperaPar.count(), 500);
  EXPECT_EQ(a->intervaloPing.count(), 100);
  EXPECT_TRUE(a->aceitarBilheteV1);
  EXPECT_EQ(a->maxMensagem, 2048u);
  EXPECT_EQ(a->maxTextoTecnico, 65'536u);  // untouched defaults stay
}

TEST(Ajustes, ErrosClaros) {
  struct {
    const char* json;
    const char* erro;
  } casos[] = {
      {R"({"max_por_enderco":4})", "ajuste desconhecido: \"max_por_enderco\""},
      {R"({"max_por_endereco":0})", "ajuste max_por_endereco: 0 é pequeno demais (mínimo 1)"},
      {R"({"max_mensagem":"4M"})", "ajuste max_mensagem: esperava um número inteiro"},
      {R"({"aceitar_bilhete_v1":1})", "ajuste aceitar_bilhete_v1: esperava true ou false"},
      {"[]", "ajustes do relé: não é um objeto JSON"},
  };
  for (const auto& c : casos) {
    auto a = servidor_rele::LerAjustesJSON(c.json);
    ASSERT_FALSE(a.Ok()) << c.json;
    EXPECT_EQ(a.Falha().Texto(), c.erro);
  }
}

TEST(Ajustes, LinhaDeComandoVenceOArquivo) {
  std::string arq = ::testing::TempDir() + "rele_ajustes.json";
  std::ofstream(arq) << R"({"ouvir":"127.0.0.1:1","cert":"a.pem","chave":"a.key","espera_par_ms":7})";
  auto a = servidor_rele::LerLinhaDeComando({"--config", arq, "--ouvir", "127.0.0.1:0"});
  ASSERT_TRUE(a.Ok()) << a.Falha().Texto();
  EXPECT_EQ(a->ouvir, "127.0.0.1:0");
  EXPECT_EQ(a->cert, "a.pem");
  EXPECT_EQ(a->esperaPar.count(), 7);
  std::remove(arq.c_str());
  EXPECT_FALSE(servidor_rele::LerLinhaDeComando({"--ouvir", "127.0.0.1:0"}).Ok());
  EXPECT_FALSE(servidor_rele::LerLinhaDeComando({"--porta", "1"}).Ok());
  EXPECT_FALSE(servidor_rele::LerLinhaDeComando({"--cert"}).Ok());
}

}  // namespace

namespace {

TEST(Ajustes, EnderecosServidos) {
  auto a = servidor_rele::LerAjustesJSON(R"({"enderecos":["wss://a.exemplo/v1","wss://[::1]:8443/v1"]})");
  ASSERT_TRUE(a.Ok()) << a.Falha().Texto();
  EXPECT_EQ(a->enderecos, (std::vector<std::string>{"wss://a.exemplo/v1", "wss://[::1]:8443/v1"}));
  EXPECT_EQ(servidor_rele::LerAjustesJSON(R"({"enderecos":"wss://a/v1"})").Falha().Texto(),
            "ajuste enderecos: esperava uma lista de textos");
  auto linha = servidor_rele::LerLinhaDeComando(
      {"--cert", "c", "--chave", "k", "--endereco", "wss://x/v1", "--endereco", "wss://y/v1"});
  ASSERT_TRUE(linha.Ok()) << linha.Falha().Texto();
  EXPECT_EQ(linha->enderecos, (std::vector<std::string>{"wss://x/v1", "wss://y/v1"}));

  // The exact form a ticket must match: wss, a host, the path and nothing more.
  struct {
    const char* url;
    const char* porque;  // "" when good
  } casos[] = {
      {"wss://rele.exemplo/v1", ""},
      {"wss://127.0.0.1:47443/v1", ""},
      {"wss://rele.exemplo/v1/", "caminho diferente"},
      {"wss://rele.exemplo", "caminho diferente"},
      {"wss://rele.exemplo/v2", "caminho diferente"},
      {"https://rele.exemplo/v1", "não começa com wss://"},
      {"wss:///v1", "sem o host"},
      {"wss://eu@rele.exemplo/v1", "caractere inválido"},
      {"wss://rele.exemplo/v1?x", "caractere inválido"},
      {"wss://rele exemplo/v1", "caractere inválido"},
  };
  for (const auto& c : casos) {
    auto e = servidor_rele::ConferirEndereco(c.url, "/v1");
    if (*c.porque == '\0') {
      EXPECT_FALSE(e) << c.url << ": " << e.Texto();
      continue;
    }
    ASSERT_TRUE(e) << c.url;
    EXPECT_EQ(e.Texto(), std::string("endereço servido \"") + c.url + "\": " + c.porque +
                             " (esperava wss://host[:porta]/v1)");
  }
}

}  // namespace
