// A running helper as the pumps see it. `GerenteVideo` is the implementation;
// tests use scripted doubles.
#pragma once
#include <cstdint>

#include "comum/codificacao.h"
#include "comum/erro.h"

namespace video {

struct Pacote {
  comum::Bytes corpo;  // empty when the header said 0
  uint8_t tipo = 0;
  bool chave = false;
  int ms = 0;
};

class SessaoVideo {
 public:
  virtual ~SessaoVideo() = default;
  // Codec (1 VP8, 2 VP9, 3 H.264), quality step (1, 2, or 3 for half the
  // picture size on a slow link) and bit rate in kbit/s.
  virtual comum::Erro Ajustar(uint8_t codec, int passo, int kbps) = 0;
  // Sends "X" and stops the helper.
  virtual void Fechar() = 0;
  virtual comum::Erro Keyframe() = 0;
  // Which monitor to show (255: all of them). Helpers that cannot choose
  // keep showing the primary monitor.
  virtual comum::Erro EscolherMonitor(uint8_t monitor) { return comum::Erro("escolha de monitor não disponível"); }
  // Stops and starts the helper again.
  virtual comum::Erro Reabrir() = 0;
  // The next packet. Only one thread reads.
  virtual comum::Resultado<Pacote> Receber() = 0;
};

}  // namespace video
