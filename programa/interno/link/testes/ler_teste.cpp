// Ler: every numbered failure, with the exact texts, and what it reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "comum/codificacao.h"
#include "fabrica.h"
#include "link/bilhete.h"
#include "link/emitir.h"

namespace telvo::link {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Replaces every "@R" in a body template with the first listed relay.
std::string comRele(std::string modelo) {
  const std::string rele = Lista().at(0);
  for (size_t p; (p = modelo.find("@R")) != std::string::npos;) modelo.replace(p, 2, rele);
  return modelo;
}

const std::string kAssinatura64 = comum::Base64Url(comum::Bytes(64, 7));

std::string linkSemAssinar(std::string_view corpo) {
  return std::string(kPrefixoDoLink) + comum::Base64Url(comum::Vista(corpo)) + "." + kAssinatura64;
}

struct Caso {
  const char* nome;
  std::string link;
  std::string esperado;  // exact text, or a prefix when `prefixo`
  bool prefixo = false;
};

std::vector<Caso> casosDeFalha() {
  const std::string bom = R"({"v":1,"rele":"@R","sessao":"s","maquina":"m","modo":"ver"})";
  auto corpo = [](const std::string& c) { return linkSemAssinar(comRele(c)); };
  std::string corpoBom = comum::Base64Url(comum::Vista(comRele(bom)));
  return {
      // 2. syntax
      {"sem ponto", "zav://sessao/abc", "o link deve ser exatamente zav://sessao/<token>"},
      {"dois pontos", "zav://sessao/a.b.c", "o link deve ser exatamente zav://sessao/<token>"},
      {"esquema em maiusculas", "ZAV://sessao/a.b", "o link deve ser exatamente zav://sessao/<token>"},
      {"quebra de linha no fim", "zav://sessao/a.b\n", "o link deve ser exatamente zav://sessao/<token>"},
      {"preenchimento", "zav://sessao/YQ==." + kAssinatura64, "o link deve ser exatamente zav://sessao/<token>"},
      {"corpo vazio", "zav://sessao/." + kAssinatura64, "o link deve ser exatamente zav://sessao/<token>"},
      {"registro sem barra", "zav://registro", "o link deve ser exatamente zav://sessao/<token>"},
      // 3, 4. base64url
      {"corpo base64 torto", "zav://sessao/A." + kAssinatura64, "corpo do token não é base64url: ", true},
      {"assinatura base64 torta", "zav://sessao/" + corpoBom + ".A", "assinatura não é base64url: ", true},
      // 5. signature length, before the body is read
      {"assinatura 63", "zav://sessao/e30." + comum::Base64Url(comum::Bytes(63, 1)),
       "assinatura com 63 bytes (esperado 64)"},
      {"assinatura 65", "zav://sessao/e30." + comum::Base64Url(comum::Bytes(65, 1)),
       "assinatura com 65 bytes (esperado 64)"},
      // 6. strict key check
      {"V maiusculo", corpo(R"({"V":1,"rele":"@R","sessao":"s","maquina":"m","modo":"ver"})"),
       "corpo do token: chave fora do formato: \"V\""},
      {"modo duas vezes", corpo(R"({"v":1,"rele":"@R","sessao":"s","maquina":"m","modo":"ver","modo":"mexer"})"),
       "corpo do token: chave repetida: \"modo\""},
      {"chave escapada repetida", corpo(R"({"v":1,"\u0076":2,"rele":"@R","sessao":"s","maquina":"m","modo":"ver"})"),
       "corpo do token: chave repetida: \"v\""},
      {"chave longa", corpo(R"({"abcdefghijklmnopqrstuvwxyzabcdefg":1})"),
       "corpo do token: chave fora do formato: \"abcdefghijklmnopqrstuvwxyzabcdefg\""},
      {"chave vazia", corpo(R"({"":1})"), "corpo do token: chave fora do formato: \"\""},
      {"segundo objeto", corpo(bom + "{}"), "corpo do token: sobra texto depois do objeto JSON"},
      {"texto depois", corpo(bom + " x"), "corpo do token: sobra texto depois do objeto JSON"},
      {"lista", corpo("[1]"), "corpo do token: não é um objeto JSON"},
      {"texto solto", corpo("\"a\""), "corpo do token: não é um objeto JSON"},
      {"nao e json", corpo("x"), "corpo do token: não é JSON: ", true},
      {"chave numero", corpo("{1:2}"), "corpo do token: chave que não é texto"},
      {"mal fechado", corpo(R"({"v":1])"), "corpo do token: objeto JSON mal fechado"},
      {"sem fim", corpo(R"({"v":1)"), "corpo do token: JSON quebrado: ", true},
      {"virgula sobrando", corpo(R"({"v":1,})"), "corpo do token: JSON quebrado: ", true},
      {"valor quebrado", corpo(R"({"v":tru})"), "corpo do token: valor de \"v\" quebrado: ", true},
      {"valor aninhado quebrado", corpo(R"({"tec_disps":[{"imp":1,}]})"),
       "corpo do token: valor de \"tec_disps\" quebrado: ", true},
      {"sem dois-pontos", corpo(R"({"v" 1})"), "corpo do token: valor de \"v\" quebrado: ", true},
      {"controle num texto", corpo("{\"sessao\":\"a\tb\"}"), "corpo do token: valor de \"sessao\" quebrado: ", true},
      {"utf8 invalido", corpo("{\"sessao\":\"\xff\"}"), "corpo do token: valor de \"sessao\" quebrado: ", true},
      // The key check refuses what the JSON reader refuses (found by fuzzing).
      {"nulo depois", corpo(bom + std::string(1, '\0') + "{}"), "corpo do token: sobra texto depois do objeto JSON"},
      {"numero alem do double", corpo(R"({"v":1e999})"), "corpo do token: valor de \"v\" quebrado: número fora do alcance", true},
      {"65 niveis", corpo("{\"a\":" + std::string(64, '[') + std::string(64, ']') + "}"),
       "corpo do token: valor de \"a\" quebrado: aninhamento fundo demais", true},
      // 7. types
      {"v texto", corpo(R"({"v":"1","rele":"@R","sessao":"s","maquina":"m","modo":"ver"})"),
       "corpo do token não é o JSON esperado: ", true},
      {"v fracionario", corpo(R"({"v":1.0,"rele":"@R","sessao":"s","maquina":"m","modo":"ver"})"),
       "corpo do token não é o JSON esperado: ", true},
      {"rele numero", corpo(R"({"v":1,"rele":5,"sessao":"s","maquina":"m","modo":"ver"})"),
       "corpo do token não é o JSON esperado: ", true},
      {"tec_disps objeto", corpo(R"({"v":2,"rele":"@R","sessao":"s","maquina":"m","modo":"ver","tec_disps":{}})"),
       "corpo do token não é o JSON esperado: ", true},
      // 8 to 12. fields
      {"versao 3", corpo(R"({"v":3,"rele":"@R","sessao":"s","maquina":"m","modo":"ver"})"),
       "versão de bilhete 3 não suportada"},
      {"versao enorme", corpo(R"({"v":-9223372036854775808,"rele":"@R","sessao":"s","maquina":"m","modo":"ver"})"),
       "versão de bilhete -9223372036854775808 não suportada"},
      {"versao acima de 64 bits", corpo(R"({"v":9223372036854775808,"rele":"@R","sessao":"s","maquina":"m","modo":"ver"})"),
       "corpo do token não é o JSON esperado: ", true},
      {"sem versao", corpo(R"({"rele":"@R","sessao":"s","maquina":"m","modo":"ver"})"),
       "versão de bilhete 0 não suportada"},
      {"sem rele", corpo(R"({"v":1,"rele":"","sessao":"s","maquina":"m","modo":"ver"})"), "token sem o campo rele"},
      {"modo estranho", corpo(R"({"v":1,"rele":"@R","sessao":"s","maquina":"m","modo":"Ver\n"})"),
       "modo inválido: \"Ver\\n\""},
      {"sem modo", corpo(R"({"v":1,"rele":"@R","sessao":"s","maquina":"m"})"), "modo inválido: \"\""},
      {"maquina com espaco", corpo(R"({"v":1,"rele":"@R","sessao":"s","maquina":"a b","modo":"ver"})"),
       "id de máquina fora do formato do contrato: \"a b\""},
      {"maquina 65", corpo(R"({"v":1,"rele":"@R","sessao":"s","maquina":")" + std::string(65, 'm') +
                           R"(","modo":"ver"})"),
       "id de máquina fora do formato do contrato: \"" + std::string(65, 'm') + "\""},
      {"sessao vazia", corpo(R"({"v":1,"rele":"@R","sessao":"","maquina":"m","modo":"ver"})"),
       "sessao em branco, grande demais ou com caractere de controle"},
      {"sessao 65", corpo(R"({"v":1,"rele":"@R","sessao":")" + std::string(65, 's') + R"(","maquina":"m","modo":"ver"})"),
       "sessao em branco, grande demais ou com caractere de controle"},
      {"sessao com DEL", corpo(R"({"v":1,"rele":"@R","sessao":"a\u007f","maquina":"m","modo":"ver"})"),
       "sessao em branco, grande demais ou com caractere de controle"},
      {"sessao com C1", corpo(R"({"v":1,"rele":"@R","sessao":"a\u0085","maquina":"m","modo":"ver"})"),
       "sessao em branco, grande demais ou com caractere de controle"},
      {"sessao com NUL", corpo(R"({"v":1,"rele":"@R","sessao":"a\u0000","maquina":"m","modo":"ver"})"),
       "sessao em branco, grande demais ou com caractere de controle"},
  };
}

