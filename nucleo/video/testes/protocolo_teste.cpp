#include "video/protocolo.h"

#include <gtest/gtest.h>

#include <vector>

namespace video {
namespace {

TEST(Protocolo, CabecalhoIdaEVolta) {
  Cabecalho c{0x01020304, 7, true, 0xABCD};
  auto b = CodificarCabecalho(c);
  EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.end()),
            (std::vector<uint8_t>{1, 2, 3, 4, 7, 1, 0xAB, 0xCD}));
  auto d = DecodificarCabecalho(b);
  EXPECT_EQ(d.tamanho, 0x01020304u);
  EXPECT_EQ(d.tipo, 7);
  EXPECT_TRUE(d.chave);
  EXPECT_EQ(d.ms, 0xABCD);
  // Any non-zero key byte means a key frame.
  uint8_t outro[8] = {0, 0, 0, 0, 1, 0x80, 0, 0};
  EXPECT_TRUE(DecodificarCabecalho(std::span<const uint8_t, 8>(outro)).chave);
}

TEST(Protocolo, ComandoAjustarBytes) {
  auto a = ComandoAjustar(2, 1, 4000);
  EXPECT_EQ(std::vector<uint8_t>(a.begin(), a.end()),
            (std::vector<uint8_t>{0x41, 0x02, 0x01, 0x00, 0x00, 0x0F, 0xA0}));
}

TEST(Protocolo, LeitorDeComandosAceitaPedacosEIgnoraLixo) {
  LeitorComandos l;
  // A monitor number equal to a command letter is still a number.
  std::vector<uint8_t> fluxo = {'?', 'K', 0x41, 1, 2, 0, 0, 0x05, 0xDC, 'M', 'X', 'M', 255, 'X'};
  std::vector<Comando> vistos;
  for (uint8_t b : fluxo)
    if (auto c = l.Byte(b)) vistos.push_back(*c);
  ASSERT_EQ(vistos.size(), 5u);
  EXPECT_EQ(vistos[0].qual, 'K');
  EXPECT_EQ(vistos[1].qual, 'A');
  EXPECT_EQ(vistos[1].codec, 1);
  EXPECT_EQ(vistos[1].passo, 2);
  EXPECT_EQ(vistos[1].kbps, 1500u);
  EXPECT_EQ(vistos[2].qual, 'M');
  EXPECT_EQ(vistos[2].monitor, 'X');
  EXPECT_EQ(vistos[3].qual, 'M');
  EXPECT_EQ(vistos[3].monitor, kTodosMonitores);
  EXPECT_EQ(vistos[4].qual, 'X');
}

}  // namespace
}  // namespace video
