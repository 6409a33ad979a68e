#include "video/adaptacao.h"

#include <gtest/gtest.h>

#include <vector>

namespace video {
namespace {

const AmostraRede kLimpa{0, 20, 0};
const AmostraRede kPerda{0.10, 20, 0};

TEST(AdaptacaoRede, PerdaBaixaTaxaDepoisQuadrosDepoisTamanho) {
  AdaptacaoRede a(4000);
  std::vector<NivelRede> niveis;
  for (int i = 0; i < 30; i++) {
    NivelRede n = a.Amostrar(kPerda);
    if (niveis.empty() || !(niveis.back() == n)) niveis.push_back(n);
  }
  // One fall every other period, each to 70%, down to the floor; the frame
  // rate goes first, then the size.
  ASSERT_GE(niveis.size(), 5u);
  EXPECT_EQ(niveis[0], (NivelRede{2800, 1}));
  EXPECT_EQ(niveis[1], (NivelRede{1960, 1}));
  bool viuPasso2Antes3 = false;
  for (size_t i = 1; i < niveis.size(); i++) {
    EXPECT_LE(niveis[i].kbps, niveis[i - 1].kbps);
    EXPECT_GE(niveis[i].passo, niveis[i - 1].passo);
    if (niveis[i].passo == 2 && niveis[i - 1].passo == 1) viuPasso2Antes3 = true;
    if (niveis[i].passo == 2) EXPECT_LT(niveis[i].kbps, AdaptacaoRede::kKbpsMeioQuadro);
    if (niveis[i].passo == 3) EXPECT_LT(niveis[i].kbps, AdaptacaoRede::kKbpsMeioTamanho);
  }
  EXPECT_TRUE(viuPasso2Antes3);
  EXPECT_EQ(niveis.back(), (NivelRede{AdaptacaoRede::kKbpsMinimo, 3}));
  EXPECT_STREQ(a.Motivo(), "perda");
  EXPECT_TRUE(a.Limitada());
}

TEST(AdaptacaoRede, PerdaGrandeVaiDeUmaVezAoQuePassouESobeDevagarPertoDele) {
  AdaptacaoRede a(4000);
  a.Amostrar({0.5, 20, 0, 4000});
  EXPECT_EQ(a.Nivel().kbps, 1700);  // 85% of 2000
  // Up to 90% of the 2000 that got through at the usual pace (one rise
  // after 4 periods, to 1870); from there the next rise takes 15 periods.
  int periodos = 0;
  while (a.Nivel().kbps < 2000 && periodos < 200) {
    a.Amostrar(kLimpa);
    periodos++;
  }
  EXPECT_EQ(periodos, 4 + 15);
}

TEST(AdaptacaoRede, SobeDevagarAteOTetoEDesfazOsPassos) {
  AdaptacaoRede a(4000);
  for (int i = 0; i < 30; i++) a.Amostrar(kPerda);
  int periodos = 0;
  NivelRede antes = a.Nivel();
  while (a.Limitada() && periodos < 500) {
    NivelRede n = a.Amostrar(kLimpa);
    periodos++;
    // Never more than +10% (or +50 kbit/s) per period.
    EXPECT_LE(n.kbps, std::max(antes.kbps + 50, antes.kbps * 11 / 10));
    EXPECT_LE(n.passo, antes.passo);
    antes = n;
  }
  EXPECT_EQ(a.Nivel(), (NivelRede{4000, 1}));
  // From the floor to the ceiling takes minutes at 2 s a period, not seconds.
  EXPECT_GT(periodos, 60);
}

TEST(AdaptacaoRede, AtrasoQueCresceEFilaQueCresceContamComoCongestao) {
  AdaptacaoRede a(4000);
  for (int i = 0; i < 5; i++) a.Amostrar({0, 30, 0});
  EXPECT_EQ(a.Nivel().kbps, 4000);
  a.Amostrar({0, 400, 0});
  EXPECT_STREQ(a.Motivo(), "atraso");
  EXPECT_EQ(a.Nivel().kbps, 2800);

  AdaptacaoRede b(4000);
  b.Amostrar({0, -1, 100000});
  b.Amostrar({0, -1, 200000});
  EXPECT_EQ(b.Nivel().kbps, 4000);  // one growth is not yet a trend
  b.Amostrar({0, -1, 300000});
  EXPECT_STREQ(b.Motivo(), "fila");
  EXPECT_EQ(b.Nivel().kbps, 2800);
  // A queue that stays small, or a round trip that is merely high from the
  // start, is no congestion.
  AdaptacaoRede c(4000);
  for (int i = 0; i < 10; i++) c.Amostrar({0, 250, static_cast<uint64_t>(1000 * i)});
  EXPECT_FALSE(c.Limitada());
}

TEST(AdaptacaoRede, QuedaPartidaDoQueFoiEnviadoEPresetETeto) {
  AdaptacaoRede a(6000);
  a.Amostrar({0.2, 20, 0, 1000});
  EXPECT_EQ(a.Nivel().kbps, 680);  // 85% of the 800 that got through
  // A lower preset lowers the ceiling and the rate with it; a higher one
  // does not lift a rate the link holds down.
  a.Teto(500);
  EXPECT_EQ(a.Nivel().kbps, 500);
  a.Teto(6000);
  EXPECT_EQ(a.Nivel().kbps, 500);
  // Free of the link, the rate follows the preset both ways.
  AdaptacaoRede b(4000);
  b.Teto(1500);
  EXPECT_EQ(b.Nivel().kbps, 1500);
  b.Teto(6000);
  EXPECT_EQ(b.Nivel().kbps, 6000);
  EXPECT_FALSE(b.Limitada());
}

// An encoder that sends well above its rate while the link is congested
// goes to half the size at once; one that holds its rate, or a link that is
// not congested, keeps the rule of the rate alone.
TEST(AdaptacaoRede, ExcessoDoCodificadorComCongestaoVaiAoMeioTamanho) {
  struct Caso {
    const char* nome;
    std::vector<AmostraRede> amostras;
    int passo;
  };
  const AmostraRede atraso{0, 400, 0, 0};
  auto com = [](AmostraRede a, int enviado) {
    a.enviadoKbps = enviado;
    return a;
  };
  const std::vector<Caso> casos = {
      {"excesso de 35% com congestao, de uma vez", {kLimpa, com(atraso, 5400)}, 3},
      {"excesso de 22% dois periodos, congestao no segundo", {com(kLimpa, 4900), com(atraso, 4900)}, 3},
      {"excesso de 22% num so periodo", {kLimpa, com(atraso, 4900)}, 1},
      {"excesso de 22% e depois no alvo", {com(kLimpa, 4900), com(atraso, 4000)}, 1},
      {"excesso sem congestao", {com(kLimpa, 7000), com(kLimpa, 7000), com(kLimpa, 7000)}, 1},
      {"no alvo, com congestao", {com(kLimpa, 4000), com(atraso, 4000)}, 1},
      {"perda com excesso", {kLimpa, com(kPerda, 6500)}, 3},
      // 3000 kbit/s at 5 frames/s: 150 ms of the 4000 kbit/s rate a frame.
      {"quadros longos com congestao", {kLimpa, {0, 400, 0, 3000, 5}}, 3},
      {"quadros longos sem congestao", {kLimpa, {0, 20, 0, 3000, 5}}, 1},
      // 3000 kbit/s at 14 frames/s: 54 ms a frame.
      {"quadros curtos com congestao", {kLimpa, {0, 400, 0, 3000, 14}}, 1},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    AdaptacaoRede a(4000);
    for (const AmostraRede& am : c.amostras) a.Amostrar(am);
    EXPECT_EQ(a.Nivel().passo, c.passo);
    EXPECT_EQ(a.Limitada(), c.passo == 3 || a.Nivel().kbps < 4000);
  }
}

// Half the size set by the encoder's excess stays while the screen keeps the
// encoder busy (the rate climbing back to the ceiling does not bring full
// size back), and goes once half the size sends little enough for full size
// to fit, for kLimpasParaTamanho periods in a row.
TEST(AdaptacaoRede, MeioTamanhoPeloExcessoSoVoltaComFolga) {
  AdaptacaoRede a(4000);
  a.Amostrar(kLimpa);
  a.Amostrar({0, 400, 0, 6200});
  ASSERT_EQ(a.Nivel(), (NivelRede{2800, 3}));
  // Busy screen at half the size: sends its rate, for minutes.
  for (int i = 0; i < 200; i++) a.Amostrar({0, 20, 0, a.Nivel().kbps});
  EXPECT_EQ(a.Nivel(), (NivelRede{4000, 3}));
  EXPECT_TRUE(a.Limitada());
  // A quieter screen, with one busy period in the middle: the count starts
  // again.
  for (int i = 0; i < AdaptacaoRede::kLimpasParaTamanho - 1; i++) a.Amostrar({0, 20, 0, 900});
  a.Amostrar({0, 20, 0, 2000});
  for (int i = 0; i < AdaptacaoRede::kLimpasParaTamanho - 1; i++) a.Amostrar({0, 20, 0, 900});
  EXPECT_EQ(a.Nivel().passo, 3);
  a.Amostrar({0, 20, 0, 900});
  EXPECT_EQ(a.Nivel(), (NivelRede{4000, 1}));
  EXPECT_FALSE(a.Limitada());
  // Busy again over a link that cannot take it: half the size again.
  a.Amostrar({0, 20, 0, 5500});
  a.Amostrar({0, 400, 0, 5500});
  EXPECT_EQ(a.Nivel().passo, 3);
}

// Between the periods the frames alone halve the size, link or no link, once
// four in a row each take more than 120 ms of the rate; fewer big frames, or
// a screen that changes quickly in frames mostly under the limit (1280x720
// busy at 4 Mbit/s: 30-70 kB), do not.
TEST(AdaptacaoRede, QuadrosLongosSeguidosVaoAoMeioTamanho) {
  struct Caso {
    const char* nome;
    std::vector<int64_t> quadros;
    int passo;
  };
  // At 4000 kbit/s, 120 ms of the rate are 60,000 bytes.
  const std::vector<Caso> casos = {
      {"quatro longos", {75000, 68000, 119000, 70000}, 3},
      {"tres", {75000, 75000, 75000}, 1},
      {"longos com um curto no meio", {75000, 75000, 30000, 75000, 75000, 75000}, 1},
      {"um enorme entre curtos", {30000, 250000, 30000, 30000}, 1},
      {"1280x720", {33000, 54000, 39000, 64000, 66000, 17000, 56000, 62000, 68000, 68000, 50000}, 1},
      {"logo acima do limite", {60001, 60001, 60001, 60001}, 3},
      {"no limite", {60000, 60000, 60000, 60000}, 1},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    AdaptacaoRede a(4000);
    for (int64_t q : c.quadros) a.Quadro(q);
    EXPECT_EQ(a.Nivel(), (NivelRede{4000, c.passo}));
    EXPECT_EQ(a.Limitada(), c.passo == 3);
    EXPECT_STREQ(a.Estado(), c.passo == 3 ? "tamanho" : "");
  }

  // Half the size stays while the screen stays busy, and full size comes back
  // as for the encoder's excess; a new preset moves the rate with it.
  AdaptacaoRede a(4000);
  for (int i = 0; i < 4; i++) a.Quadro(75000);
  for (int i = 0; i < 20; i++) a.Amostrar({0, 20, 0, 3900, 14});
  EXPECT_EQ(a.Nivel(), (NivelRede{4000, 3}));
  a.Teto(6000);
  EXPECT_EQ(a.Nivel(), (NivelRede{6000, 3}));
  for (int i = 0; i < AdaptacaoRede::kLimpasParaTamanho; i++) a.Amostrar({0, 20, 0, 900, 5});
  EXPECT_EQ(a.Nivel(), (NivelRede{6000, 1}));
  EXPECT_STREQ(a.Estado(), "");
}

}  // namespace
}  // namespace video