TEST(Ler, CadaFalhaComSeuTexto) {
  for (const Caso& c : casosDeFalha()) {
    SCOPED_TRACE(c.nome);
    auto b = Ler(c.link);
    ASSERT_FALSE(b.Ok());
    if (c.prefixo) {
      EXPECT_THAT(b.Falha().Texto(), StartsWith(c.esperado));
      EXPECT_GT(b.Falha().Texto().size(), c.esperado.size());  // the wrapped text follows
    } else {
      EXPECT_EQ(b.Falha().Texto(), c.esperado);
    }
  }
}

// A link of exactly 4,096 bytes is read; one more byte is refused by size
// before anything else.
TEST(Ler, LimiteDeTamanho) {
  auto d = teste::DadosValidos(1);
  d.Extras["preenche"] = "";
  std::string link = teste::LinkDe(d);
  ASSERT_LT(link.size(), 4096u);
  // Pad the body until the link has 4,096 bytes exactly.
  const size_t perto = (4096 - link.size()) * 3 / 4 - 4;
  for (size_t n = perto; link.size() < 4096; n++) {
    d.Extras["preenche"] = std::string(n, 'x');
    link = teste::LinkDe(d);
  }
  ASSERT_EQ(link.size(), 4096u);
  auto b = Ler(link);
  ASSERT_TRUE(b.Ok()) << b.Falha().Texto();
  EXPECT_EQ(b->Sessao, "sessao-1");

  auto grande = Ler(link + "A");
  ASSERT_FALSE(grande.Ok());
  EXPECT_EQ(grande.Falha().Texto(), "link grande demais (4097 > 4096)");
  EXPECT_EQ(Ler(std::string(100000, 'z')).Falha().Texto(), "link grande demais (100000 > 4096)");
}

