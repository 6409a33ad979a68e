#include <gtest/gtest.h>

#include "estrada/trava.h"

namespace estrada {
namespace {

using namespace std::chrono_literals;

const comum::Instante t0 = comum::Instante(1'700'000'000s);

TEST(TravaTeste, EsperasPorFalhas) {
  // Failures counted, the wait expected right after the last one.
  struct Caso {
    int falhas;
    std::chrono::seconds espera;
  } casos[] = {{0, 0s},    {4, 0s},     {5, 30s},    {6, 60s},    {7, 120s},  {8, 240s},
               {9, 480s},  {10, 960s},  {11, 1920s}, {12, 3600s}, {13, 3600s}, {40, 3600s}};
  for (const auto& c : casos) {
    TravaTentativas t(kLivresPorDiscador);
    for (int i = 0; i < c.falhas; i++) t.Falhou(t0);
    Permissao p = t.Permite(t0);
    EXPECT_EQ(p.permitido, c.espera == 0s) << c.falhas;
    EXPECT_EQ(p.espera, c.espera) << c.falhas;
    if (c.espera > 0s) {
      // One nanosecond before the end still waits; at the end it passes.
      EXPECT_FALSE(t.Permite(t0 + c.espera - 1ns).permitido);
      EXPECT_EQ(t.Permite(t0 + c.espera - 10s).espera, 10s);
      EXPECT_TRUE(t.Permite(t0 + c.espera).permitido);
    }
  }
}

TEST(TravaTeste, AcertoZeraEPermissaoNaoSeGasta) {
  TravaTentativas t(kLivresPorDiscador);
  for (int i = 0; i < 6; i++) t.Falhou(t0 + std::chrono::seconds(i));
  EXPECT_FALSE(t.Permite(t0 + 6s).permitido);
  // Asking again changes nothing.
  EXPECT_FALSE(t.Permite(t0 + 6s).permitido);
  EXPECT_EQ(t.Permite(t0 + 6s).espera, 59s);
  t.Acertou();
  EXPECT_EQ(t.Falhas(), 0);
  EXPECT_TRUE(t.Permite(t0 + 6s).permitido);
  t.Falhou(t0 + 7s);  // free again
  EXPECT_TRUE(t.Permite(t0 + 7s).permitido);
}

TEST(TravaTeste, GeralPegaTodos) {
  travasDoAlvo travas;
  // 25 failures spread over 25 diallers: each has one of its own.
  for (int i = 0; i < 25; i++) {
    std::string quem = std::to_string(100000000 + i);
    EXPECT_TRUE(travas.Permite(quem, t0).permitido);
    travas.Travas(quem)->Falhou(t0);
  }
  Permissao p = travas.Permite("999999999", t0 + 10s);
  EXPECT_FALSE(p.permitido);
  EXPECT_EQ(p.espera, 20s);
  // The larger of the two waits.
  auto dele = travas.de("555555555");
  for (int i = 0; i < 6; i++) dele->Falhou(t0 + 10s);  // its own lock only: 60 s
  EXPECT_EQ(travas.Permite("555555555", t0 + 10s).espera, 60s);
  // A session's success clears the general lock too.
  travas.Travas("555555555")->Acertou();
  EXPECT_TRUE(travas.Permite("999999999", t0 + 11s).permitido);
  EXPECT_EQ(travas.de("555555555")->Falhas(), 0);
}

// What a refused dialler is told: the free failures left, then the wait.
TEST(TravaTeste, SituacaoDoQueFalhou) {
  travasDoAlvo travas;
  auto sessao = travas.Travas("123456789");
  for (int i = 1; i <= 4; i++) {
    sessao->Falhou(t0);
    SituacaoDaTrava s = sessao->Situacao(t0);
    EXPECT_EQ(s.restam, 5 - i);
    EXPECT_EQ(s.espera, 0s);
  }
  sessao->Falhou(t0 + 1s);
  SituacaoDaTrava s = sessao->Situacao(t0 + 2s);
  EXPECT_EQ(s.restam, 0);
  EXPECT_EQ(s.espera, 29s);
  // The general lock's fewer free failures count too.
  travasDoAlvo geral;
  for (int i = 0; i < 24; i++) geral.Travas(std::to_string(200000000 + i))->Falhou(t0);
  EXPECT_EQ(geral.Travas("987654321")->Situacao(t0).restam, 1);
}

TEST(TravaTeste, PodaSoOsSemFalhas) {
  travasDoAlvo travas;
  for (int i = 0; i < 500; i++) {
    auto t = travas.de(std::to_string(100000000 + i));
    if (i % 100 == 0) t->Falhou(t0);
  }
  EXPECT_EQ(travas.Tamanho(), 500u);
  EXPECT_EQ(travas.de("100000001")->Falhas(), 0);  // an existing entry: no pruning
  EXPECT_EQ(travas.Tamanho(), 500u);
  travas.de("900000000");
  EXPECT_EQ(travas.Tamanho(), 6u);  // five with failures and the new one
  EXPECT_EQ(travas.de("100000100")->Falhas(), 1);
  // The map may pass 500 when every entry has failures.
  travasDoAlvo cheio;
  for (int i = 0; i < 501; i++) cheio.de(std::to_string(100000000 + i))->Falhou(t0);
  EXPECT_EQ(cheio.Tamanho(), 501u);
}

TEST(FreioChatTeste, CincoPorSegundo) {
  comum::RelogioFalso relogio(t0);
  FreioChat freio(relogio);
  for (int i = 0; i < 5; i++) {
    EXPECT_TRUE(freio.Cabe()) << i;
    relogio.Avancar(100ms);
  }
  EXPECT_FALSE(freio.Cabe());  // the sixth in the same second
  relogio.Definir(t0 + 999ms);
  EXPECT_FALSE(freio.Cabe());
  relogio.Definir(t0 + 1s);  // exactly one second after the first
  EXPECT_TRUE(freio.Cabe());
  EXPECT_FALSE(freio.Cabe());
  relogio.Definir(t0 + 1100ms);
  EXPECT_TRUE(freio.Cabe());
  relogio.Definir(t0 + 10s);
  for (int i = 0; i < 5; i++) EXPECT_TRUE(freio.Cabe());
  EXPECT_FALSE(freio.Cabe());
}

}  // namespace
}  // namespace estrada
