// The helper's encoder on frames made in memory: the rate it sends over
// every 2-second window with the whole picture changing, the bound on key
// frames, the half-size step, and the choice of threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "codificador_vpx.h"

namespace ajudante {
namespace {

// A pattern of 16x16 blocks in random colours, twice the picture's size; each
// frame shows it shifted, so every block of the picture changes every frame.
class Padrao {
 public:
  Padrao(int l, int a) : l_(l), a_(a), dados_(static_cast<size_t>(4 * l) * 2 * a * 2) {
    std::mt19937 rng(7);
    std::vector<uint32_t> cores(static_cast<size_t>(l / 8 + 1) * (a / 8 + 1));
    for (auto& c : cores) c = rng();
    for (int y = 0; y < 2 * a; y++)
      for (int x = 0; x < 2 * l; x++) {
        uint32_t c = cores[static_cast<size_t>(y / 16) * (l / 8 + 1) + x / 16];
        std::memcpy(&dados_[(static_cast<size_t>(y) * 2 * l + x) * 4], &c, 4);
      }
  }
  const uint8_t* Quadro(int i) const {
    int dx = (i * 37) % l_, dy = (i * 23) % a_;
    return &dados_[(static_cast<size_t>(dy) * 2 * l_ + dx) * 4];
  }
  int Passo() const { return 8 * l_; }

 private:
  int l_, a_;
  std::vector<uint8_t> dados_;
};

struct Caso {
  int codec;
  int largura, altura;
  unsigned kbps;
};

// Bytes sent in each 2-second window of encoder time (30 frames/s for
// `segundos`), the frames that came out, and the largest key frame.
struct Medicao {
  std::vector<double> kbpsJanelas;
  int saidos = 0, chaves = 0;
  size_t maiorChave = 0;
};

Medicao codificar(const Caso& c, int segundos, int passo = 1) {
  Padrao p(c.largura, c.altura);
  CodificadorVpx enc;
  std::string erro;
  EXPECT_TRUE(enc.Iniciar(c.codec, c.largura, c.altura, c.kbps, passo, 0, &erro)) << erro;
  Medicao m;
  std::vector<size_t> porJanela(static_cast<size_t>(segundos / 2), 0);
  for (int i = 0; i < segundos * 30; i++) {
    int64_t pts = i * 1000 / 30;
    enc.Codificar(p.Quadro(i), p.Passo(), i == 0, pts, 33, [&](std::span<const uint8_t> q, bool k) {
      porJanela[static_cast<size_t>(pts / 2000)] += q.size();
      m.saidos++;
      if (k) {
        m.chaves++;
        m.maiorChave = std::max(m.maiorChave, q.size());
      }
    });
  }
  for (size_t b : porJanela) m.kbpsJanelas.push_back(static_cast<double>(b) * 8 / 1000 / 2);
  return m;
}

TEST(Codificador, TaxaSeguraOAlvoEmCadaJanelaDeDoisSegundos) {
  for (const Caso& c : {Caso{1, 640, 360, 1500}, Caso{2, 640, 360, 1500}, Caso{1, 640, 360, 300}}) {
    SCOPED_TRACE(testing::Message() << "codec " << c.codec << " " << c.kbps << " kbit/s");
    Medicao m = codificar(c, 6);
    // Never above the band. Below it only as far as VP8's real-time speed
    // choice goes: it follows the time each frame takes, so on a busy machine
    // it spends fewer bits (the benchmark shows the band on a quiet one).
    for (double k : m.kbpsJanelas) {
      EXPECT_LE(k, c.kbps * 1.25);
      EXPECT_GE(k, c.kbps * (c.codec == 1 ? 0.5 : 0.75));
    }
    EXPECT_EQ(m.chaves, 1);
    // A key frame takes at most about kMsChave ms of the link.
    EXPECT_LE(m.maiorChave * 8, c.kbps * kMsChave * 3 / 2);
  }
}

TEST(Codificador, PassoTresCodificaMetadeDoTamanho) {
  CodificadorVpx enc;
  std::string erro;
  ASSERT_TRUE(enc.Iniciar(1, 1280, 720, 1000, 3, 1, &erro)) << erro;
  EXPECT_EQ(enc.LarguraCodificada(), 640);
  EXPECT_EQ(enc.AlturaCodificada(), 360);
  Padrao p(1280, 720);
  int saidos = 0;
  ASSERT_TRUE(enc.Codificar(p.Quadro(0), p.Passo(), true, 0, 33,
                            [&](std::span<const uint8_t>, bool k) { saidos += k ? 1 : 0; }));
  EXPECT_EQ(saidos, 1);
}

TEST(Codificador, ThreadsPeloTamanhoDeixandoUmNucleoLivre) {
  struct {
    int l, a;
    unsigned nucleos;
    int threads;
  } casos[] = {
      {1920, 1080, 8, 4}, {1920, 1080, 4, 3}, {1920, 1080, 2, 1}, {1920, 1080, 1, 1},
      {1280, 720, 8, 2},  {1024, 768, 8, 1},  {3840, 2160, 16, 6}, {2560, 1440, 4, 3},
  };
  for (auto& c : casos)
    EXPECT_EQ(ThreadsDoCodificador(c.l, c.a, c.nucleos), c.threads)
        << c.l << "x" << c.a << " em " << c.nucleos << " núcleos";
}

}  // namespace
}  // namespace ajudante