TEST(Ler, LeOsCamposDaVersao2) {
  auto d = teste::DadosValidos(2);
  d.Extras["stun_turn"] = "turn:x";  // other keys pass the key check and are ignored
  std::string link = teste::LinkDe(d);
  auto b = Ler(link);
  ASSERT_TRUE(b.Ok()) << b.Falha().Texto();
  EXPECT_EQ(b->V, 2);
  EXPECT_EQ(b->Rele, d.Rele);
  EXPECT_EQ(b->Token, link.substr(kPrefixoDoLink.size()));
  EXPECT_EQ(b->Sessao, d.Sessao);
  EXPECT_EQ(b->Maquina, d.Maquina);
  EXPECT_EQ(b->Modo, "mexer");
  EXPECT_EQ(b->AgenteChave, d.AgenteChave);
  EXPECT_EQ(b->AgenteImp, d.AgenteImp);
  ASSERT_EQ(b->TecDisps.size(), 2u);
  EXPECT_EQ(b->TecDisps[1].Imp, d.TecDisps[1].Imp);
  EXPECT_EQ(b->TecDisps[1].Chave, d.TecDisps[1].Chave);
  EXPECT_EQ(b->Assinatura().size(), 64u);
  EXPECT_EQ(comum::Texto(b->Corpo()), CorpoDoBilhete(d));
}

TEST(Ler, Versao1IgnoraOsCamposDaVersao2) {
  auto d = teste::DadosValidos(1);
  std::string corpo = CorpoDoBilhete(d);
  corpo.replace(corpo.find("\"v\":2"), 5, "\"v\":1");
  auto b = Ler(linkSemAssinar(corpo + " \n\t\r"));  // trailing white space is fine
  ASSERT_TRUE(b.Ok()) << b.Falha().Texto();
  EXPECT_EQ(b->V, 1);
  EXPECT_EQ(b->AgenteChave, "");
  EXPECT_EQ(b->AgenteImp, "");
  EXPECT_TRUE(b->TecDisps.empty());
}

TEST(Ler, AceitaLimitesDosCampos) {
  for (std::string sessao : {std::string(64, 's'), std::string("sessão ✓"), std::string("a\u00a0b")}) {
    SCOPED_TRACE(sessao);
    auto d = teste::DadosValidos(1);
    d.Sessao = sessao;
    d.Maquina = std::string(64, 'M');
    d.Modo = "ver";
    auto b = Ler(teste::LinkDe(d));
    ASSERT_TRUE(b.Ok()) << b.Falha().Texto();
    EXPECT_EQ(b->Sessao, sessao);
  }
  // Nested keys are not checked by the key check: upper case inside tec_disps
  // is read without regard to case.
  auto b = Ler(linkSemAssinar(comRele(
      R"({"v":2,"rele":"@R","sessao":"s","maquina":"m","modo":"ver","tec_disps":[{"IMP":"X","Chave":"Y","outra":1}]})")));
  ASSERT_TRUE(b.Ok()) << b.Falha().Texto();
  ASSERT_EQ(b->TecDisps.size(), 1u);
  EXPECT_EQ(b->TecDisps[0].Imp, "X");
  EXPECT_EQ(b->TecDisps[0].Chave, "Y");
}

}  // namespace
}  // namespace telvo::link
