#pragma once
#include <string>

#include "comandos.h"
#include "saida.h"

namespace ajudante {

struct OpcoesVideo {
  std::string tela;      // X display; empty: $DISPLAY
  int quadrosPorSegundo = 30;
  int threads = 0;  // encoder threads; 0: from the screen's size and the cores
};

// The capture-and-encode loop; returns the process exit code.
int RodarVideo(const OpcoesVideo& o, Comandos& cmd, Saida& saida);
// System sound from the PulseAudio monitor, 20 ms Opus packets.
int RodarAudio(Comandos& cmd, Saida& saida);

}  // namespace ajudante
