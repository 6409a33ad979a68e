#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tela/tela.h"
#include "tela_falsa.h"

using namespace tela;
using plataforma::EntradaMouse;
using plataforma::EntradaTeclado;

class Injecao : public ::testing::Test {
 protected:
  void SetUp() override { so.UmMonitor(); }
  EntradaMouse mouse(size_t i = 0) { return std::get<EntradaMouse>(so.enviados.at(i)); }
  comum::RelogioFalso relogio;
  TelaFalsa so;
  Tela t{so, relogio};
};

TEST_F(Injecao, MovimentosNormalizadosEAbsolutos) {
  struct Caso {
    const char* corpo;
    int32_t dx, dy;
  } casos[] = {
      {R"({"norm":true,"nx":0.5,"ny":0.5})", 32767, 32767},
      {R"({"norm":true,"nx":-0.3,"ny":1.7})", 0, 65535},
      {R"({"NORM":true,"Nx":1,"nY":0})", 65535, 0},
      {R"({"x":959,"y":539})", 32750, 32737},
      {R"({"x":1919,"y":1079})", 65535, 65535},
      // Untrusted positions are clamped onto the desktop.
      {R"({"x":9223372036854775807,"y":-9223372036854775808})", 65535, 0},
      {R"({"norm":true,"nx":1e308,"ny":-1e308})", 65535, 0},
  };
  for (const auto& c : casos) {
    so.enviados.clear();
    ASSERT_TRUE(t.Aplicar("mover", c.corpo).Ok()) << c.corpo;
    ASSERT_EQ(so.enviados.size(), 1u);
    EXPECT_EQ(mouse(), (EntradaMouse{c.dx, c.dy, 0, 0xC001})) << c.corpo;
  }
}

TEST_F(Injecao, CoordenadasNaoFinitasEHostisNuncaSaemDaTela) {
  double hostis[] = {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()};
  for (double v : hostis) {
    so.enviados.clear();
    ASSERT_TRUE(t.MoverMouseNorm(v, v).Ok());
    auto m = mouse();
    EXPECT_GE(m.dx, 0);
    EXPECT_LE(m.dx, 65535);
  }
  // A screen one pixel wide: no division by zero.
  so.virtualR = {0, 0, 1, 1};
  so.monitores = {{{0, 0, 1, 1}, true}};
  so.enviados.clear();
  ASSERT_TRUE(t.MoverMouse(500, 500).Ok());
  EXPECT_EQ(mouse(), (EntradaMouse{0, 0, 0, 0xC001}));
  so.virtualR = {};
  so.principalR = {};
  EXPECT_EQ(t.MoverMouse(1, 1).Texto(), "nao sei o tamanho da tela para posicionar o mouse");
}

TEST_F(Injecao, DoisMonitoresMapeiamOPrincipalNaAreaVirtual) {
  so.monitores = {{{0, 0, 1920, 1080}, true}, {{-1280, 0, 1280, 1024}, false}};
  so.virtualR = {-1280, 0, 3200, 1080};
  ASSERT_TRUE(t.Aplicar("mover", R"({"norm":true,"nx":0,"ny":0})").Ok());
  EXPECT_EQ(mouse(), (EntradaMouse{26222, 0, 0, 0xC001}));
  auto lista = t.Monitores();
  ASSERT_TRUE(lista.Ok());
  EXPECT_EQ((*lista)[1], (Monitor{1, -1280, 0, 1280, 1024, false}));
}

// The technician's choice moves the normalised point onto the monitor shown
// (all of them: the whole virtual desktop) and names it in the map; an
// unknown number falls back to the primary.
TEST_F(Injecao, MonitorEscolhidoRecebeOPontoENomeiaOMapa) {
  so.monitores = {{{0, 0, 1920, 1080}, true}, {{-1280, 0, 1280, 1024}, false}};
  so.virtualR = {-1280, 0, 3200, 1080};
  // The corners (0, 0) and (1, 1) of the monitor shown.
  struct Caso {
    int escolha;
    EntradaMouse cantoA, cantoB;
    const char* nome;
  } casos[] = {
      {1, {0, 0, 0, 0xC001}, {26201, 62133, 0, 0xC001}, "1"},
      {kTodosMonitores, {0, 0, 0, 0xC001}, {65535, 65535, 0, 0xC001}, "todos"},
      {7, {26222, 0, 0, 0xC001}, {65535, 65535, 0, 0xC001}, "0"},  // no such monitor: the primary
      {-1, {26222, 0, 0, 0xC001}, {65535, 65535, 0, 0xC001}, "0"},
  };
  for (const auto& c : casos) {
    t.EscolherMonitor(c.escolha);
    so.enviados.clear();
    ASSERT_TRUE(t.MoverMouseNorm(0, 0).Ok());
    EXPECT_EQ(mouse(), c.cantoA) << c.escolha;
    so.enviados.clear();
    ASSERT_TRUE(t.MoverMouseNorm(1, 1).Ok());
    EXPECT_EQ(mouse(), c.cantoB) << c.escolha;
    EXPECT_EQ(t.MonitorMostradoNome(*t.Monitores()), c.nome) << c.escolha;
  }
}

