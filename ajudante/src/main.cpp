// zav-video: the screen (or, with "--audio", the system sound) captured and
// encoded for the agent, which drives it over standard input and reads
// packets on standard output. Diagnostics are short lines on standard error.
//
// Options of our own: "--fps N" (frames a second at step 1, default 30),
// "--threads N" (encoder threads; by default chosen from the
// screen size and the cores, one core left free), "--tela :N" (X display).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "comandos.h"
#include "laco.h"
#include "saida.h"

int main(int argc, char** argv) {
  // A vanished agent shows up as a failed write, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  bool audio = false;
  ajudante::OpcoesVideo o;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--audio") {
      audio = true;
    } else if (a == "--fps" && i + 1 < argc) {
      o.quadrosPorSegundo = std::clamp(std::atoi(argv[++i]), 1, 120);
    } else if (a == "--threads" && i + 1 < argc) {
      o.threads = std::clamp(std::atoi(argv[++i]), 0, 8);
    } else if (a == "--tela" && i + 1 < argc) {
      o.tela = argv[++i];
    } else {
      std::fprintf(stderr, "opção desconhecida ignorada: %s\n", a.c_str());
    }
  }
  ajudante::Comandos cmd;
  ajudante::Saida saida(STDOUT_FILENO);
  cmd.Iniciar(STDIN_FILENO);
  int codigo = audio ? ajudante::RodarAudio(cmd, saida) : ajudante::RodarVideo(o, cmd, saida);
  std::fflush(stderr);
  // The command thread may still sit in read(): leave without joining it.
  std::_Exit(codigo);
}
