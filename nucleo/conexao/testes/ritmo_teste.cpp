#include "ritmo.h"

#include <gtest/gtest.h>

#include <vector>

namespace conexao::interno {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using T = Ritmador::Tempo;

const T t0 = T() + std::chrono::hours(1);

// Microseconds after t0 at which each of `n` packets of `bytes`, all ready at
// t0, may leave.
std::vector<long> saidas(Ritmador& r, int n, size_t bytes) {
  std::vector<long> v;
  for (int i = 0; i < n; i++)
    v.push_back(std::chrono::duration_cast<microseconds>(r.Reservar(bytes, t0) - t0).count());
  return v;
}

TEST(Ritmador, RajadaDepoisORitmoDoBalde) {
  struct Caso {
    int kbps;
    int pacotes;       // 1000-byte packets ready at once
    int naRajada;      // how many leave at once
    long intervaloUs;  // then one every
  };
  // Rate x 1.3 = bytes per second; bucket = max(4800 bytes, 10 ms of it).
  const Caso casos[] = {
      {4000, 12, 6, 1538},   // 650 kB/s: a 6500-byte bucket
      {1000, 8, 4, 6154},    // 162.5 kB/s: the 4800-byte floor
      {20000, 60, 32, 308},  // 3.25 MB/s: a 32.5 kB bucket
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.kbps);
    Ritmador r;
    r.Alvo(c.kbps);
    auto v = saidas(r, c.pacotes, 1000);
    int juntos = 0;
    while (juntos < static_cast<int>(v.size()) && v[juntos] == 0) juntos++;
    // The bucket's tokens minus the next packet: a packet leaves at once
    // while the bucket holds its size.
    const double porSeg = c.kbps * 1000.0 / 8 * Ritmador::kFator;
    const double balde = std::max<double>(Ritmador::kRajadaMinima, porSeg * 0.010);
    EXPECT_EQ(juntos, c.naRajada);
    for (size_t i = juntos + 1; i < v.size(); i++) EXPECT_NEAR(v[i] - v[i - 1], c.intervaloUs, 2);
    // Over the whole run the bucket's rate holds: all but the burst at rate.
    EXPECT_NEAR(v.back(), (c.pacotes * 1000 - balde) / porSeg * 1e6, 1000);
  }
}

TEST(Ritmador, SemAlvoNadaEspera) {
  Ritmador r;
  for (long us : saidas(r, 50, 1200)) EXPECT_EQ(us, 0);
  r.Alvo(-5);
  EXPECT_EQ(r.Alvo(), 0);
  EXPECT_EQ(r.Reservar(100000, t0), t0);
}

TEST(Ritmador, BaldeSeEncheNoSilencioEAQuedaDoAlvoValeNoPacoteSeguinte) {
  Ritmador r;
  r.Alvo(1000);
  saidas(r, 20, 1000);  // 20 kB: about 95 ms of debt at 162.5 kB/s
  // After a long silence the bucket is full again, and no more than full.
  const T depois = t0 + std::chrono::seconds(10);
  int juntos = 0;
  while (r.Reservar(1000, depois) == depois) juntos++;
  EXPECT_EQ(juntos, 4);
  // A lower target slows the next packet at once.
  Ritmador a, b;
  a.Alvo(2000);
  b.Alvo(2000);
  saidas(a, 10, 1000);
  saidas(b, 10, 1000);
  b.Alvo(500);
  EXPECT_GT(b.Reservar(1000, t0), a.Reservar(1000, t0));
}

TEST(Ritmador, PacoteMaiorQueOBaldeEsperaOBaldeCheio) {
  Ritmador r;
  r.Alvo(1000);  // 4800-byte bucket
  EXPECT_EQ(r.Reservar(9000, t0), t0);
  // The bucket is 9000 bytes in debt: the next packet waits for 9000 - 4800 + 1000.
  const auto espera = r.Reservar(1000, t0) - t0;
  EXPECT_NEAR(std::chrono::duration<double>(espera).count(), 5200 / 162500.0, 1e-5);
}

TEST(Ritmador, FilaVelhaSaiSemRitmoAteSeEsvaziar) {
  Ritmador r;
  r.Alvo(1000);  // 162.5 kB/s
  r.Entrou(t0);
  auto v = saidas(r, 40, 1000);  // 40 kB: about 190 ms of pacing, within the limit
  EXPECT_GT(v.back(), 150000);
  // Past the limit the packets of the old frame leave at once...
  const T tarde = t0 + Ritmador::kEsperaMaxima + milliseconds(1);
  for (int i = 0; i < 20; i++) EXPECT_EQ(r.Reservar(1000, tarde), tarde);
  // ... and once it has gone, pacing is back, from an empty bucket.
  r.Saiu(tarde);
  EXPECT_GT(r.Reservar(1000, tarde), tarde);
}

TEST(Ritmador, EsperaMaiorDoPeriodo) {
  Ritmador r;
  EXPECT_EQ(r.TomarEspera(t0), milliseconds(0));
  r.Entrou(t0);
  r.Entrou(t0 + milliseconds(33));
  r.Entrou(t0 + milliseconds(66));
  r.Entrou(t0 + milliseconds(99));
  EXPECT_EQ(r.Quadros(), 4u);
  // Still waiting: the oldest's age.
  EXPECT_EQ(r.TomarEspera(t0 + milliseconds(100)), milliseconds(100));
  // The first left after 250 ms; the second after 20 ms: the longest counts
  // once, then the oldest still waiting.
  r.Saiu(t0 + milliseconds(250));
  r.Saiu(t0 + milliseconds(53));
  EXPECT_EQ(r.TomarEspera(t0 + milliseconds(100)), milliseconds(250));
  EXPECT_EQ(r.TomarEspera(t0 + milliseconds(100)), milliseconds(34));
  r.Desfazer();  // the newest did not enter
  EXPECT_EQ(r.Quadros(), 1u);
  EXPECT_EQ(r.TomarEspera(t0), milliseconds(0));  // a clock before the frame: none
  r.Saiu(t0 + milliseconds(70));
  r.Saiu(t0 + milliseconds(80));  // more ends than frames: nothing breaks
  EXPECT_EQ(r.Quadros(), 0u);
  EXPECT_EQ(r.TomarEspera(t0 + std::chrono::seconds(5)), milliseconds(4));
  EXPECT_EQ(r.TomarEspera(t0 + std::chrono::seconds(5)), milliseconds(0));
}

}  // namespace
}  // namespace conexao::interno
