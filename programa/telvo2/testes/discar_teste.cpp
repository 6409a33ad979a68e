// The dial command line, the dial-mode start and the ticket check the shell
// runs before the page may use a dial ticket.
#include <gtest/gtest.h>

#include "comum/json.h"
#include "fabrica.h"
#include "link/emitir.h"
#include "telvo2/discar.h"

namespace telvo2 {
namespace {

namespace tl = telvo::link;

TEST(ArgsDoDiscar, IdaEVolta) {
  auto a = ArgsSessao("123456789", true);
  ASSERT_TRUE(a.Ok());
  EXPECT_EQ(*a, (std::vector<std::string>{"--sessao-discar", "123456789", "1"}));
  EXPECT_EQ(ArgsSessao("123456789", false)->at(2), "0");
  EXPECT_EQ(ArgsSessao("12345678", true).Falha().Texto(), "digite os 9 números do ID");
  EXPECT_EQ(ArgsSessao("12345678x", true).Falha().Texto(), "digite os 9 números do ID");
  auto p = ParsearSessao("987654321", "0");
  ASSERT_TRUE(p.Ok());
  EXPECT_EQ(p->id, "987654321");
  EXPECT_FALSE(p->mexer);
}

// What the start shows for each command line; "" when the window opens.
struct Inicio {
  std::vector<std::string> avisos;
  std::string script;
  AlvoDoDiscar alvo;
  int rodar(const std::vector<std::string>& args) {
    Manipuladores m;
    m.avisar = [this](std::string_view t) { avisos.emplace_back(t); return 1; };
    m.mostrarJanela = [this](std::string_view p, std::string_view s, bool teclado) {
      EXPECT_EQ(p, "index.html");
      EXPECT_TRUE(teclado);
      script = std::string(s);
      return 0;
    };
    return abrirSessaoDiscar(args, m, [this](const AlvoDoDiscar& a) { alvo = a; });
  }
};

TEST(InicioDoDiscar, RecusasComOTextoCerto) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> casos = {
      {{"--sessao-discar", "123456789"}, "Faltam argumentos para o discar."},
      {{"--sessao-discar", "12345678", "1"}, "Discar recusado: id de discar fora do formato (9 dígitos)"},
      {{"--sessao-discar", "123456789", "2"}, "Discar recusado: mexer tem de ser 0 ou 1"},
      {{"--sessao-discar", "123456789", "1", "--outra"}, "Discar recusado: argumento a mais na sessão"},
      {{"--sessao-discar", "123456789", "1", "--abrir-arquivos", "x"}, "Discar recusado: argumento a mais na sessão"},
  };
  for (const auto& [args, texto] : casos) {
    Inicio i;
    EXPECT_EQ(i.rodar(args), 1) << texto;
    ASSERT_EQ(i.avisos.size(), 1u) << texto;
    EXPECT_EQ(i.avisos[0], texto);
    EXPECT_TRUE(i.script.empty());
  }
}

TEST(InicioDoDiscar, AbreAJanelaComAConfiguracaoDoDiscar) {
  Inicio i;
  ASSERT_EQ(i.rodar({"--sessao-discar", "123456789", "1", "--abrir-arquivos"}), 0);
  EXPECT_TRUE(i.avisos.empty());
  EXPECT_EQ(i.alvo.id, "123456789");
  EXPECT_TRUE(i.alvo.mexer);
  const std::string marca = "window.__zav = ";
  size_t p = i.script.find(marca);
  ASSERT_NE(p, std::string::npos);
  auto o = comum::Json::parse(i.script.substr(p + marca.size(), i.script.size() - p - marca.size() - 3));
  EXPECT_EQ(o["discar"]["id"], "123456789");
  EXPECT_EQ(o["discar"]["mexer"], true);
  EXPECT_EQ(o["abrir_arquivos"], "sim");
  EXPECT_FALSE(o.contains("token"));
  EXPECT_EQ(o["pref_qualidade"], "0");
}

class BilheteDoDiscar : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tl::teste::ChavesDeDesenvolvimento()) GTEST_SKIP() << "esta compilação não tem as chaves de desenvolvimento";
  }
  static tl::DadosDoBilhete dados() {
    auto d = tl::teste::DadosValidos(1);
    d.Maquina = "id-123456789";
    d.Extras["edicao"] = "distribuivel";
    return d;
  }
  static std::string emitir(const tl::DadosDoBilhete& d) {
    return tl::EmitirBilhete(tl::CorpoDoBilhete(d), tl::teste::ParDaEdicao()).Valor();
  }
  static comum::Resultado<tl::Bilhete> conferir(const std::string& b, const std::string& alvo = "123456789") {
    return ConferirBilheteDoDiscar(b, alvo, tl::teste::ParDaEdicao().publica);
  }
};

TEST_F(BilheteDoDiscar, OBomPassaEDaORele) {
  auto b = conferir(emitir(dados()));
  ASSERT_TRUE(b.Ok()) << b.Falha().Texto();
  EXPECT_EQ(b->Rele, tl::Lista().at(0));
  EXPECT_EQ(b->Sessao, "sessao-1");
}

TEST_F(BilheteDoDiscar, RecusaOQueNaoConfere) {
  auto outroRele = dados();
  outroRele.Rele = "wss://relay.example.net/v1";
  auto outraChave = dados();
  outraChave.AgenteImp = tl::teste::DispositivoDeTeste(7).Imp;
  std::string bom = emitir(dados());
  std::string adulterado = bom;
  adulterado[adulterado.size() - 5] = adulterado[adulterado.size() - 5] == 'A' ? 'B' : 'A';
  const std::vector<std::pair<std::string, std::string>> casos = {
      {emitir(outroRele), "o bilhete aponta para um relé que não é nosso"},
      {adulterado, ""},
      {emitir(outraChave), ""},
      {"nao.e-um-bilhete", ""},
  };
  for (const auto& [bilhete, texto] : casos) {
    auto r = conferir(bilhete);
    ASSERT_FALSE(r.Ok()) << bilhete;
    if (!texto.empty()) {
      EXPECT_EQ(r.Falha().Texto(), texto);
    }
  }
  // A ticket for another ID than the one dialled.
  auto r = conferir(bom, "987654321");
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.Falha().Texto(), "o bilhete é de outra máquina (\"id-123456789\")");
  // Another edition's key refuses it.
  EXPECT_FALSE(ConferirBilheteDoDiscar(bom, "123456789", tl::ParDeDesenvolvimento("outra").publica).Ok());
}

}  // namespace
}  // namespace telvo2
