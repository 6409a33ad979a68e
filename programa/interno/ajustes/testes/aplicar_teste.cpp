#include "ajustes/aplicar.h"

#include <gtest/gtest.h>

#include <set>

namespace ajustes {
namespace {

using comum::Json;

struct Caso {
  const char* dados;
  bool distribuivel;
  const char* erro;  // "" = accepted
};

TEST(Aplicar, CadaChaveComSeuTipoESuaEdicao) {
  const Caso casos[] = {
      {R"({"tema":"escuro","idioma":"en","caminho":"rele","qualidade":"otima","cursor":false})", false, ""},
      {R"({"tema":"azul"})", false, "tema: valor desconhecido"},
      {R"({"tema":1})", false, "tema: valor torto"},
      {R"({"cursor":"nao"})", false, "cursor: valor torto"},
      {R"({"atualizacao":"sempre"})", true, "atualizacao: valor desconhecido"},
      {R"({"so_ver":true})", false, "nesta edição quem pode entrar é decidido pelo painel"},
      {R"({"so_ver":"sim"})", true, "so_ver: valor torto"},
      {R"({"so_ver":"sim"})", false, "so_ver: valor torto"},  // the type before the edition
      {R"({"lista_ids":"x"})", false, "nesta edição quem pode entrar é decidido pelo painel"},
      {R"({"descoberta":true})", false, "a descoberta na rede local só existe na edição distribuível"},
      {R"({"aceite":"os_dois"})", false, "nesta edição quem pode entrar é decidido pelo painel"},
      {R"({"aceite":"senha"})", true, "defina a senha permanente antes de escolher \"só com senha\""},
      {R"({"senha_permanente":"x"})", true, "configuração desconhecida: \"senha_permanente\""},
      {R"({"lista_ids":["123456789","123456789","012345678"]})", true, "cada ID da lista tem 9 números"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.dados);
    configuracao cfg;
    comum::Erro e = aplicar(cfg, Json::parse(c.dados), c.distribuivel, false);
    EXPECT_EQ(e ? e.Texto() : "", c.erro);
    if (*c.erro) EXPECT_EQ(cfg, configuracao{}) << "a recusa mudou o registro";
  }
  configuracao cfg;
  ASSERT_FALSE(aplicar(cfg, Json::parse(R"({"lista_ids":["123456789","123456789"],"aceite":"senha","so_ver":true})"),
                       true, true));
  EXPECT_EQ(cfg.lista_ids, std::vector<std::string>{"123456789"});
  EXPECT_EQ(cfg.aceite, "senha");
  EXPECT_TRUE(cfg.so_ver);
}

TEST(Aplicar, ListaDeIDsAte200) {
  Json lista = Json::array();
  for (int i = 0; i < 201; ++i) lista.push_back(std::to_string(100000000 + i));
  EXPECT_EQ(conferirListaIDs(lista).Falha().Texto(), "a lista aceita até 200 IDs");
  lista.erase(lista.end() - 1);
  ASSERT_TRUE(conferirListaIDs(lista).Ok());
  EXPECT_EQ(conferirListaIDs(Json::parse(R"(["123456789", 7])")).Falha().Texto(), "cada ID da lista tem 9 números");
}

TEST(SenhaPermanente, Regras) {
  const std::pair<std::string, const char*> casos[] = {
      {"boa-senha-1", ""},
      {"ção-çãoção", ""},
      {"curta", "a senha permanente precisa ter de 8 a 128 caracteres"},
      {std::string(129, 'a') + "b", "a senha permanente precisa ter de 8 a 128 caracteres"},
      {"\xff\xfe" "abcdefgh", "a senha permanente precisa ter de 8 a 128 caracteres"},
      {"abcd-efgh", "Esse formato é reservado para a senha de uso único"},
      {"ABCD-EFGH", "Esse formato é reservado para a senha de uso único"},
      {"senha\tcom-tab", "a senha permanente tem um caractere inválido"},
      {"aaaaaaaa", "a senha permanente não pode ser um caractere só repetido"},
      {"ééééééééé", "a senha permanente não pode ser um caractere só repetido"},
  };
  for (const auto& [s, erro] : casos) {
    SCOPED_TRACE(s);
    comum::Erro e = conferirSenhaPermanente(s);
    EXPECT_EQ(e ? e.Texto() : "", erro);
  }
}

TEST(SenhaUnica, FormatoEAlfabeto) {
  std::set<std::string> vistas;
  for (int i = 0; i < 300; ++i) {
    auto s = GerarSenhaUnica();
    ASSERT_TRUE(s.Ok());
    ASSERT_EQ(s->size(), 9u);
    EXPECT_EQ((*s)[4], '-');
    EXPECT_EQ(s->find_first_of("01ilo"), std::string::npos) << *s;
    EXPECT_TRUE(EhSenhaUnica(*s));
    vistas.insert(*s);
  }
  EXPECT_GT(vistas.size(), 295u);
  EXPECT_FALSE(EhSenhaUnica("abcd-efg1"));
  EXPECT_FALSE(EhSenhaUnica("abcdefghj"));
  EXPECT_TRUE(EhSenhaUnica("ABCD-2345"));
}

}  // namespace
}  // namespace ajustes