TEST_F(Injecao, MonitorPrincipalFicaEmCachePorTresSegundos) {
  for (int i = 0; i < 50; i++) ASSERT_TRUE(t.MoverMouseNorm(0.1, 0.1).Ok());
  EXPECT_EQ(so.listagens, 1);
  relogio.Avancar(std::chrono::milliseconds(2999));
  t.MoverMouseNorm(0, 0);
  EXPECT_EQ(so.listagens, 1);
  relogio.Avancar(std::chrono::milliseconds(1));
  so.erroMonitores = comum::Erro("sem monitores");
  EXPECT_TRUE(t.MonitorPrincipal().has_value());  // an error keeps the old region
  EXPECT_EQ(so.listagens, 2);
}

TEST_F(Injecao, CliquesRodaETeclas) {
  struct Caso {
    const char* tipo;
    const char* corpo;
    std::vector<plataforma::Entrada> esperado;
  } casos[] = {
      {"clicar", R"({"botao":"direito","aperta":true})", {EntradaMouse{0, 0, 0, 0x0008}}},
      {"clicar", R"({"botao":"meio","aperta":false})", {EntradaMouse{0, 0, 0, 0x0040}}},
      {"clicar", R"({"botao":"outro","aperta":true})", {EntradaMouse{0, 0, 0, 0x0002}}},
      {"clicar", R"({"x":0,"y":0})", {EntradaMouse{0, 0, 0, 0x0004}}},  // no move
      {"clicar", R"({"x":1919,"y":0,"aperta":true})",
       {EntradaMouse{65535, 0, 0, 0xC001}, EntradaMouse{0, 0, 0, 0x0002}}},
      {"rolar", R"({"quanto":25})", {EntradaMouse{0, 0, 1200, 0x0800}}},
      {"rolar", R"({"quanto":-25})", {EntradaMouse{0, 0, static_cast<uint32_t>(-1200), 0x0800}}},
      {"rolar", R"({"quanto":0})", {}},
      {"tecla", R"({"tecla":65,"aperta":true})", {EntradaTeclado{65, 0, 0}}},
      {"tecla", R"({"tecla":13,"aperta":false,"estendida":true})", {EntradaTeclado{13, 0, 3}}},
      {"digitar", R"({"texto":"é😀a"})",
       {EntradaTeclado{0, 0xE9, 4}, EntradaTeclado{0, 0xE9, 6}, EntradaTeclado{0, 'a', 4},
        EntradaTeclado{0, 'a', 6}}},
      {"digitar", R"({"texto":""})", {}},
      {"digitar", "", {}},
  };
  for (const auto& c : casos) {
    so.enviados.clear();
    ASSERT_TRUE(t.Aplicar(c.tipo, c.corpo).Ok()) << c.tipo << c.corpo;
    EXPECT_EQ(so.enviados, c.esperado) << c.tipo << c.corpo;
  }
}

TEST_F(Injecao, EventosRecusados) {
  std::string longo = R"({"texto":")" + std::string(2001, 'a') + "\"}";
  std::string doisMil;
  for (int i = 0; i < 1000; i++) doisMil += "é";
  struct Caso {
    const char* tipo;
    std::string corpo;
    std::string erro;  // empty: accepted
  } casos[] = {
      {"tecla", R"({"tecla":0})", "codigo de tecla fora da faixa: 0"},
      {"tecla", R"({"tecla":255})", "codigo de tecla fora da faixa: 255"},
      {"digitar", longo, "texto de 2001 caracteres: o limite e 2000"},
      {"digitar", R"({"texto":")" + doisMil + "\"}", ""},
      {"pular", "{}", "tipo de entrada desconhecido: \"pular\""},
      {"mover", "{", "evento \"mover\" ilegivel: "},
      {"mover", R"({"x":1.5})", "evento \"mover\" ilegivel: o campo \"x\" deveria ser um inteiro"},
      {"clicar", R"({"aperta":"sim"})", "evento \"clicar\" ilegivel: o campo \"aperta\" deveria ser true ou false"},
  };
  for (const auto& c : casos) {
    comum::Erro e = t.Aplicar(c.tipo, c.corpo);
    if (c.erro.empty()) {
      EXPECT_TRUE(e.Ok()) << e.Texto();
    } else {
      EXPECT_EQ(e.Texto().substr(0, c.erro.size()), c.erro);
    }
  }
}
