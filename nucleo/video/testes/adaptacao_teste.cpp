#include "video/adaptacao.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace video
